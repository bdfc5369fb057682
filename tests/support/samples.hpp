// Images as sample arrays: the rows the writer takes, made from samples; the samples taken out of
// the rasters the reader makes; whole files read by this tool's reader in this process, and what
// the tool must make of two of them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core_faults.hpp"
#include "raster/raster.hpp"
#include "tiff_builder.hpp"
#include "tiff_read/tiff_read.hpp"

namespace tiff_bytes {

struct SampleImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bits_per_sample = 0;
    std::vector<std::uint16_t> samples;  // row-major
    std::optional<std::string> description;
};

inline SampleImage sample_image(const Image& image) {
    return {image.width, image.height, image.bits_per_sample, image.samples, image.description};
}

// Row-major samples as the rows write_tiff_image takes. Each row is a block of its own, so that
// the address sanitizer sees a writer that reads past the end of one.
struct SampleRows {
    SampleRows(std::uint32_t width, std::uint32_t height, const std::vector<std::uint16_t>& samples) {
        if (samples.size() != std::size_t{width} * height)
            throw std::invalid_argument("not width x height samples");
        for (std::uint32_t r = 0; r < height; ++r) {
            const auto first = samples.begin() + static_cast<std::ptrdiff_t>(std::size_t{r} * width);
            rows.emplace_back(first, first + width);
        }
        for (auto& row : rows)
            pointers.push_back(row.data());
    }
    SampleRows(const SampleRows&) = delete;
    SampleRows& operator=(const SampleRows&) = delete;

    pixdif::Raster raster() { return pixdif::Raster{pointers.data()}; }

    std::vector<std::vector<std::uint16_t>> rows;
    std::vector<std::uint16_t*> pointers;
};

// The samples of a raster the reader made, row-major, and its blocks given back: the reader
// leaves them to the end of the process, and tests read many.
inline std::vector<std::uint16_t> take_samples(pixdif::Raster raster, std::uint32_t width,
                                               std::uint32_t height) {
    std::vector<std::uint16_t> samples;
    for (std::uint32_t r = 0; r < height; ++r) {
        samples.insert(samples.end(), raster.rows[r], raster.rows[r] + width);
        std::free(raster.rows[r]);
    }
    std::free(raster.rows);
    return samples;
}

// The file as this tool's own reader sees it, read in this process; a refusal ends the process as
// the tool does.
inline SampleImage decode_image(const std::string& path) {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bits_per_sample = 0;
    pixdif::Raster raster;
    char* description = nullptr;
    const pixdif::Fault fault = pixdif::read_tiff_image(*test_input, path.c_str(), &width, &height,
                                                        &bits_per_sample, &raster, &description);
    if (fault) exit_with_fault(fault);
    SampleImage image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.bits_per_sample = static_cast<std::uint32_t>(bits_per_sample);
    image.samples = take_samples(raster, image.width, image.height);
    if (description != nullptr) image.description = description;
    std::free(description);
    return image;
}

// Every frame of a file as this tool's reader sees it, page after page, a row at a time, through a
// record of its own, so that the page it ends at is not the tests' record's; a refusal ends the
// process as the tool does.
inline std::vector<SampleImage> decode_pages(const std::string& path) {
    const std::unique_ptr<pixdif::InputState> input(new pixdif::InputState);
    return exiting_on_fault([&] {
        std::vector<SampleImage> pages;
        std::int32_t width = 0;
        std::int32_t height = 0;
        std::int32_t bits_per_sample = 0;
        char* description = nullptr;
        pixdif::select_input(*input);
        pixdif::open_tiff_image(path.c_str(), &width, &height, &bits_per_sample, &description);
        pixdif::walk_tiff_pages();
        do {
            pixdif::begin_tiff_rows();
            SampleImage& page = pages.emplace_back();
            page.width = static_cast<std::uint32_t>(width);
            page.height = static_cast<std::uint32_t>(height);
            page.bits_per_sample = static_cast<std::uint32_t>(bits_per_sample);
            if (description != nullptr) page.description = description;
            std::free(description);
            description = nullptr;
            for (std::uint32_t r = 0; r < page.height; ++r) {
                const void* row = pixdif::read_tiff_row();
                for (std::uint32_t c = 0; c < page.width; ++c) {
                    page.samples.push_back(page.bits_per_sample <= 8
                                               ? static_cast<const std::uint8_t*>(row)[c]
                                               : static_cast<const std::uint16_t*>(row)[c]);
                }
            }
        } while (pixdif::open_next_tiff_page(&width, &height, &bits_per_sample, &description));
        pixdif::close_tiff_image();
        pixdif::select_input(*test_input);
        return pages;
    });
}

// The read ends the process with status 1 and exactly "<path> : <message>" on stderr.
inline void expect_read_refusal(const std::string& path, const std::string& message) {
    EXPECT_EXIT(decode_image(path), ::testing::ExitedWithCode(1),
                ::testing::Eq(path + " : " + message + "\n"));
}

// Equal size, depth and samples; the first differing sample is named.
inline ::testing::AssertionResult same_samples(const SampleImage& expected, const SampleImage& actual) {
    if (expected.width != actual.width || expected.height != actual.height ||
        expected.bits_per_sample != actual.bits_per_sample) {
        return ::testing::AssertionFailure()
               << expected.width << " x " << expected.height << " at " << expected.bits_per_sample
               << " bits expected, " << actual.width << " x " << actual.height << " at "
               << actual.bits_per_sample << " bits found";
    }
    for (std::size_t k = 0; k < expected.samples.size(); ++k) {
        if (expected.samples[k] != actual.samples[k]) {
            return ::testing::AssertionFailure()
                   << "sample " << k << " (row " << k / expected.width << ") is " << actual.samples[k]
                   << ", expected " << expected.samples[k];
        }
    }
    return ::testing::AssertionSuccess();
}

// What the tool makes of two images: first + offset - second for each sample of the second's
// size, to the second's depth, with the first's description.
inline SampleImage expected_difference(const SampleImage& first, const SampleImage& second,
                                       std::int32_t offset) {
    SampleImage result{second.width, second.height, second.bits_per_sample, {}, first.description};
    const std::uint32_t mask = second.bits_per_sample == 16 ? 0xffffu : (1u << second.bits_per_sample) - 1;
    const auto shift = static_cast<std::uint32_t>(offset);
    for (std::uint32_t r = 0; r < second.height; ++r) {
        for (std::uint32_t c = 0; c < second.width; ++c) {
            const std::uint32_t sum = first.samples[std::size_t{r} * first.width + c] + shift -
                                      second.samples[std::size_t{r} * second.width + c];
            result.samples.push_back(static_cast<std::uint16_t>(sum & mask));
        }
    }
    return result;
}

}  // namespace tiff_bytes
