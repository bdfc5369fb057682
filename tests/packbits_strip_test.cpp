// PackBits strips: stored byte sequences and what the reader makes of them, then the built
// binary on PackBits inputs of several depths, byte orders and strip layouts.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/case_names.hpp"
#include "support/packbits_encode.hpp"
#include "support/random.hpp"
#include "support/run_tool.hpp"
#include "support/samples.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

constexpr std::uint32_t packbits_compression = 32773;
struct StoredStrip {
    Bytes bytes = {};
    std::optional<std::uint32_t> byte_count =
        std::nullopt;  // when longer than bytes, the rest lies past the end
};

struct StripCase {
    const char* name = "";
    std::vector<StoredStrip> strips = {};
    std::vector<std::uint16_t> samples = {};  // row-major; empty when message is set
    const char* message = nullptr;            // the whole refusal after the path and " : "
    std::uint32_t width = 0;                  // 0: the number of samples, one row
    std::uint32_t height = 1;
    std::uint32_t rows_per_strip = 0;  // 0: no RowsPerStrip tag
    std::uint32_t bits_per_sample = 8;
};

// The IFD first, then the strips one after another at the end of the file, so the last strip's
// byte count can reach past the end.
Bytes strip_file(const StripCase& test, std::uint32_t width) {
    auto build = [&](const std::vector<std::uint32_t>& offsets) {
        TiffWriter writer(false);
        std::vector<std::uint32_t> counts;
        for (const StoredStrip& strip : test.strips) {
            counts.push_back(strip.byte_count.value_or(static_cast<std::uint32_t>(strip.bytes.size())));
        }
        writer.add_entry(longs(256, {width}));
        writer.add_entry(longs(257, {test.height}));
        writer.add_entry(shorts(258, {test.bits_per_sample}));
        writer.add_entry(shorts(259, {packbits_compression}));
        writer.add_entry(shorts(262, {1}));
        writer.add_entry(longs(273, offsets));
        if (test.rows_per_strip != 0) writer.add_entry(longs(278, {test.rows_per_strip}));
        writer.add_entry(longs(279, counts));
        return writer.finish();
    };
    // The directory's size does not depend on the offsets it holds.
    std::vector<std::uint32_t> offsets(test.strips.size(), 0);
    auto position = static_cast<std::uint32_t>(build(offsets).size());
    for (std::size_t k = 0; k < test.strips.size(); ++k) {
        offsets[k] = position;
        position += static_cast<std::uint32_t>(test.strips[k].bytes.size());
    }
    Bytes file = build(offsets);
    for (const StoredStrip& strip : test.strips)
        file.insert(file.end(), strip.bytes.begin(), strip.bytes.end());
    return file;
}

Bytes counting(std::uint32_t from, std::uint32_t count) {
    Bytes bytes;
    for (std::uint32_t k = 0; k < count; ++k)
        bytes.push_back(static_cast<std::uint8_t>(from + k));
    return bytes;
}

