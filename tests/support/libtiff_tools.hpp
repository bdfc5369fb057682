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
// The samples of an image from the bytes `tiffinfo -d` printed of its strips: 16-bit samples in the
// machine's byte order, other depths packed with each row completed to a byte.
inline ::testing::AssertionResult libtiff_unpack(const std::vector<std::uint8_t>& data, SampleImage& image) {
    const std::uint32_t bits = image.bits_per_sample;
    const std::size_t row_bytes = (std::size_t{image.width} * bits + 7) / 8;
    if (data.size() != row_bytes * image.height) {
        return ::testing::AssertionFailure()
               << data.size() << " bytes printed for " << image.height << " rows of " << row_bytes;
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

// The samples of every image of a file, in the order of its chain of IFDs, as libtiff decodes them,
// from the strips `tiffinfo -d` prints: decompressed, predictor undone, bits in most-significant-first
// order.
inline ::testing::AssertionResult libtiff_pages(const LibtiffTools& tools, const std::string& path,
                                                const std::string& capture_stem,
                                                std::vector<SampleImage>& pages) {
    const ToolRun run = run_program(tools.tiffinfo, {"-d", path}, capture_stem + ".tiffinfo-d");
    if (run.exit_status != 0 || !run.err.empty()) {
        return ::testing::AssertionFailure()
               << "tiffinfo -d " << path << ": status " << run.exit_status << ", " << run.err;
    }
    pages.clear();
    std::vector<std::vector<std::uint8_t>> data;
    std::istringstream lines(run.out);
    std::string line;
    bool in_strips = false;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string word;
        // Each directory's lines start with its offset; a description's lines come before its strips.
        if (line.rfind("TIFF Directory at offset", 0) == 0) {
            pages.emplace_back().bits_per_sample = 1;
            data.emplace_back();
            in_strips = false;
        } else if (pages.empty()) {
            continue;
        } else if (line.rfind("Strip ", 0) == 0) {
            in_strips = true;
        } else if (in_strips) {
            for (unsigned value = 0; fields >> std::hex >> value;)
                data.back().push_back(static_cast<std::uint8_t>(value));
        } else if (line.find("Image Width:") != std::string::npos) {
            while (fields >> word) {
                if (word == "Width:") fields >> pages.back().width;
                if (word == "Length:") fields >> pages.back().height;
            }
        } else if (line.find("Bits/Sample:") != std::string::npos) {
            fields >> word >> pages.back().bits_per_sample;
        }
    }
    if (pages.empty())
        return ::testing::AssertionFailure() << "tiffinfo -d " << path << " printed no directory";
    for (std::size_t k = 0; k < pages.size(); ++k) {
        const ::testing::AssertionResult unpacked = libtiff_unpack(data[k], pages[k]);
        if (!unpacked) {
            return ::testing::AssertionFailure()
                   << "tiffinfo -d " << path << ", directory " << k << ": " << unpacked.message();
        }
    }
    return ::testing::AssertionSuccess();
}

// The samples of a file's first image as libtiff decodes them.
inline ::testing::AssertionResult libtiff_samples(const LibtiffTools& tools, const std::string& path,
                                                  const std::string& capture_stem, SampleImage& image) {
    std::vector<SampleImage> pages;
    ::testing::AssertionResult read = libtiff_pages(tools, path, capture_stem, pages);
    if (read) image = pages.front();
    return read;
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
