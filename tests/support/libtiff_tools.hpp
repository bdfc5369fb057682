// libtiff's command-line tools as a second opinion: tiffinfo reads a file and prints its decoded
// strips, tiffcp rewrites it in any compression, byte order, strip size and fill order. Outside CI
// a machine without them skips these checks; under CI=true their absence is a failure.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "environment.hpp"
#include "run_program.hpp"
#include "samples.hpp"

namespace tiff_bytes {

struct LibtiffTools {
    std::string tiffinfo;
    std::string tiffcp;
};

// The tools, or nothing: then under CI the calling test has failed, elsewhere it is skipped and
// goes on without them.
inline const LibtiffTools* libtiff_tools() {
    static const LibtiffTools tools{find_program("tiffinfo"), find_program("tiffcp")};
    if (!tools.tiffinfo.empty() && !tools.tiffcp.empty()) return &tools;
    skip_or_fail("tiffinfo and tiffcp are missing (apt-get install libtiff-tools)");
    return nullptr;
}
// The samples of a file's first image as libtiff decodes them, from the strips `tiffinfo -d` prints:
// decompressed, predictor undone, bits in most-significant-first order, 16-bit samples in the
// machine's byte order and other depths packed with each row completed to a byte.
inline ::testing::AssertionResult libtiff_samples(const LibtiffTools& tools, const std::string& path,
                                                  const std::string& capture_stem, SampleImage& image) {
    const ToolRun run = run_program(tools.tiffinfo, {"-d", path}, capture_stem + ".tiffinfo-d");
    if (run.exit_status != 0 || !run.err.empty()) {
        return ::testing::AssertionFailure()
               << "tiffinfo -d " << path << ": status " << run.exit_status << ", " << run.err;
    }
    image = SampleImage{};
    image.bits_per_sample = 1;
    std::vector<std::uint8_t> data;
    std::istringstream lines(run.out);
    std::string line;
    bool in_strips = false;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string word;
        // The first directory's lines end where a second one begins.
        if (line.rfind("TIFF Directory at offset", 0) == 0 && image.width != 0) break;
        if (line.rfind("Strip ", 0) == 0) {
            in_strips = true;
        } else if (in_strips) {
            for (unsigned value = 0; fields >> std::hex >> value;)
                data.push_back(static_cast<std::uint8_t>(value));
        } else if (line.find("Image Width:") != std::string::npos) {
            while (fields >> word) {
                if (word == "Width:") fields >> image.width;
                if (word == "Length:") fields >> image.height;
            }
        } else if (line.find("Bits/Sample:") != std::string::npos) {
            fields >> word >> image.bits_per_sample;
        }
    }
    const std::uint32_t bits = image.bits_per_sample;
    const std::size_t row_bytes = (std::size_t{image.width} * bits + 7) / 8;
    if (data.size() != row_bytes * image.height) {
        return ::testing::AssertionFailure() << "tiffinfo -d " << path << " printed " << data.size()
                                             << " bytes for " << image.height << " rows of " << row_bytes;
    }
    for (std::uint32_t r = 0; r < image.height; ++r) {
        const std::uint8_t* row = data.data() + r * row_bytes;
        for (std::uint32_t c = 0; c < image.width; ++c) {
            std::uint32_t sample = 0;
            if (bits == 16) {
                std::uint16_t native = 0;
                std::memcpy(&native, row + 2 * std::size_t{c}, sizeof native);
                sample = native;
            } else {
                for (std::uint32_t b = 0; b < bits; ++b) {
                    const std::size_t bit = std::size_t{c} * bits + b;
                    sample = (sample << 1) | ((row[bit / 8] >> (7 - bit % 8)) & 1u);
                }
            }
            image.samples.push_back(static_cast<std::uint16_t>(sample));
        }
    }
    return ::testing::AssertionSuccess();
}

// What every file the tool writes must stand: tiffinfo reads it without a word on standard
// error, tiffcp copies it without one, and libtiff decodes the samples this tool's reader finds.
inline void expect_libtiff_reads(const std::string& path, const std::string& capture_stem) {
    const LibtiffTools* tools = libtiff_tools();
    if (tools == nullptr) return;
    const ToolRun info = run_program(tools->tiffinfo, {path}, capture_stem + ".tiffinfo");
    EXPECT_EQ(info.exit_status, 0) << "tiffinfo " << path;
    EXPECT_EQ(info.err, "") << "tiffinfo " << path;
    const ToolRun copy =
        run_program(tools->tiffcp, {path, capture_stem + ".tiffcp.tif"}, capture_stem + ".tiffcp");
    EXPECT_EQ(copy.exit_status, 0) << "tiffcp " << path;
    EXPECT_EQ(copy.err, "") << "tiffcp " << path;
    SampleImage decoded;
    ASSERT_TRUE(libtiff_samples(*tools, path, capture_stem, decoded));
    EXPECT_TRUE(same_samples(decode_image(path), decoded)) << "libtiff's samples of " << path;
}

}  // namespace tiff_bytes
