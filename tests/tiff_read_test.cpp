// The image reader on crafted files: header and IFD checks in their order, the description,
// strip layout and byte budget, bit unpacking, byte order, the predictor and the end of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/random.hpp"
#include "support/samples.hpp"
#include "support/temp_files.hpp"
#include "support/tiff_parse.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

// ---- header and validation -----------------------------------------------------------------

struct Change {
    std::uint16_t tag;
    std::optional<Entry> entry;  // none: the tag is removed
};

// An 8-bit big-endian image of 2 x 1 samples (7, 9), its entries then changed in order.
Bytes small_file(const std::vector<Change>& changes) {
    TiffWriter writer(false);
    const std::uint32_t strip = writer.add_data({7, 9});
    std::vector<Entry> entries = {longs(256, {2}),  longs(257, {1}),     shorts(258, {8}), shorts(259, {1}),
                                  shorts(262, {1}), longs(273, {strip}), shorts(277, {1}), longs(279, {2})};
    for (const Change& change : changes) {
        auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const Entry& entry) { return entry.tag == change.tag; });
        if (found != entries.end()) entries.erase(found);
        if (change.entry) entries.push_back(*change.entry);
    }
    for (const Entry& entry : entries)
        writer.add_entry(entry);
    return writer.finish();
}

TEST(TiffRead, SmallFileReads) {
    const SampleImage image = decode_image(temp_file("small.tif", small_file({})));
    EXPECT_EQ(image.width, 2u);
    EXPECT_EQ(image.height, 1u);
    EXPECT_EQ(image.bits_per_sample, 8u);
    EXPECT_EQ(image.samples, (std::vector<std::uint16_t>{7, 9}));
    EXPECT_FALSE(image.description);
}

TEST(TiffRead, HeaderRefusals) {
    const Bytes good = small_file({});
    Bytes le_mark = good;  // "II" over a big-endian 42 reads 10752
    le_mark[0] = le_mark[1] = 'I';
    Bytes mixed_mark = good;
    mixed_mark[1] = 'I';
    Bytes forty_three = good;
    forty_three[3] = 43;
    const Bytes cases[] = {{}, {'M'}, {'M', 'M', 0}, {'X', 'X', 0, 42}, le_mark, mixed_mark, forty_three};
    int index = 0;
    for (const Bytes& bytes : cases) {
        SCOPED_TRACE(index);
        expect_read_refusal(temp_file("header" + std::to_string(index++), bytes), "bad magic number.");
    }
    expect_read_refusal(temp_path("missing.tif"), "file not found.");
    expect_read_refusal(temp_path("no such dir") + "/a b.tif", "file not found.");
}

struct RefusalCase {
    std::string name;
    std::string message;
    std::vector<Change> changes;
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, NameTheFileAndTheFirstFailedCheck) {
    expect_read_refusal(temp_file("in.tif", small_file(GetParam().changes)), GetParam().message);
}

