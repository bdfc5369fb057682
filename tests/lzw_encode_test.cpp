// The LZW strip encoder, written by hand, against the tool's own decoder (its byte path and its
// bulk path) and libtiff's: strips that end where the codes widen and where the table fills,
// runs long enough to fill the table with long strings, and noise, which takes the most room.
// Where the codes widen and the table is cleared is what every reader follows, so on strips of
// literals there libtiff's own encoder must write the very same bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/core_faults.hpp"
#include "support/libtiff_tools.hpp"
#include "support/random.hpp"
#include "support/samples.hpp"
#include "support/temp_files.hpp"
#include "support/tiff_builder.hpp"
#include "support/tiff_parse.hpp"
#include "tiff_read/strip_decoder.hpp"
#include "tiff_write/strip_encoder.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

Bytes encode(const Bytes& raw) {
    const pixdif::StripEncoder& encoder = pixdif::lzw_strip_encoder;
    void* const state = encoder.make();
    Bytes out(encoder.bound(raw.size()));
    out.resize(encoder.encode(state, raw.data(), raw.size(), out.data()));
    encoder.release(state);
    return out;
}

// The strip in a file of its own, decoded as a reader takes it: byte by byte, or whole rows at
// once; then its end, which must be the end code with no byte after it. A refusal fails the test
// with its line.
Bytes decode(const Bytes& strip, std::size_t count, bool whole) {
    const std::string path = temp_file("strip", strip);
    pixdif::input_state->path = path.c_str();
    EXPECT_TRUE(pixdif::open_input(path.c_str()));
    Bytes out(count);
    try {
        pixdif::StripState& state = pixdif::input_state->strip;
        pixdif::StripPlace place;
        place.byte_count = strip.size();
        pixdif::lzw_begin_strip(state, place);
        if (whole) {
            pixdif::lzw_take_bytes(state, out.data(), count);
        } else {
            for (auto& byte : out)
                byte = static_cast<std::uint8_t>(pixdif::lzw_next_byte(state));
        }
        pixdif::lzw_end_strip(state);
    } catch (const pixdif::Fault& fault) {
        ADD_FAILURE() << (whole ? "whole rows: " : "byte by byte: ") << fault_line(fault);
    }
    pixdif::close_input();
    pixdif::input_state->path = nullptr;  // the path's text goes with this call
    return out;
}

// Bytes whose neighbours are never the same pair twice (the pairs of a de Bruijn sequence of
// order 2), so that no string of the table is ever met again: every byte is a code of its own,
// and count bytes end the strip after exactly count data codes.
Bytes literals(std::size_t count) {
    Bytes sequence;
    for (std::uint32_t a = 0; a < 256; ++a) {
        sequence.push_back(static_cast<std::uint8_t>(a));
        for (std::uint32_t b = a + 1; b < 256; ++b) {
            sequence.push_back(static_cast<std::uint8_t>(a));
            sequence.push_back(static_cast<std::uint8_t>(b));
        }
    }
    sequence.resize(count);
    return sequence;
}

Bytes run(std::size_t count) {
    return Bytes(count, 0x55);
}

Bytes noise(std::size_t count) {
    Bytes bytes(count);
    std::uint32_t seed = 11;
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(next_random(seed) >> 24);
    return bytes;
}

// Runs of every length between stretches of noise, as a dark frame's rows are.
Bytes runs_and_noise(std::size_t count) {
    Bytes bytes;
    std::uint32_t seed = 5;
    while (bytes.size() < count) {
        const std::uint32_t length = next_random(seed) % 3000;
        const auto byte = static_cast<std::uint8_t>(next_random(seed) >> 24);
        bytes.insert(bytes.end(), length, byte);
        for (std::uint32_t k = 0; k < length % 97; ++k)
            bytes.push_back(static_cast<std::uint8_t>(next_random(seed) >> 24));
    }
    bytes.resize(count);
    return bytes;
}

