// LZW files from an independent writer: uncompressed images made here are converted by
// libtiff's tiffcp, with and without horizontal differencing and in several strip sizes, and
// must read back sample for sample. Large images, so that some strips end just as the code
// width grows; the test counts those strips and which width their end code has.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/libtiff_tools.hpp"
#include "support/lzw_codes.hpp"
#include "support/random.hpp"
#include "support/run_program.hpp"
#include "support/samples.hpp"
#include "support/temp_files.hpp"
#include "support/tiff_parse.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

// Smooth waves with a little noise that grows from row to row, so that rows compress to
// many different numbers of codes.
SampleImage smooth_picture(std::uint32_t width, std::uint32_t height, std::uint32_t bits_per_sample) {
    SampleImage picture{width, height, bits_per_sample, {}, std::nullopt};
    picture.samples.reserve(std::size_t{width} * height);
    // Values stay within 0 and 4 * scale + 9, inside the depth.
    const double scale = bits_per_sample == 16 ? 16000.0 : 60.0;
    std::uint32_t seed = 7;
    for (std::uint32_t r = 0; r < height; ++r) {
        const double noise = 8.0 * r / height + 1.0;
        for (std::uint32_t c = 0; c < width; ++c) {
            const std::uint32_t random = next_random(seed) >> 16;
            const double wave = std::sin(r / 97.0) * std::cos(c / 131.0) + std::sin((r + 2 * c) / 411.0);
            const double value = scale * (2.0 + wave) + std::floor(random / 65536.0 * noise);
            picture.samples.push_back(static_cast<std::uint16_t>(value));
        }
    }
    return picture;
}

// A byte sequence in which no two adjacent bytes occur twice as a pair: 0, 0 1, 0 2, ...,
// 0 255, 1, 1 2, ..., 255, every pair once.
Bytes distinct_pairs() {
    Bytes out;
    for (std::uint32_t a = 0; a < 256; ++a) {
        out.push_back(static_cast<std::uint8_t>(a));
        for (std::uint32_t b = a + 1; b < 256; ++b) {
            out.push_back(static_cast<std::uint8_t>(a));
            out.push_back(static_cast<std::uint8_t>(b));
        }
    }
    return out;
}

// Rows whose stored bytes (after differencing, in the file's byte order) repeat no pair, so an
// LZW writer finds no string to reuse and writes one literal code per byte: a strip of
// row_bytes bytes then ends with the reader's next table code at 257 + row_bytes. Each row is
// another stretch of the sequence.
SampleImage distinct_pair_picture(std::uint32_t row_bytes, std::uint32_t height,
                                  std::uint32_t bits_per_sample, bool predictor, bool little_endian) {
    const std::uint32_t width = row_bytes / (bits_per_sample / 8);
    SampleImage picture{width, height, bits_per_sample, {}, std::nullopt};
    const Bytes pairs = distinct_pairs();
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::size_t start = std::size_t{r} * 997 % (pairs.size() - row_bytes);
        std::uint32_t previous = 0;
        for (std::uint32_t c = 0; c < width; ++c) {
            std::uint32_t stored = pairs[start + c * bits_per_sample / 8];
            if (bits_per_sample == 16) {
                const std::uint32_t second = pairs[start + 2 * c + 1];
                stored = little_endian ? stored | second << 8 : stored << 8 | second;
            }
            const std::uint32_t mask = (1u << bits_per_sample) - 1;
            const std::uint32_t sample = predictor && c > 0 ? (previous + stored) & mask : stored;
            picture.samples.push_back(static_cast<std::uint16_t>(sample));
            previous = sample;
        }
    }
    return picture;
}

// One uncompressed big-endian strip.
Bytes uncompressed_tiff(const SampleImage& picture) {
    Bytes pixels;
    pixels.reserve(picture.samples.size() * 2);
    for (const std::uint16_t sample : picture.samples) {
        if (picture.bits_per_sample == 16) pixels.push_back(static_cast<std::uint8_t>(sample >> 8));
        pixels.push_back(static_cast<std::uint8_t>(sample));
    }
    TiffWriter writer(false);
    const std::uint32_t offset = writer.add_data(pixels);
    writer.add_entry(longs(256, {picture.width}));
    writer.add_entry(longs(257, {picture.height}));
    writer.add_entry(shorts(258, {picture.bits_per_sample}));
    writer.add_entry(shorts(259, {1}));
    writer.add_entry(shorts(262, {1}));
    writer.add_entry(longs(273, {offset}));
    writer.add_entry(shorts(277, {1}));
    writer.add_entry(longs(278, {picture.height}));
    writer.add_entry(longs(279, {static_cast<std::uint32_t>(pixels.size())}));
    return writer.finish();
}

// The strips of a file's first IFD, as the test needs them to look at each strip's codes.
struct StripLayout {
    std::uint32_t rows_per_strip = 0;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> byte_counts;
};

StripLayout strip_layout(const Bytes& file) {
    StripLayout layout;
    for (const EntryView& entry : directory_entries(file)) {
        if (entry.tag == 273) layout.offsets = entry_values(file, entry);
        if (entry.tag == 278) layout.rows_per_strip = entry_values(file, entry).at(0);
        if (entry.tag == 279) layout.byte_counts = entry_values(file, entry);
    }
    return layout;
}

enum class StripEnd { inside_width, boundary_old_width, boundary_raised_width };

