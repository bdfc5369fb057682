// libtiff as a peer: files that tiffcp writes in every compression, predictor, byte order, strip
// size and fill order the reader supports decode to the samples they were made from, and the
// tool's outputs of every depth decode in libtiff to the samples the tool computed. (LZW without
// a predictor is cross-checked on its own with the LZW decoder.)
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/libtiff_tools.hpp"
#include "support/random.hpp"
#include "support/run_tool.hpp"
#include "support/samples.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

std::vector<std::uint16_t> test_samples(std::uint32_t width, std::uint32_t height, std::uint32_t bits,
                                        std::uint32_t seed) {
    std::vector<std::uint16_t> samples;
    const std::uint32_t mask = bits == 16 ? 0xffffu : (1u << bits) - 1;
    for (std::uint32_t k = 0; k < width * height; ++k) {
        const std::uint32_t noise = next_random(seed) >> 9;
        // Runs of equal samples now and then, so that PackBits replicates too.
        samples.push_back(static_cast<std::uint16_t>((k % 5 < 2 ? 0x5a5a : noise) & mask));
    }
    return samples;
}

struct Conversion {
    std::uint32_t bits_per_sample;
    std::string compression;  // as tiffcp's -c takes it
    bool little_endian;
    std::uint32_t rows_per_strip;
    bool lsb_first;
};

std::string conversion_name(const ::testing::TestParamInfo<Conversion>& test) {
    const Conversion& c = test.param;
    std::string compression = c.compression;
    for (auto& ch : compression) {
        if (ch == ':') ch = '_';
    }
    return "b" + std::to_string(c.bits_per_sample) + "_" + compression + (c.little_endian ? "_le" : "_be") +
           "_r" + std::to_string(c.rows_per_strip) + (c.lsb_first ? "_lsb2msb" : "");
}

void PrintTo(const Conversion& conversion, std::ostream* out) {
    *out << conversion_name({conversion, 0});
}

class TiffcpInput : public ::testing::TestWithParam<Conversion> {};

TEST_P(TiffcpInput, DecodesToTheSamplesItWasMadeFrom) {
    const LibtiffTools* tools = libtiff_tools();
    if (tools == nullptr) return;
    const Conversion& conversion = GetParam();
    Image image;
    image.width = 11;
    image.height = 7;
    image.bits_per_sample = conversion.bits_per_sample;
    image.photometric = conversion.bits_per_sample == 1 ? 0 : 1;
    image.samples =
        test_samples(image.width, image.height, image.bits_per_sample, conversion.bits_per_sample);
    const std::string source = temp_file("source.tif", build_tiff(image));
    const std::string converted = temp_path("converted.tif");
    std::vector<std::string> arguments = {"-c", conversion.compression,
                                          conversion.little_endian ? "-L" : "-B", "-r",
                                          std::to_string(conversion.rows_per_strip)};
    if (conversion.lsb_first) arguments.insert(arguments.end(), {"-f", "lsb2msb"});
    arguments.insert(arguments.end(), {source, converted});
    const ToolRun copy = run_program(tools->tiffcp, arguments, temp_path("tiffcp"));
    ASSERT_EQ(copy.exit_status, 0) << copy.err;
    ASSERT_EQ(copy.err, "");
    ASSERT_EQ(read_file(converted).at(0), conversion.little_endian ? 'I' : 'M');

    EXPECT_TRUE(same_samples(sample_image(image), decode_image(converted)));
}

std::vector<Conversion> conversions() {
    std::vector<Conversion> cases;
    for (const std::uint32_t bits : {1u, 4u, 8u, 12u, 16u}) {
        for (const bool little_endian : {false, true}) {
            for (const std::uint32_t rows_per_strip : {1u, 3u}) {
                cases.push_back({bits, "none", little_endian, rows_per_strip, false});
                // libtiff reverses the stored bytes for FillOrder 2, which for uncompressed
                // strips are the decoded bytes this reader reverses.
                cases.push_back({bits, "none", little_endian, rows_per_strip, true});
                cases.push_back({bits, "packbits", little_endian, rows_per_strip, false});
                // libtiff differences only 8 and 16-bit samples.
                if (bits == 8 || bits == 16)
                    cases.push_back({bits, "lzw:2", little_endian, rows_per_strip, false});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Peer, TiffcpInput, ::testing::ValuesIn(conversions()), conversion_name);

struct OutputCase {
    std::uint32_t bits_per_sample;
    std::uint32_t width;
    std::uint32_t height;
    const char* description;  // of the first input; null: none
};

void PrintTo(const OutputCase& test, std::ostream* out) {
    *out << test.width << " x " << test.height << " at " << test.bits_per_sample << " bits"
         << (test.description == nullptr ? ", no description" : ", with a description");
}

class ToolOutput : public ::testing::TestWithParam<OutputCase> {};

// The hook in run_pixdif already has tiffinfo and tiffcp read the output; here libtiff's samples
// are also held against the difference computed from the inputs' own samples.
TEST_P(ToolOutput, LibtiffReadsTheComputedSamples) {
    const LibtiffTools* tools = libtiff_tools();
    if (tools == nullptr) return;
    const OutputCase& test = GetParam();
    Image first;
    first.width = test.width;
    first.height = test.height;
    first.bits_per_sample = test.bits_per_sample;
    first.samples = test_samples(test.width, test.height, test.bits_per_sample, 1);
    if (test.description != nullptr) first.description = test.description;
    Image second = first;
    second.description.reset();
    second.samples = test_samples(test.width, test.height, test.bits_per_sample, 2);
    const std::string a = temp_file("a.tif", build_tiff(first));
    const std::string b = temp_file("b.tif", build_tiff(second));
    const std::string out = temp_path("out.tif");
    const ToolRun run = run_pixdif({a, b, out, "-3"}, temp_path("run"));
    ASSERT_EQ(run.exit_status, 0) << run.err;

    SampleImage decoded;
    ASSERT_TRUE(libtiff_samples(*tools, out, temp_path("libtiff"), decoded));
    EXPECT_TRUE(same_samples(expected_difference(sample_image(first), sample_image(second), -3), decoded));
}

std::vector<OutputCase> output_cases() {
    std::vector<OutputCase> cases;
    for (std::uint32_t bits = 1; bits <= 16; ++bits) {
        cases.push_back({bits, 13, 7, "abc"});
        // Several strips at every depth, one row per strip at 16 bits.
        cases.push_back({bits, 4099, 5, "a description too long to stand in its entry"});
    }
    cases.push_back({8, 3, 2731, nullptr});   // pixel data ending on an odd position
    cases.push_back({8, 70000, 2, nullptr});  // a width that only a LONG holds
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Peer, ToolOutput, ::testing::ValuesIn(output_cases()),
                         [](const ::testing::TestParamInfo<OutputCase>& test) {
                             const OutputCase& c = test.param;
                             return "b" + std::to_string(c.bits_per_sample) + "_" + std::to_string(c.width) +
                                    "x" + std::to_string(c.height);
                         });

}  // namespace