std::vector<std::uint16_t> samples_of(const Bytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

std::vector<std::uint16_t> copies(std::uint16_t sample, std::size_t count) {
    return std::vector<std::uint16_t>(count, sample);
}

constexpr const char* too_few = "MPB too few codes.";
constexpr const char* too_many = "MPB too many codes.";

std::vector<StripCase> strip_cases() {
    return {
        {.name = "LiteralReplicateNoOperationLiteral",
         .strips = {{{2, 1, 2, 3, 254, 7, 128, 0, 9}}},
         .samples = {1, 2, 3, 7, 7, 7, 9}},
        {.name = "Header0CopiesOneByte", .strips = {{{0, 200}}}, .samples = {200}},
        {.name = "Header127Copies128Bytes",
         .strips = {{literal_run(counting(10, 128))}},
         .samples = samples_of(counting(10, 128))},
        {.name = "Header255RepeatsTwice", .strips = {{{255, 44}}}, .samples = {44, 44}},
        {.name = "Header129Repeats128Times", .strips = {{{129, 5}}}, .samples = copies(5, 128)},
        {.name = "NoOperationsSkippedEachCostingAByte",
         .strips = {{{128, 128, 128, 0, 6, 128, 255, 3}}},
         .samples = {6, 3, 3}},
        // Runs that go on from one row into the next, and from the last row of one strip
        // into nothing: each strip opens its own runs.
        {.name = "RunsCrossRows",
         .strips = {{{254, 5, 2, 1, 2, 3}}, {{255, 8}}},
         .samples = {5, 5, 5, 1, 2, 3, 8, 8},
         .width = 2,
         .height = 4,
         .rows_per_strip = 3},
        // The budget runs out where a byte is still needed, whatever the file holds after it.
        {.name = "EmptyStripNeedingAHeader", .strips = {{{}}}, .message = too_few, .width = 1},
        {.name = "HeaderCutByBudget", .strips = {{{0, 1, 0}, 2}}, .message = too_few, .width = 2},
        {.name = "NoOperationCutByBudget", .strips = {{{128}}}, .message = too_few, .width = 1},
        {.name = "LiteralCutByBudget", .strips = {{{2, 1, 2, 3}, 3}}, .message = too_few, .width = 3},
        {.name = "ReplicateByteCutByBudget", .strips = {{{255, 9}, 1}}, .message = too_few, .width = 2},
        {.name = "LiteralLongerThanDemand", .strips = {{{2, 1, 2, 3}}}, .message = too_many, .width = 2},
        {.name = "ReplicateLongerThanDemand", .strips = {{{253, 7}}}, .message = too_many, .width = 3},
        {.name = "LiteralRunOpenAtStripEnd",
         .strips = {{{4, 1, 2, 3, 4, 5}}, {{0, 6}}},
         .message = too_many,
         .width = 3,
         .height = 2,
         .rows_per_strip = 1},
        {.name = "BytesLeftAfterLastRun", .strips = {{{0, 1, 0}}}, .message = too_many, .width = 1},
        {.name = "TrailingNoOperationNeverRead", .strips = {{{0, 1, 128}}}, .message = too_many, .width = 1},
        {.name = "ZeroBitsEmptyStrip", .strips = {{{}}}, .samples = {0, 0, 0}, .bits_per_sample = 0},
        {.name = "ZeroBitsWithStoredBytes",
         .strips = {{{0, 1}}},
         .message = too_many,
         .width = 3,
         .bits_per_sample = 0},
        // A stored byte past the end of the file is missing, whatever it would have been; a count
        // that reaches past the end does no harm when the runs end before it.
        {.name = "PastEndAsLiteralBytes", .strips = {{{3, 1}, 5}}, .message = too_few, .width = 4},
        {.name = "PastEndAsReplicatedByte", .strips = {{{253}, 2}}, .message = too_few, .width = 4},
        {.name = "PastEndAsHeader", .strips = {{{254, 6}, 8}}, .message = too_few, .width = 8},
        {.name = "PastEndAsHeaderOfLaterStrip",
         .strips = {{{255, 7}}, {{}, 2}},
         .message = too_few,
         .width = 2,
         .height = 2,
         .rows_per_strip = 1},
        {.name = "CountPastEndRunsEndBeforeIt", .strips = {{{1, 4, 5}, 9}}, .message = too_many, .width = 2},
        {.name = "PastEndBudgetStillCounted", .strips = {{{}, 3}}, .message = too_few, .width = 4},
    };
}

class PackBitsStrip : public ::testing::TestWithParam<StripCase> {};

TEST_P(PackBitsStrip, DecodesOrRefuses) {
    const StripCase& test = GetParam();
    const std::uint32_t width =
        test.width != 0 ? test.width : static_cast<std::uint32_t>(test.samples.size()) / test.height;
    const std::string path = temp_file("in.tif", strip_file(test, width));
    if (test.message != nullptr) {
        expect_read_refusal(path, test.message);
        return;
    }
    EXPECT_EQ(decode_image(path).samples, test.samples);
}

INSTANTIATE_TEST_SUITE_P(Stored, PackBitsStrip, ::testing::ValuesIn(strip_cases()), CaseName());

struct PairCase {
    const char* name = "";
    std::uint32_t bits_per_sample = 8;
    bool little_endian = false;
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint32_t rows_per_strip = 0;
    PackBitsOptions options = {};
};

// Stretches of 17 samples of one value whose bytes are all alike at every depth, between
// stretches of noise, so the encoder writes both kinds of run and runs cross rows.
Image pair_image(const PairCase& test, std::uint32_t seed) {
    Image image;
    image.width = test.width;
    image.height = test.height;
    image.bits_per_sample = test.bits_per_sample;
    image.little_endian = test.little_endian;
    image.rows_per_strip = test.rows_per_strip;
    const std::uint32_t count = test.width * test.height;
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t noise = next_random(seed) >> 15;
        const std::uint32_t stretch = k / 17;
        const std::uint32_t value = stretch % 3 == 0 ? (stretch % 16) * 0x1111u : noise;
        image.samples.push_back(static_cast<std::uint16_t>(value));
    }
    return image;
}