// Each check in the reader's order with the change that fails it. Case k carries its own change
// and those of every later check, so it passes only when the checks run in this order.
std::vector<RefusalCase> order_cases() {
    const std::vector<RefusalCase> checks = {
        {"NoWidth", "primary image attribute not found.", {{256, std::nullopt}}},
        {"NoLength", "primary image attribute not found.", {{257, std::nullopt}}},
        {"PhotometricIsAbsenceMark", "primary image attribute not found.", {{262, shorts(262, {65535})}}},
        {"WidthBit31", "too large image size.", {{256, longs(256, {0x80000000})}}},
        {"LengthBit31", "too large image size.", {{257, longs(257, {0xffffffff})}}},
        {"PhotometricRgb", "bad photometric interpretation.", {{262, shorts(262, {2})}}},
        {"TwoSamples", "too many samples per pixel.", {{277, shorts(277, {2})}}},
        {"SeventeenBits", "too many bits per sample.", {{258, shorts(258, {17})}}},
        {"PlanarTwo", "bad planar configuration.", {{284, shorts(284, {2})}}},
        {"FillOrderZero", "bad fill order.", {{266, shorts(266, {0})}}},
        {"CompressionTwo", "unknown image compression method.", {{259, shorts(259, {2})}}},
        {"PredictorThree", "unknown differencing predictor.", {{317, shorts(317, {3})}}},
        {"OffsetsOfBytes",
         "strip offset not found.",
         {{273, Entry{273, field_type_byte, 1, {8}, std::nullopt}}}},
        {"TwoOffsets", "bad number of strip offset.", {{273, longs(273, {8, 8})}}},
        {"NoByteCounts", "strip bytes count not found.", {{279, std::nullopt}}},
        {"TwoByteCounts", "bad number of strip bytes count.", {{279, shorts(279, {1, 1})}}},
        {"ByteCountShort", "too few codes.", {{279, longs(279, {1})}}},
        {"ByteCountLong", "too many codes.", {{279, longs(279, {3})}}},
    };
    std::vector<RefusalCase> cases;
    for (std::size_t k = 0; k < checks.size(); ++k) {
        RefusalCase test = checks[k];
        test.changes.clear();
        // Later checks first, so that this check's own change is the one left standing.
        for (std::size_t later = checks.size(); later-- > k;) {
            test.changes.insert(test.changes.end(), checks[later].changes.begin(),
                                checks[later].changes.end());
        }
        cases.push_back(test);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Order, Refusals, ::testing::ValuesIn(order_cases()), CaseName());
;

// Values that count as absent, and checks that hold for a single-sample image too.
const RefusalCase single_cases[] = {
    {"WidthOfCountTwo", "primary image attribute not found.", {{256, shorts(256, {2, 2})}}},
    {"WidthZero", "primary image attribute not found.", {{256, shorts(256, {0})}}},
    {"WidthOfBytes",
     "primary image attribute not found.",
     {{256, Entry{256, field_type_byte, 1, {2}, std::nullopt}}}},
    {"PhotometricAsLong", "primary image attribute not found.", {{262, longs(262, {1})}}},
    {"PlanarTwoForOneSample", "bad planar configuration.", {{284, shorts(284, {2})}}},
    {"PredictorZero", "unknown differencing predictor.", {{317, shorts(317, {0})}}},
};

INSTANTIATE_TEST_SUITE_P(Single, Refusals, ::testing::ValuesIn(single_cases), CaseName());
;

TEST(TiffRead, DirectoryAtHugePositionsFindsNothing) {
    for (const std::uint32_t position :
         {std::uint32_t{1000}, std::uint32_t{0x80000000}, std::uint32_t{0xfffffff0}}) {
        TiffWriter writer(true);
        writer.add_entry(longs(256, {1}));
        expect_read_refusal(temp_file("far" + std::to_string(position), writer.finish(position)),
                            "primary image attribute not found.");
    }
}

// What the checks accept, with the attributes reported as read.
TEST(TiffRead, AcceptedAttributeValues) {
    struct Accepted {
        const char* name;
        std::vector<Change> changes;
        std::uint32_t bits_per_sample;
        std::vector<std::uint16_t> samples;
    };
    const Accepted cases[] = {
        {"DimensionsAsShorts", {{256, shorts(256, {2})}, {257, shorts(257, {1})}}, 8, {7, 9}},
        {"NoSamplesPerPixel", {{277, std::nullopt}}, 8, {7, 9}},
        {"ZeroSamplesPerPixel", {{277, shorts(277, {0})}}, 8, {7, 9}},
        {"WhiteIsZeroUnchanged", {{262, shorts(262, {0})}}, 8, {7, 9}},
        {"PaletteUnchanged", {{262, shorts(262, {3})}}, 8, {7, 9}},
        {"FillOrderOne", {{266, shorts(266, {1})}}, 8, {7, 9}},
        {"PlanarOne", {{284, shorts(284, {1})}}, 8, {7, 9}},
        {"PredictorOne", {{317, shorts(317, {1})}}, 8, {7, 9}},
        {"CountsAsShorts", {{273, shorts(273, {8})}, {279, shorts(279, {2})}}, 8, {7, 9}},
        // BitsPerSample absent, as LONG or of count 2: one bit, so 7 = 0000 0111 gives 0, 0.
        {"NoBitsPerSample", {{258, std::nullopt}, {279, longs(279, {1})}}, 1, {0, 0}},
        {"BitsAsLong", {{258, longs(258, {8})}, {279, longs(279, {1})}}, 1, {0, 0}},
        {"BitsOfCountTwo", {{258, shorts(258, {8, 8})}, {279, longs(279, {1})}}, 1, {0, 0}},
        {"SixteenBits", {{258, shorts(258, {16})}, {256, longs(256, {1})}}, 16, {0x0709}},
    };
    for (const Accepted& test : cases) {
        SCOPED_TRACE(test.name);
        const SampleImage image = decode_image(temp_file(test.name, small_file(test.changes)));
        EXPECT_EQ(image.bits_per_sample, test.bits_per_sample);
        EXPECT_EQ(image.samples, test.samples);
    }
}

TEST(TiffRead, WithoutARasterNoStripTagIsRead) {
    const std::string path = temp_file("in.tif", small_file({{273, std::nullopt}, {279, std::nullopt}}));
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bits = 0;
    EXPECT_FALSE(
        pixdif::read_tiff_image(*test_input, path.c_str(), &width, &height, &bits, nullptr, nullptr));
    EXPECT_EQ(width, 2);
    EXPECT_EQ(height, 1);
    EXPECT_EQ(bits, 8);
    EXPECT_FALSE(
        pixdif::read_tiff_image(*test_input, path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
}

// ---- description ---------------------------------------------------------------------------

TEST(TiffRead, Descriptions) {
    struct DescriptionCase {
        const char* name;
        std::optional<Entry> entry;
        std::optional<std::string> expected;
    };
    const DescriptionCase cases[] = {
        {"Absent", std::nullopt, std::nullopt},
        {"InlineThree", ascii(270, std::string("ab\0", 3)), "ab"},
        {"InlineFourWithoutNul", ascii(270, "abcd"), "abcd"},
        {"Elsewhere", ascii(270, std::string("hello world\0", 12)), "hello world"},
        {"CountZero", raw_entry(270, field_type_ascii, 0, 0x41424344), ""},
        {"NulInside", ascii(270, std::string("ab\0cdef\0", 8)), "ab"},
        {"OfBytes", Entry{270, field_type_byte, 3, {'a', 'b', 0}, std::nullopt}, std::nullopt},
        {"OfShorts", shorts(270, {0x4142}), std::nullopt},
    };
    for (const DescriptionCase& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<Change> changes;
        if (test.entry) changes.push_back({270, test.entry});
        const SampleImage image = decode_image(temp_file(test.name, small_file(changes)));
        EXPECT_EQ(image.description, test.expected);
        EXPECT_EQ(image.samples, (std::vector<std::uint16_t>{7, 9}));
    }
}

TEST(TiffRead, DescriptionCutByTheEndOfTheFileEndsThere) {
    const Bytes base = small_file({});
    // The text's last three bytes lie at the end of the file, the other five past it.
    const auto position = static_cast<std::uint32_t>(base.size() + 100);
    Bytes file = small_file({{270, raw_entry(270, field_type_ascii, 8, position)}});
    file.resize(position, 0);
    file.insert(file.end(), {'x', 'y', 'z'});
    const std::string path = temp_file("in.tif", file);
    char* description = nullptr;
    EXPECT_FALSE(
        pixdif::read_tiff_image(*test_input, path.c_str(), nullptr, nullptr, nullptr, nullptr, &description));
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(std::string(description, 4), std::string("xyz\0", 4));
    std::free(description);
}

// ---- strips --------------------------------------------------------------------------------

// Width 2, height 10, 8 bits: row r holds 10 r, 10 r + 1. The strips are stored last first, so
// offsets fall from strip to strip.
Bytes strips_file(std::optional<std::uint32_t> rows_per_strip_tag, std::uint32_t rows_per_strip,
                  std::int32_t extra_offsets = 0) {
    TiffWriter writer(true);
    const std::uint32_t strip_count = (10 + rows_per_strip - 1) / rows_per_strip;
    std::vector<std::uint32_t> offsets(strip_count);
    std::vector<std::uint32_t> counts(strip_count);
    for (std::uint32_t s = strip_count; s-- > 0;) {
        Bytes strip;
        for (std::uint32_t r = s * rows_per_strip; r < std::min(10u, (s + 1) * rows_per_strip); ++r) {
            strip.push_back(static_cast<std::uint8_t>(10 * r));
            strip.push_back(static_cast<std::uint8_t>(10 * r + 1));
        }
        offsets[s] = writer.add_data(strip);
        counts[s] = static_cast<std::uint32_t>(strip.size());
    }
    if (extra_offsets > 0) offsets.push_back(offsets.back());
    if (extra_offsets < 0) offsets.pop_back();
    writer.add_entry(shorts(256, {2}));
    writer.add_entry(shorts(257, {10}));
    writer.add_entry(shorts(258, {8}));
    writer.add_entry(shorts(262, {1}));
    if (rows_per_strip_tag) writer.add_entry(longs(278, {*rows_per_strip_tag}));
    writer.add_entry(longs(273, offsets));
    writer.add_entry(longs(279, counts));
    return writer.finish();
}

TEST(TiffRead, RowsPerStrip) {
    struct StripCase {
        const char* name;
        std::optional<std::uint32_t> tag;
        std::uint32_t rows_per_strip;  // as the reader should take it
    };
    const StripCase cases[] = {
        {"Absent", std::nullopt, 10},
        {"Zero", 0, 10},
        {"AllOnes", 0xffffffff, 10},
        {"Height", 10, 10},
        {"AboveHeight", 11, 10},
        {"Three", 3, 3},
        {"One", 1, 1},
        {"Nine", 9, 9},
    };
    std::vector<std::uint16_t> expected;
    for (std::uint16_t r = 0; r < 10; ++r)
        expected.insert(expected.end(),
                        {static_cast<std::uint16_t>(10 * r), static_cast<std::uint16_t>(10 * r + 1)});
    for (const StripCase& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(decode_image(temp_file(test.name, strips_file(test.tag, test.rows_per_strip))).samples,
                  expected);
        expect_read_refusal(temp_file("more", strips_file(test.tag, test.rows_per_strip, 1)),
                            "bad number of strip offset.");
        if (test.rows_per_strip < 10) {
            expect_read_refusal(temp_file("fewer", strips_file(test.tag, test.rows_per_strip, -1)),
                                "bad number of strip offset.");
        }
    }
}

// Height 10 with RowsPerStrip 3: strips begin before rows 0, 3, 6, 9 and end after 2, 5, 8, 9,
// so a byte count off by one in any strip fails there.
TEST(TiffRead, EachStripIsCheckedAtItsOwnEnd) {
    for (std::size_t strip = 0; strip < 4; ++strip) {
        for (const int delta : {-1, 1}) {
            SCOPED_TRACE(std::to_string(strip) + (delta < 0 ? " short" : " long"));
            Bytes file = strips_file(3, 3);
            // Rewrite the strip's count in the StripByteCounts array: the last LONG array before the IFD.
            const std::size_t counts_at = directory_position(file) - 16 + 4 * strip;
            file[counts_at] = static_cast<std::uint8_t>(file[counts_at] + delta);
            expect_read_refusal(temp_file("in.tif", file), delta < 0 ? "too few codes." : "too many codes.");
        }
    }
}

TEST(TiffRead, StripByteBudget) {
    struct BudgetCase {
        const char* name;
        std::uint32_t bits;
        std::uint32_t byte_count;
        const char* message;  // null: read without a message
    };
    const BudgetCase cases[] = {
        {"ZeroBitsNeedNoByte", 0, 0, nullptr}, {"ZeroBitsWithAByte", 0, 1, "too many codes."},
        {"CountZero", 8, 0, "too few codes."}, {"OneBitCountZero", 1, 0, "too few codes."},
        {"OneShort", 8, 1, "too few codes."},  {"Exact", 8, 2, nullptr},
        {"OneOver", 8, 3, "too many codes."},  {"FarOver", 8, 0xffffffff, "too many codes."},
    };
    for (const BudgetCase& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string path = temp_file(test.name, small_file({{258, shorts(258, {test.bits})},
                                                                  {279, longs(279, {test.byte_count})},
                                                                  {317, shorts(317, {2})}}));
        if (test.message != nullptr) {
            expect_read_refusal(path, test.message);
        } else {
            const SampleImage image = decode_image(path);
            EXPECT_EQ(image.bits_per_sample, test.bits);
            // Predictor 2 adds nothing to a 0-bit image.
            const std::vector<std::uint16_t> expected =
                test.bits == 0 ? std::vector<std::uint16_t>{0, 0} : std::vector<std::uint16_t>{7, 16};
            EXPECT_EQ(image.samples, expected);
        }
    }
}

// ---- samples -------------------------------------------------------------------------------

struct SampleCase {
    const char* name;
    std::uint32_t bits;
    bool little_endian;
    std::uint32_t fill_order;
    std::uint32_t predictor;
    std::uint32_t width;
    Bytes stored;  // one strip holding every row
    std::vector<std::uint16_t> expected;
};

Bytes sample_file(const SampleCase& test, std::uint32_t height, std::uint32_t strip_offset = 0) {
    TiffWriter writer(test.little_endian);
    const std::uint32_t strip = writer.add_data(test.stored);
    writer.add_entry(longs(256, {test.width}));
    writer.add_entry(longs(257, {height}));
    writer.add_entry(shorts(258, {test.bits}));
    writer.add_entry(shorts(262, {1}));
    writer.add_entry(shorts(266, {test.fill_order}));
    writer.add_entry(shorts(317, {test.predictor}));
    writer.add_entry(longs(273, {strip_offset != 0 ? strip_offset : strip}));
    writer.add_entry(longs(279, {static_cast<std::uint32_t>(test.stored.size())}));
    return writer.finish();
}

class StoredSamples : public ::testing::TestWithParam<SampleCase> {};

TEST_P(StoredSamples, UnpackAsStored) {
    const SampleCase& test = GetParam();
    const auto height = static_cast<std::uint32_t>(test.expected.size() / test.width);
    EXPECT_EQ(decode_image(temp_file("in.tif", sample_file(test, height))).samples, test.expected);
}

const SampleCase sample_cases[] = {
    // Each row starts on a byte: the low six bits of 0xff are skipped.
    {"OneBitRowsStartOnAByte", 1, false, 1, 1, 10, {0xb0, 0xff, 0x40, 0x00}, {1, 0, 1, 1, 0, 0, 0, 0, 1, 1,
                                                                              0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"FourBits", 4, false, 1, 1, 3, {0xab, 0xcd}, {10, 11, 12}},
    {"FourBitsFillOrder2", 4, true, 2, 1, 2, {0xab}, {13, 5}},
    {"TwelveBits", 12, false, 1, 1, 3, {0xab, 0xc1, 0x23, 0x45, 0x60}, {0xabc, 0x123, 0x456}},
    {"ThreeBitsAcrossBytes", 3, true, 1, 1, 3, {0b10101111, 0b10000000}, {5, 3, 7}},
    {"EightBitsFillOrder2", 8, false, 2, 1, 2, {0x01, 0x80}, {128, 1}},
    {"SixteenBigEndian", 16, false, 1, 1, 1, {0x01, 0x02}, {258}},
    {"SixteenLittleEndian", 16, true, 1, 1, 1, {0x01, 0x02}, {513}},
    {"SixteenBigEndianFillOrder2", 16, false, 2, 1, 1, {0x80, 0x40}, {258}},
    {"SixteenLittleEndianFillOrder2", 16, true, 2, 1, 1, {0x80, 0x40}, {513}},
    {"PredictorEightBits", 8, false, 1, 2, 3, {10, 5, 250}, {10, 15, 9}},
    {"PredictorFourBitsModulo16", 4, false, 1, 2, 3, {0xf2, 0x30}, {15, 1, 4}},
    {"PredictorPerRow", 8, true, 1, 2, 2, {1, 1, 5, 1}, {1, 2, 5, 6}},
    {"PredictorSixteenBigEndian", 16, false, 1, 2, 2, {0x00, 0x01, 0xff, 0xff}, {1, 0}},
    // The sums come after the byte exchange: 0x0001 + 0xffff, not 0x0100 + 0xffff.
    {"PredictorSixteenLittleEndian", 16, true, 1, 2, 3, {0x01, 0x00, 0xff, 0xff, 0x00, 0x01}, {1, 0, 256}},
};

INSTANTIATE_TEST_SUITE_P(TiffRead, StoredSamples, ::testing::ValuesIn(sample_cases), CaseName());
;

// Every depth in both fill orders, both byte orders, with and without the predictor, against
// the packing of the test fixtures: odd widths, rows ending inside a byte, several strips.
class EveryDepth : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(EveryDepth, ReadsWhatWasPacked) {
    const std::uint32_t bits = GetParam();
    const std::uint32_t mask = (1u << bits) - 1;
    for (const bool little_endian : {false, true}) {
        for (const std::uint32_t fill_order : {1u, 2u}) {
            for (const std::uint32_t predictor : {1u, 2u}) {
                SCOPED_TRACE(std::string(little_endian ? "II" : "MM") + " fill order " +
                             std::to_string(fill_order) + " predictor " + std::to_string(predictor));
                Image image;
                image.width = 7;
                image.height = 5;
                image.bits_per_sample = bits;
                image.little_endian = little_endian;
                image.fill_order = fill_order;
                image.predictor = predictor;
                image.rows_per_strip = 2;
                image.samples = random_samples(35, bits * 8 + fill_order * 2 + predictor);
                for (auto& sample : image.samples)
                    sample = static_cast<std::uint16_t>(sample & mask);
                const SampleImage decoded = decode_image(temp_file("in.tif", build_tiff(image)));
                EXPECT_EQ(decoded.bits_per_sample, bits);
                EXPECT_EQ(decoded.samples, image.samples);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(TiffRead, EveryDepth, ::testing::Range(0u, 17u),
                         [](const auto& test) { return std::to_string(test.param) + "Bits"; });

// A strip byte that lies past the end of the file is missing: the strip runs out there, at every
// depth, byte order, fill order and predictor, wherever the strip lies past the end.
TEST(TiffRead, StripPastTheEndIsMissing) {
    struct EndCase {
        const char* name;
        std::uint32_t bits;
        bool little_endian;
        std::uint32_t fill_order;
        std::uint32_t predictor;
    };
    const EndCase cases[] = {
        {"EightBits", 8, false, 1, 1},           {"SixteenBits", 16, false, 1, 1},
        {"SixteenLittleEndian", 16, true, 1, 1}, {"EightBitsFillOrder2", 8, false, 2, 1},
        {"SixteenFillOrder2", 16, true, 2, 1},   {"FourBits", 4, false, 1, 1},
        {"ThirteenBits", 13, true, 1, 1},        {"OneBitFillOrder2", 1, false, 2, 1},
        {"EightBitsPredictor", 8, false, 1, 2},  {"FourBitsPredictor", 4, true, 1, 2},
    };
    for (const EndCase& test : cases) {
        for (const std::uint32_t offset : {5000u, 0x80000000u, 0xffffffffu}) {
            SCOPED_TRACE(std::string(test.name) + " at " + std::to_string(offset));
            const std::uint32_t row_bytes = (3 * test.bits + 7) / 8;
            const SampleCase sample{test.name,      test.bits, test.little_endian,   test.fill_order,
                                    test.predictor, 3,         Bytes(2 * row_bytes), {}};
            expect_read_refusal(temp_file("in.tif", sample_file(sample, 2, offset)), "too few codes.");
        }
    }
}

TEST(TiffRead, FileEndingInsideBitPackedData) {
    Image image;
    image.width = 3;
    image.height = 2;
    image.bits_per_sample = 4;
    image.samples = {1, 2, 3, 4, 5, 6};  // stored 0x12 0x30 0x45 0x60
    image.strips_last = true;
    Bytes file = build_tiff(image);
    file.pop_back();
    expect_read_refusal(temp_file("in.tif", file), "too few codes.");
}

// Whole 8 and 16-bit rows of uncompressed strips are taken straight from the input buffer when
// it can hold them; these cases give every path its turn (rows across the buffer's end, rows
// larger than the buffer, files cut inside a row or a sample): whole files read as stored, cut
// ones are refused where their data runs out.
struct BulkCase {
    const char* name;
    std::uint32_t bits;
    bool little_endian;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t rows_per_strip;
    std::int64_t cut;  // bytes of strip data kept; -1 keeps all
};

class UncompressedRows : public ::testing::TestWithParam<BulkCase> {};

TEST_P(UncompressedRows, MatchTheStoredBytes) {
    const BulkCase& test = GetParam();
    Image image;
    image.width = test.width;
    image.height = test.height;
    image.bits_per_sample = test.bits;
    image.little_endian = test.little_endian;
    image.rows_per_strip = test.rows_per_strip;
    image.strips_last = true;
    image.samples = random_samples(std::size_t{test.width} * test.height, test.width);
    if (test.bits == 8) {
        for (auto& sample : image.samples)
            sample &= 0xff;
    }
    Bytes file = build_tiff(image);
    const std::size_t data_start = file.size() - image.samples.size() * (test.bits / 8);
    if (test.cut >= 0) file.resize(data_start + static_cast<std::size_t>(test.cut));

    const std::string path = temp_file("in.tif", file);
    if (test.cut >= 0) {
        expect_read_refusal(path, "too few codes.");
        return;
    }
    const std::vector<std::uint16_t> samples = decode_image(path).samples;
    ASSERT_EQ(samples.size(), image.samples.size());
    for (std::size_t k = 0; k < samples.size(); ++k)
        ASSERT_EQ(samples[k], image.samples[k]) << "sample " << k;
}

const BulkCase bulk_cases[] = {
    {"EightBitRowsAcrossTheBuffer", 8, false, 1000, 2500, 7, -1},
    {"SixteenBitRowsAcrossTheBuffer", 16, true, 999, 1300, 5, -1},
    {"EightBitRowLargerThanTheBuffer", 8, false, 1100000, 2, 0, -1},
    {"SixteenBitRowsLargerThanTheBuffer", 16, true, 600000, 3, 1, -1},
    {"CutInsideAnEightBitRow", 8, false, 1000, 2500, 7, 1500500},
    {"CutInsideASampleBigEndian", 16, false, 999, 1300, 5, 2 * 999 * 700 + 11},
    {"CutInsideASampleLittleEndian", 16, true, 999, 1300, 5, 2 * 999 * 700 + 11},
    {"CutAtARowEnd", 16, false, 999, 1300, 5, 2 * 999 * 10},
    {"CutBeforeTheData", 8, true, 1000, 3, 0, 0},
    {"CutInsideARowLargerThanTheBuffer", 16, false, 600000, 3, 1, 1300001},
};

INSTANTIATE_TEST_SUITE_P(TiffRead, UncompressedRows, ::testing::ValuesIn(bulk_cases), CaseName());
;

// The budget ends inside a row that the buffer holds: the byte path stops at the missing byte.
TEST(TiffRead, ShortStripInsideABufferedRow) {
    Image image;
    image.width = 1000;
    image.height = 4;
    image.bits_per_sample = 16;
    image.samples = random_samples(4000, 7);
    for (const std::uint32_t count : {2500u, 7999u}) {
        Bytes file = build_tiff(image);
        // StripByteCounts is the last entry: its value field stands before the next-IFD link.
        const std::size_t field = file.size() - 8;
        ASSERT_EQ(get_number(file, field - 8, 2, false), 279u);
        set_number(file, field, 4, false, count);
        expect_read_refusal(temp_file("in.tif", file), "too few codes.");
    }
}

}  // namespace
