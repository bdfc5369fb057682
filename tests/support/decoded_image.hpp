// read_tiff_image for tests: the image copied into plain vectors and the reader's blocks freed,
// and the refusals of the reader checked as the whole line they print.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tiff_read/tiff_read.hpp"

namespace tiff_bytes {

struct DecodedImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bits_per_sample = 0;
    std::vector<std::uint16_t> samples;  // row-major
    std::optional<std::string> description;
};

inline DecodedImage decode_image(const std::string& path) {
    DecodedImage image;
    pixdif::Raster raster;
    char* description = nullptr;
    pixdif::read_tiff_image(path.c_str(), &image.width, &image.height, &image.bits_per_sample, &raster,
                            &description);
    for (std::int32_t r = 0; r < image.height; ++r) {
        image.samples.insert(image.samples.end(), raster.rows[r], raster.rows[r] + image.width);
        std::free(raster.rows[r]);
    }
    std::free(raster.rows);
    if (description != nullptr) image.description = description;
    std::free(description);
    return image;
}

// The read ends the process with status 1 and exactly "<path> : <message>" on stderr.
inline void expect_read_refusal(const std::string& path, const std::string& message) {
    EXPECT_EXIT(decode_image(path), ::testing::ExitedWithCode(1),
                ::testing::Eq(path + " : " + message + "\n"));
}

}  // namespace tiff_bytes