// Follows a strip's codes, counting only string lengths, until decoded_size bytes are done;
// then tells whether the last data code raised the width, and at which width the code after
// it stands.
StripEnd strip_end(const Bytes& file, std::uint32_t offset, std::uint32_t byte_count,
                   std::size_t decoded_size) {
    std::uint64_t bit = std::uint64_t{offset} * 8;
    auto byte_at = [&](std::uint64_t at) { return at < file.size() ? std::uint32_t{file[at]} : 0u; };
    auto read = [&](int width) {
        const std::uint64_t at = bit / 8;
        const std::uint32_t window = byte_at(at) << 16 | byte_at(at + 1) << 8 | byte_at(at + 2);
        const auto shift = static_cast<std::uint32_t>(24 - static_cast<int>(bit % 8) - width);
        bit += static_cast<std::uint64_t>(width);
        return (window >> shift) & ((1u << width) - 1);
    };
    std::vector<std::uint32_t> length(4096, 1);
    int width = 9;
    std::uint32_t next_code = 258;
    bool fresh = true;
    bool widened = false;
    std::uint32_t previous = 0;
    std::size_t decoded = 0;
    while (decoded < decoded_size && bit < (std::uint64_t{offset} + byte_count) * 8) {
        const std::uint32_t code = read(width);
        if (code == lzw_clear) {
            width = 9;
            next_code = 258;
            fresh = true;
            continue;
        }
        const std::uint32_t code_length = code < next_code ? length[code] : length[previous] + 1;
        widened = false;
        if (!fresh) {
            length[next_code++] = length[previous] + 1;
            if (next_code == (1u << width) - 1 && width < 12) {
                ++width;
                widened = true;
            }
        }
        fresh = false;
        previous = code;
        decoded += code_length;
    }
    if (!widened) return StripEnd::inside_width;
    const std::uint32_t at_old_width = read(width - 1);
    return at_old_width == lzw_end || at_old_width == lzw_clear ? StripEnd::boundary_old_width
                                                                : StripEnd::boundary_raised_width;
}

struct PeerCase {
    const char* name;
    std::uint32_t bits_per_sample;
    bool predictor;
    bool little_endian;            // the byte order tiffcp writes
    std::uint32_t rows_per_strip;  // 0: tiffcp's default
    // 0: a smooth 2048 x 2048 picture; otherwise rows of distinct pairs that end every
    // one-row strip just as the reader's next table code reaches this value.
    std::uint32_t boundary = 0;
};

class LzwPeer : public ::testing::TestWithParam<PeerCase> {};

TEST_P(LzwPeer, ReadsTiffcpOutputExactly) {
    const LibtiffTools* tools = libtiff_tools();
    if (tools == nullptr) return;
    const PeerCase& test = GetParam();
    const SampleImage picture = test.boundary == 0
                                    ? smooth_picture(2048, 2048, test.bits_per_sample)
                                    : distinct_pair_picture(test.boundary - 257, 64, test.bits_per_sample,
                                                            test.predictor, test.little_endian);
    const std::string plain = temp_file("plain.tif", uncompressed_tiff(picture));
    const std::string lzw = temp_path("lzw.tif");
    std::vector<std::string> arguments = {"-c", test.predictor ? "lzw:2" : "lzw",
                                          test.little_endian ? "-L" : "-B"};
    if (test.rows_per_strip != 0) {
        arguments.push_back("-r");
        arguments.push_back(std::to_string(test.rows_per_strip));
    }
    arguments.push_back(plain);
    arguments.push_back(lzw);
    const ToolRun conversion = run_program(tools->tiffcp, arguments, temp_path("tiffcp"));
    ASSERT_EQ(conversion.exit_status, 0) << conversion.err;

    ASSERT_TRUE(same_samples(picture, decode_image(lzw)));

    const Bytes file = read_file(lzw);
    const StripLayout layout = strip_layout(file);
    ASSERT_EQ(layout.offsets.size(), layout.byte_counts.size());
    const std::size_t row_bytes = std::size_t{picture.width} * (test.bits_per_sample / 8);
    std::size_t old_width = 0;
    std::size_t raised_width = 0;
    for (std::size_t s = 0; s < layout.offsets.size(); ++s) {
        const std::size_t rows =
            std::min<std::size_t>(layout.rows_per_strip, picture.height - s * layout.rows_per_strip);
        const StripEnd end = strip_end(file, layout.offsets[s], layout.byte_counts[s], rows * row_bytes);
        old_width += end == StripEnd::boundary_old_width ? 1 : 0;
        raised_width += end == StripEnd::boundary_raised_width ? 1 : 0;
    }
    RecordProperty("strips", static_cast<int>(layout.offsets.size()));
    RecordProperty("end_code_at_old_width", static_cast<int>(old_width));
    RecordProperty("end_code_at_raised_width", static_cast<int>(raised_width));
    std::printf("%zu strips, %zu end at a width boundary at the old width, %zu at the raised width\n",
                layout.offsets.size(), old_width, raised_width);
    if (test.boundary != 0) {
        EXPECT_EQ(old_width + raised_width, layout.offsets.size());
    }
    std::remove(plain.c_str());
    std::remove(lzw.c_str());
}

INSTANTIATE_TEST_SUITE_P(LzwStrip, LzwPeer,
                         ::testing::ValuesIn(std::vector<PeerCase>{
                             {"Smooth16BitPredictorOneRowStrips", 16, true, true, 1},
                             {"Smooth16BitTallStrips", 16, false, false, 16},
                             {"Smooth16BitPredictorDefaultStrips", 16, true, false, 0},
                             {"Smooth8BitOneRowStrips", 8, false, false, 1},
                             {"Smooth8BitPredictor", 8, true, true, 3},
                             {"EndAt511", 8, false, false, 1, 511},
                             {"EndAt1023Predictor", 8, true, true, 1, 1023},
                             {"EndAt1023With16Bit", 16, false, true, 1, 1023},
                             {"EndAt2047With16BitPredictor", 16, true, false, 1, 2047},
                             {"EndAt2047With16BitPredictorLittleEndian", 16, true, true, 1, 2047},
                         }),
                         CaseName());

}  // namespace