// The bytes are made when the case runs, so that listing the cases costs nothing.
struct EncodeCase {
    const char* name;
    Bytes (*bytes)(std::size_t count);
    std::size_t count;
    bool as_libtiff_writes;  // libtiff's encoder writes these bytes too
};

// Data codes after a Clear define entries from 258 on; codes widen to 10, 11 and 12 bits once the
// next entry passes 511, 1023 and 2047, which the 254th, 766th and 1790th code do, and the table is
// full at the 3836th. A strip ending there has its end code at the raised width, or after a Clear.
const EncodeCase encode_cases[] = {
    {"OneByte", literals, 1, true},
    {"TwoBytes", literals, 2, true},
    {"EndBeforeTenBits", literals, 253, true},
    {"EndRaisesToTenBits", literals, 254, true},
    {"EndAfterTenBits", literals, 255, true},
    {"EndRaisesToElevenBits", literals, 766, true},
    {"EndAfterElevenBits", literals, 767, true},
    {"EndRaisesToTwelveBits", literals, 1790, true},
    {"EndAfterTwelveBits", literals, 1791, true},
    {"EndBeforeTheTableIsFull", literals, 3835, true},
    {"EndFillsTheTable", literals, 3836, true},
    {"EndAfterAClear", literals, 3837, true},
    {"SecondTableFull", literals, 2 * 3836, true},
    {"ManyTables", literals, 65536, true},
    // Strings of 1 to 3837 bytes, the longest a table holds, then a table again.
    {"LongRunFillsTheTable", run, 8000000, false},
    {"RunsAndNoise", runs_and_noise, 1000000, false},
    {"Noise", noise, 300000, false},
};

class LzwEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(LzwEncode, DecodesBackByEveryDecoder) {
    const EncodeCase& test = GetParam();
    const Bytes raw = test.bytes(test.count);
    const Bytes strip = encode(raw);
    EXPECT_LE(strip.size(), pixdif::lzw_bound(raw.size()));
    EXPECT_EQ(decode(strip, raw.size(), false), raw);
    EXPECT_EQ(decode(strip, raw.size(), true), raw);

    // The strip as the one strip of an 8-bit image of one row: libtiff decodes it, and writes the
    // same codes itself.
    const LibtiffTools* tools = libtiff_tools();
    if (tools == nullptr) return;
    Image image;
    image.width = static_cast<std::uint32_t>(raw.size());
    image.samples.assign(raw.begin(), raw.end());
    image.compression = 5;
    const std::string encoded =
        temp_file("encoded.tif", build_tiff(image, [&](const Bytes&) { return strip; }));
    const std::string plain = temp_path("plain.tif");
    const ToolRun copy = run_program(tools->tiffcp, {"-c", "none", encoded, plain}, temp_path("tiffcp"));
    ASSERT_EQ(copy.exit_status, 0) << copy.err;
    EXPECT_EQ(copy.err, "");
    EXPECT_EQ(decode_image(plain).samples, image.samples);
    if (!test.as_libtiff_writes) return;
    const std::string by_libtiff = temp_path("libtiff.tif");
    ASSERT_EQ(run_program(tools->tiffcp, {"-c", "lzw", plain, by_libtiff}, temp_path("lzw")).exit_status, 0);
    const Bytes file = read_file(by_libtiff);
    const ChainDirectory directory = directory_chain(file).at(0);
    ASSERT_EQ(directory.entry(273).values.size(), 1u);
    const auto at = static_cast<std::ptrdiff_t>(directory.entry(273).values[0]);
    const auto size = static_cast<std::ptrdiff_t>(directory.entry(279).values[0]);
    EXPECT_EQ(Bytes(file.begin() + at, file.begin() + at + size), strip);
}

INSTANTIATE_TEST_SUITE_P(LzwEncoder, LzwEncode, ::testing::ValuesIn(encode_cases), CaseName());

}  // namespace
