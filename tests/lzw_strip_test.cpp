// The LZW strip decoder on strips written code by code: what it accepts and the bytes it
// gives, every refusal with its exact line, and whole LZW files through the built tool.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/lzw_codes.hpp"
#include "support/random.hpp"
#include "support/run_tool.hpp"
#include "support/samples.hpp"
#include "support/temp_files.hpp"
#include "tiff_read/strip_decoder.hpp"
#include "tiff_read/tiff_read.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

// Decodes the file at path as one strip of byte_count stored bytes from its start, taking
// count bytes as a reader would, then ends the strip.
Bytes decode_strip(const std::string& path, std::size_t count, std::uint32_t byte_count) {
    pixdif::input_state->path = path.c_str();
    EXPECT_TRUE(pixdif::open_input(path.c_str()));
    pixdif::StripState& strip = pixdif::input_state->strip;
    pixdif::StripPlace place;
    place.byte_count = byte_count;
    pixdif::lzw_begin_strip(strip, place);
    Bytes out;
    for (std::size_t k = 0; k < count; ++k) {
        const int byte = pixdif::lzw_next_byte(strip);
        EXPECT_GE(byte, 0);
        EXPECT_LE(byte, 255);
        out.push_back(static_cast<std::uint8_t>(byte));
    }
    pixdif::lzw_end_strip(strip);
    pixdif::close_input();
    return out;
}

Bytes decode_strip(const std::string& path, std::size_t count) {
    return decode_strip(path, count, static_cast<std::uint32_t>(read_file(path).size()));
}

Bytes pseudo_random_bytes(std::size_t count, std::uint32_t seed, std::uint32_t range = 256) {
    Bytes out(count);
    for (auto& byte : out)
        byte = static_cast<std::uint8_t>((next_random(seed) >> 16) % range);
    return out;
}

// Strips spelled out as codes.
struct CodesCase {
    const char* name;
    std::vector<LzwCode> codes;
    Bytes decoded;
};

class LzwCodes : public ::testing::TestWithParam<CodesCase> {};

TEST_P(LzwCodes, DecodeToExactBytes) {
    const CodesCase& test = GetParam();
    const std::string path = temp_file("strip", lzw_codes(test.codes));
    EXPECT_EQ(decode_strip(path, test.decoded.size()), test.decoded);
}

INSTANTIATE_TEST_SUITE_P(
    LzwStrip, LzwCodes,
    ::testing::ValuesIn(std::vector<CodesCase>{
        // 27 bits in 4 bytes.
        {"OneLiteral", {{256, 9}, {97, 9}, {257, 9}}, {97}},
        // 258 is read while it is the very entry it defines.
        {"CodeIsNextCode", {{256, 9}, {97, 9}, {258, 9}, {257, 9}}, {97, 97, 97}},
        {"TableCodes", {{256, 9}, {97, 9}, {98, 9}, {258, 9}, {259, 9}, {257, 9}}, {97, 98, 97, 98, 98, 97}},
        {"ClearBeforeEnd", {{256, 9}, {97, 9}, {98, 9}, {256, 9}, {257, 9}}, {97, 98}},
        // After a Clear inside the strip the table starts again at 258.
        {"ClearInside",
         {{256, 9}, {97, 9}, {98, 9}, {258, 9}, {256, 9}, {99, 9}, {258, 9}, {257, 9}},
         {97, 98, 97, 98, 99, 99, 99}},
    }),
    CaseName());

// Literal data codes until the reader's next table code reaches boundary, so that the last
// data code raises the width; then extra data codes at the raised width, and the end.
struct BoundaryCase {
    std::uint32_t boundary;
    int extra_codes;
    EndWidth end_width;
    bool clear_before_end;
};

void PrintTo(const BoundaryCase& test, std::ostream* out) {
    *out << "boundary " << test.boundary << ", " << test.extra_codes << " codes past it, end code at "
         << (test.end_width == EndWidth::old_width ? "the old" : "the raised") << " width"
         << (test.clear_before_end ? ", Clear before the end" : "");
}

