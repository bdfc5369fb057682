// Writer then reader: every depth, odd widths and several strips come back sample for sample.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/random.hpp"
#include "support/samples.hpp"
#include "support/temp_files.hpp"
#include "tiff_write/tiff_write.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

// Fills a frame with pseudo-random 16-bit values, has write_tiff_or_exit store it at the case's
// depth and checks that decode_image returns the low bits of each value. round_trip_cases supplies
// the sizes and depths, and the one test body runs for each of them. The generator starts from a
// fixed seed, so a failing case fails the same way again.
struct RoundTripCase {
    std::int32_t width;
    std::int32_t height;
    std::int32_t bits_per_sample;
};

void PrintTo(const RoundTripCase& test, std::ostream* out) {
    *out << test.width << " x " << test.height << " at " << test.bits_per_sample << " bits";
}

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, WrittenSamplesReadBack) {
    const RoundTripCase& test = GetParam();
    const auto width = static_cast<std::uint32_t>(test.width);
    const auto height = static_cast<std::uint32_t>(test.height);
    std::vector<std::uint16_t> samples(std::size_t{width} * height);
    std::uint32_t seed = 12345;
    // Bits above the case's depth are left set on purpose: the writer has to drop them, not let
    // them spill into the neighbouring sample.
    for (auto& sample : samples)
        sample = static_cast<std::uint16_t>(next_random(seed) >> 8);
    SampleRows rows(width, height, samples);
    const std::string path = temp_path("out.tif");
    write_tiff_or_exit(path.c_str(), test.width, test.height, test.bits_per_sample, rows.raster(),
                       "round trip");

    const SampleImage back = decode_image(path);
    // These stop the test on a mismatch, because the loop below indexes the decoded samples by the
    // written width and height.
    ASSERT_EQ(back.width, width);
    ASSERT_EQ(back.height, height);
    ASSERT_EQ(back.bits_per_sample, static_cast<std::uint32_t>(test.bits_per_sample));
    ASSERT_EQ(back.description, "round trip");
    // At 1 bit the mask is 1, at 12 bits 0xfff and at 16 bits 0xffff.
    const std::uint32_t mask = (1u << test.bits_per_sample) - 1;
    for (std::size_t r = 0; r < height; ++r) {
        for (std::size_t c = 0; c < width; ++c) {
            ASSERT_EQ(back.samples[r * width + c], samples[r * width + c] & mask)
                << "row " << r << " column " << c;
        }
    }
}

std::vector<RoundTripCase> round_trip_cases() {
    std::vector<RoundTripCase> cases;
    for (std::int32_t bits = 1; bits <= 16; ++bits) {
        cases.push_back({1, 1, bits});
        cases.push_back({13, 7, bits});
        // Rows long enough that the image takes several strips, and one row per strip at 16 bits.
        cases.push_back({4099, 5, bits});
    }
    // 3 x 2731 samples of one byte make 8193 bytes.
    cases.push_back({3, 2731, 8});  // pixel data ends on an odd position
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Depths, RoundTrip, ::testing::ValuesIn(round_trip_cases()), [](const auto& test) {
    return std::to_string(test.param.width) + "x" + std::to_string(test.param.height) + "At" +
           std::to_string(test.param.bits_per_sample) + "Bits";
});

}  // namespace