class PackBitsPair : public ::testing::TestWithParam<PairCase> {};

// The same pair stored uncompressed is the reference: the output must match it byte for byte,
// and its samples must be the differences.
TEST_P(PackBitsPair, ToolOutputMatchesUncompressedInputs) {
    const PairCase& test = GetParam();
    const Image first = pair_image(test, 1);
    const Image second = pair_image(test, 2);
    Image packed_first = first;
    Image packed_second = second;
    packed_first.compression = packbits_compression;
    packed_second.compression = packbits_compression;
    const std::string plain_out = temp_path("plain_out.tif");
    const ToolRun plain = run_pixdif({temp_file("plain_a.tif", build_tiff(first)),
                                      temp_file("plain_b.tif", build_tiff(second)), plain_out, "-1000"},
                                     temp_path("plain_run"));
    ASSERT_EQ(plain.exit_status, 0) << plain.err;

    const std::string out = temp_path("out.tif");
    expect_silent_success(
        run_pixdif({temp_file("a.tif", build_tiff(packed_first, packbits(test.options))),
                    temp_file("b.tif", build_tiff(packed_second, packbits(test.options))), out, "-1000"},
                   temp_path("run")));
    EXPECT_EQ(read_file(out), read_file(plain_out));
    EXPECT_TRUE(same_samples(expected_difference(sample_image(first), sample_image(second), -1000),
                             decode_image(out)));
}

std::vector<PairCase> pair_cases() {
    return {
        {.name = "OneBitBigEndian", .bits_per_sample = 1, .width = 37, .height = 9, .rows_per_strip = 4},
        {.name = "FourBitsLittleEndianShortRuns",
         .bits_per_sample = 4,
         .little_endian = true,
         .width = 13,
         .height = 10,
         .rows_per_strip = 3,
         .options = {.max_literal = 5, .max_replicate = 7}},
        {.name = "EightBitsBigEndianNoOperations",
         .width = 13,
         .height = 10,
         .rows_per_strip = 3,
         .options = {.no_operations = true}},
        {.name = "EightBitsLittleEndianOneStrip", .little_endian = true, .width = 29, .height = 11},
        {.name = "TwelveBitsLittleEndian",
         .bits_per_sample = 12,
         .little_endian = true,
         .width = 11,
         .height = 7,
         .rows_per_strip = 2,
         .options = {.min_replicate = 3}},
        {.name = "SixteenBitsBigEndianLongRows",
         .bits_per_sample = 16,
         .width = 300,
         .height = 5,
         .rows_per_strip = 2},
        // Over a megabyte, so runs reach past the end of what the input buffer holds at once.
        {.name = "EightBitsPastOneInputBuffer", .width = 1000, .height = 1600, .rows_per_strip = 7},
        {.name = "SixteenBitsLittleEndianShortLiterals",
         .bits_per_sample = 16,
         .little_endian = true,
         .width = 7,
         .height = 9,
         .rows_per_strip = 4,
         .options = {.max_literal = 3}},
    };
}

INSTANTIATE_TEST_SUITE_P(Depths, PackBitsPair, ::testing::ValuesIn(pair_cases()), CaseName());

// A refusal from the decoder reaches the user as one line naming the input, and nothing else.
TEST(PackBitsTool, StripFaultEndsRunWithOneLine) {
    const std::vector<std::pair<Bytes, std::string>> faults = {
        {{0, 1}, "MPB too few codes."},              // a literal of one byte, then a header past the budget
        {{2, 1, 2, 3, 128}, "MPB too many codes."},  // a no-operation after the last run
    };
    Image image;
    image.width = 3;
    image.compression = packbits_compression;
    image.samples = {1, 2, 3};
    const std::string good = temp_file("good.tif", build_tiff(image, packbits()));
    for (const auto& [stored, message] : faults) {
        const Bytes strip = stored;
        const std::string bad =
            temp_file("bad.tif", build_tiff(image, [strip](const Bytes&) { return strip; }));
        expect_one_line(run_pixdif({good, bad, temp_path("out.tif"), "0"}, temp_path("run")),
                        bad + " : " + message + "\n");
    }
}

}  // namespace