class LzwWidthBoundary : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(LzwWidthBoundary, EndCodeAtEitherWidthIsAccepted) {
    const BoundaryCase& test = GetParam();
    LzwCodeWriter writer;
    Bytes expected;
    auto add_literal = [&] {
        const auto literal = static_cast<std::uint8_t>(expected.size() * 7 % 256);
        writer.data(literal);
        expected.push_back(literal);
    };
    while (writer.next_code() != test.boundary)
        add_literal();
    ASSERT_TRUE(writer.at_width_boundary());
    for (int k = 0; k < test.extra_codes; ++k)
        add_literal();
    writer.end(test.end_width, test.clear_before_end);
    const std::string path = temp_file("strip", writer.bytes());
    EXPECT_EQ(decode_strip(path, expected.size()), expected);
}

std::vector<BoundaryCase> boundary_cases() {
    std::vector<BoundaryCase> cases;
    for (const std::uint32_t boundary : {511u, 1023u, 2047u}) {
        for (const EndWidth end_width : {EndWidth::old_width, EndWidth::raised_width}) {
            cases.push_back({boundary, 0, end_width, false});
            cases.push_back({boundary, 0, end_width, true});
        }
        // The code after the boundary is read at the raised width.
        cases.push_back({boundary, 1, EndWidth::old_width, false});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(LzwStrip, LzwWidthBoundary, ::testing::ValuesIn(boundary_cases()),
                         [](const auto& param_info) {
                             const BoundaryCase& test = param_info.param;
                             return "At" + std::to_string(test.boundary) +
                                    (test.extra_codes > 0 ? "ThenOneMoreCode" : "") +
                                    (test.clear_before_end ? "ClearThen" : "") +
                                    (test.end_width == EndWidth::old_width ? "EndAtOldWidth"
                                                                           : "EndAtRaisedWidth");
                         });

// Whole byte strings through the encoder: filled tables, long strings, Clear codes anywhere.
struct EncodedCase {
    const char* name;
    Bytes data;
    LzwOptions options;
};

class LzwEncoded : public ::testing::TestWithParam<EncodedCase> {};

TEST_P(LzwEncoded, DecodesToTheEncodedBytes) {
    const EncodedCase& test = GetParam();
    const std::string path = temp_file("strip", lzw_encode(test.data, test.options));
    EXPECT_EQ(decode_strip(path, test.data.size()), test.data);
}

std::vector<EncodedCase> encoded_cases() {
    LzwOptions raised;
    raised.end_width = EndWidth::raised_width;
    LzwOptions cleared;
    cleared.clear_before = {1, 2, 3, 500, 501, 20000};
    cleared.clear_before_end = true;
    return {
        // Tables fill up to 4095 and start again with a Clear, many times over.
        {"RandomBytes", pseudo_random_bytes(200000, 1), {}},
        {"RandomBytesEndAtRaisedWidth", pseudo_random_bytes(200000, 2), raised},
        {"FewSymbols", pseudo_random_bytes(100000, 3, 3), {}},
        {"ClearsAnywhere", pseudo_random_bytes(30000, 4), cleared},
        // Every string extends the one before by a byte: each code is read as the entry it defines.
        {"Run", Bytes(100000, 0x5a), {}},
    };
}

INSTANTIATE_TEST_SUITE_P(LzwStrip, LzwEncoded, ::testing::ValuesIn(encoded_cases()), CaseName());

TEST(LzwStrip, TableFilledTo4095ThenClear) {
    const Bytes data = pseudo_random_bytes(20000, 5);
    const LzwCodeWriter writer = lzw_encode_codes(data);
    // The Clear after the table's last entry stands where a reader's next code is 4096.
    std::size_t clears = 0;
    for (const LzwCode& code : writer.codes())
        clears += code.value == lzw_clear ? 1 : 0;
    ASSERT_GE(clears, 2u);
    const std::string path = temp_file("strip", writer.bytes());
    EXPECT_EQ(decode_strip(path, data.size()), data);
}

// The longest string there is: a run whose codes 258 to 4095 each add one byte, the last
// one 3839 bytes long.
TEST(LzwStrip, LongestString) {
    const Bytes data(std::size_t{3839} * 3840 / 2, 0);
    const LzwCodeWriter writer = lzw_encode_codes(data);
    ASSERT_EQ(writer.codes()[writer.codes().size() - 2].value, 4095u);
    const std::string path = temp_file("strip", writer.bytes());
    EXPECT_EQ(decode_strip(path, data.size()), data);
}

// Long strings past the room the decoder keeps for them, in rows that end inside strings and in
// two strips: byte by byte and through the row loop, the bytes are the reference decoder's.
TEST(LzwStrip, LongStringsPastTheArena) {
    constexpr std::uint32_t width = 997;
    const LzwCodeWriter writer = lzw_long_branches(width);
    const Bytes strip = writer.bytes();
    const Bytes decoded = lzw_reference_decode(writer.codes());
    ASSERT_EQ(decoded.size() % width, 0u);
    EXPECT_EQ(decode_strip(temp_file("strip", strip), decoded.size()), decoded);
    // The arena did fill up: the generation's later long entries are linked to their prefixes.
    const pixdif::LzwState& state = pixdif::input_state->strip.lzw;
    std::size_t linked = 0;
    for (std::size_t code = 2000; code < 4090; ++code)
        linked += state.length[code] > 7 && state.offset[code] == UINT32_MAX ? 1u : 0u;
    EXPECT_GT(linked, 100u);

    Image image;
    image.width = width;
    image.rows_per_strip = static_cast<std::uint32_t>(decoded.size() / width);
    image.height = 2 * image.rows_per_strip;
    image.compression = 5;
    image.samples.assign(std::size_t{width} * image.height, 0);
    const std::string path = temp_file("long.tif", build_tiff(image, [&](const Bytes&) { return strip; }));
    pixdif::Raster raster;
    ASSERT_FALSE(
        pixdif::read_tiff_image(*test_input, path.c_str(), nullptr, nullptr, nullptr, &raster, nullptr));
    const std::vector<std::uint16_t> samples = take_samples(raster, width, image.height);
    for (std::uint32_t r = 0; r < image.height; ++r) {
        for (std::uint32_t c = 0; c < width; ++c) {
            ASSERT_EQ(samples[std::size_t{r} * width + c],
                      decoded[std::size_t{r % image.rows_per_strip} * width + c])
                << "row " << r << " column " << c;
        }
    }
}

// Refusals: a strip of stored bytes, the number of bytes the reader asks for, the byte count
// when it differs from the stored size, and the whole line.
struct RefusalCase {
    const char* name;
    Bytes stored;
    std::size_t count;
    std::optional<std::uint32_t> byte_count;
    const char* message;
};

class LzwRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LzwRefusal, StopsWithItsLine) {
    const RefusalCase& test = GetParam();
    const std::string path = temp_file("strip", test.stored);
    const std::uint32_t byte_count = test.byte_count.value_or(static_cast<std::uint32_t>(test.stored.size()));
    EXPECT_EXIT(exiting_on_fault([&] { return decode_strip(path, test.count, byte_count); }),
                ::testing::ExitedWithCode(1), ::testing::Eq(path + " : " + test.message + "\n"));
}

Bytes with_trailing_byte(Bytes bytes) {
    bytes.push_back(0);
    return bytes;
}

// Literal codes until the reader's next table code is next_code.
LzwCodeWriter literals_until(std::uint32_t next_code) {
    LzwCodeWriter writer;
    while (writer.next_code() != next_code)
        writer.data(1);
    return writer;
}

// Up to the 511 boundary, then a 9-bit data code that fills the last byte exactly, so no bit
// is left for reading it again at 10 bits.
Bytes data_code_at_old_width_after_boundary() {
    std::vector<LzwCode> codes = literals_until(511).codes();
    codes.push_back({97, 9});
    return lzw_codes(codes);
}

// One more data code once the reader's next table code is next_code, then the end code.
Bytes one_code_after(std::uint32_t next_code) {
    LzwCodeWriter writer = literals_until(next_code);
    writer.data(3);
    writer.end();
    return writer.bytes();
}

const Bytes clear_97_98_99_end = lzw_codes({{256, 9}, {97, 9}, {98, 9}, {99, 9}, {257, 9}});

std::vector<RefusalCase> refusal_cases() {
    return {
        {"SingleStoredByte", {0x80}, 0, std::nullopt, "LZW too few codes."},
        {"BudgetEndsBeforeEndCode", clear_97_98_99_end, 3, 5, "LZW too few codes."},
        {"BudgetEndsInsideData", clear_97_98_99_end, 3, 3, "LZW too few codes."},
        {"NoBitsToReadAgainAtRaisedWidth", data_code_at_old_width_after_boundary(), 254, std::nullopt,
         "LZW too few codes."},
        {"FirstCodeNotClear", lzw_codes({{97, 9}, {257, 9}}), 1, std::nullopt,
         "LZW missing first clear code."},
        {"StripBeyondEndOfFile", {}, 1, 4, "LZW too few codes."},
        {"EndCodeForFirstByte", lzw_codes({{256, 9}, {257, 9}}), 1, std::nullopt,
         "LZW unexpected end of code."},
        {"EndCodeBeforeLastByte", lzw_codes({{256, 9}, {97, 9}, {257, 9}}), 2, std::nullopt,
         "LZW unexpected end of code."},
        {"EndCodeRightAfterClear", lzw_codes({{256, 9}, {97, 9}, {256, 9}, {257, 9}}), 2, std::nullopt,
         "LZW unexpected end of code."},
        {"TwoClears", lzw_codes({{256, 9}, {256, 9}, {97, 9}, {257, 9}}), 1, std::nullopt,
         "LZW unknown code after clear code."},
        {"TableCodeAfterClear", lzw_codes({{256, 9}, {97, 9}, {256, 9}, {258, 9}, {257, 9}}), 2, std::nullopt,
         "LZW unknown code after clear code."},
        {"CodeAboveNextCode", lzw_codes({{256, 9}, {97, 9}, {259, 9}, {257, 9}}), 2, std::nullopt,
         "LZW too large code."},
        // A byte past the end of the file is missing; a count past the end does no harm when the
        // end code comes before it.
        {"FileEndsInsideStrip", Bytes(clear_97_98_99_end.begin(), clear_97_98_99_end.begin() + 3), 3,
         static_cast<std::uint32_t>(clear_97_98_99_end.size()), "LZW too few codes."},
        {"CountPastEndAfterEndCode", clear_97_98_99_end, 3,
         static_cast<std::uint32_t>(clear_97_98_99_end.size() + 2), "LZW too many codes."},
        // The table is full: no room for the entry of a data code.
        {"DataCodeWhileTableIsFull", one_code_after(4096), 3840, std::nullopt, "LZW code table overflow."},
        {"DataCodesLeft", clear_97_98_99_end, 2, std::nullopt, "LZW missing end of codes."},
        {"DataCodesLeftAfterBoundary", one_code_after(1023), 766, std::nullopt, "LZW missing end of codes."},
        {"DataCodeWhenNoByteIsTaken", lzw_codes({{256, 9}, {97, 9}, {257, 9}}), 0, std::nullopt,
         "LZW missing end of codes."},
        {"EndCodeCutOffByEndOfFile", Bytes(clear_97_98_99_end.begin(), clear_97_98_99_end.begin() + 5), 3,
         static_cast<std::uint32_t>(clear_97_98_99_end.size()), "LZW too few codes."},
        {"LastStringLongerThanNeeded", lzw_codes({{256, 9}, {97, 9}, {258, 9}, {257, 9}}), 2, std::nullopt,
         "LZW too many codes."},
        {"ByteAfterEndCode", with_trailing_byte(clear_97_98_99_end), 3, std::nullopt, "LZW too many codes."},
    };
}

INSTANTIATE_TEST_SUITE_P(LzwStrip, LzwRefusal, ::testing::ValuesIn(refusal_cases()), CaseName());

// At 0 bits per sample the reader takes no byte, so each strip must be exactly Clear and end.
TEST(LzwStrip, ZeroBitImageOfClearAndEndStrips) {
    Image image;
    image.width = 5;
    image.height = 3;
    image.rows_per_strip = 1;
    image.bits_per_sample = 0;
    image.samples.assign(15, 0);
    image.compression = 5;
    const Bytes file = build_tiff(image, lzw_compressor());
    ASSERT_EQ(lzw_encode({}), lzw_codes({{256, 9}, {257, 9}}));
    const SampleImage read = decode_image(temp_file("zero.tif", file));
    EXPECT_EQ(read.width, 5u);
    EXPECT_EQ(read.height, 3u);
    EXPECT_EQ(read.bits_per_sample, 0u);
    EXPECT_EQ(read.samples, std::vector<std::uint16_t>(15, 0));
}

// Whole files through the binary: LZW inputs give the same output bytes as the same samples
// stored uncompressed, and those bytes hold the expected differences.
struct ToolCase {
    std::uint32_t bits_per_sample;
    std::uint32_t predictor;
    bool little_endian;
};

void PrintTo(const ToolCase& test, std::ostream* out) {
    *out << test.bits_per_sample << " bits, predictor " << test.predictor
         << (test.little_endian ? ", little-endian" : ", big-endian");
}

class LzwTool : public ::testing::TestWithParam<ToolCase> {};

Image smooth_image(const ToolCase& test, std::uint32_t phase) {
    Image image;
    image.width = 301;
    image.height = 40;
    image.bits_per_sample = test.bits_per_sample;
    image.little_endian = test.little_endian;
    image.rows_per_strip = 7;
    const std::uint32_t mask = (1u << test.bits_per_sample) - 1;
    for (std::uint32_t r = 0; r < image.height; ++r) {
        for (std::uint32_t c = 0; c < image.width; ++c) {
            const std::uint32_t ramp = (r * 40 + c * 3 + phase) * (test.bits_per_sample == 16 ? 97 : 1);
            image.samples.push_back(static_cast<std::uint16_t>((ramp + (r * c) % 5) & mask));
        }
    }
    return image;
}

ToolRun run_on(const Image& first, const Image& second, const Compressor& compress_first,
               const Compressor& compress_second, const std::string& stem) {
    const std::string a = temp_file(stem + ".a.tif", build_tiff(first, compress_first));
    const std::string b = temp_file(stem + ".b.tif", build_tiff(second, compress_second));
    return run_pixdif({a, b, temp_path(stem + ".out.tif"), "1000"}, temp_path(stem));
}

TEST_P(LzwTool, ReadsLzwAsTheStoredSamples) {
    const ToolCase& test = GetParam();
    Image first = smooth_image(test, 0);
    Image second = smooth_image(test, 11);
    const ToolRun plain = run_on(first, second, no_compression, no_compression, "plain");
    ASSERT_EQ(plain.exit_status, 0) << plain.err;

    first.compression = 5;
    first.predictor = test.predictor;
    second.compression = 5;
    second.predictor = test.predictor;
    LzwOptions raised;
    raised.end_width = EndWidth::raised_width;
    expect_silent_success(run_on(first, second, lzw_compressor(), lzw_compressor(raised), "lzw"));
    const std::string output = temp_path("lzw.out.tif");
    EXPECT_EQ(read_file(output), read_file(temp_path("plain.out.tif")));
    EXPECT_TRUE(same_samples(expected_difference(sample_image(first), sample_image(second), 1000),
                             decode_image(output)));
}

INSTANTIATE_TEST_SUITE_P(LzwStrip, LzwTool,
                         ::testing::Values(ToolCase{8, 1, false}, ToolCase{8, 2, true}, ToolCase{16, 1, true},
                                           ToolCase{16, 2, false}, ToolCase{16, 2, true},
                                           ToolCase{12, 2, false}),
                         [](const auto& param_info) {
                             const ToolCase& test = param_info.param;
                             return std::to_string(test.bits_per_sample) + "Bit" +
                                    (test.predictor == 2 ? "Predictor" : "") +
                                    (test.little_endian ? "LittleEndian" : "BigEndian");
                         });

TEST(LzwStrip, ToolRefusesStrayByteAfterEndCode) {
    Image image;
    image.width = 3;
    image.samples = {1, 2, 3};
    image.compression = 5;
    const std::string path = temp_file(
        "a.tif", build_tiff(image, [](const Bytes& data) { return with_trailing_byte(lzw_encode(data)); }));
    expect_one_line(run_pixdif({path, path, temp_path("out.tif"), "0"}, temp_path("run")),
                    path + " : LZW too many codes.\n");
}

}  // namespace
