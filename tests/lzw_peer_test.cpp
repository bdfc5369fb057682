// LZW files from an independent writer: uncompressed images made here are converted by
// libtiff's tiffcp, with and without horizontal differencing and in several strip sizes, and
// must read back sample for sample. Large images, so that some strips end just as the code
// width grows; the test counts those strips and which width their end code has.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/lzw_codes.hpp"
#include "support/run_tool.hpp"
#include "support/tiff_bytes.hpp"
#include "tiff_read/tiff_read.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

std::optional<std::string> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string directories = path == nullptr ? "/usr/bin:/bin" : path;
    std::size_t start = 0;
    while (start <= directories.size()) {
        std::size_t end = directories.find(':', start);
        if (end == std::string::npos) end = directories.size();
        const std::string candidate = directories.substr(start, end - start) + "/" + name;
        struct stat status {};
        if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            (status.st_mode & 0111) != 0) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// CI installs tiffcp, so there its absence is a failure; elsewhere the test is skipped.
#define REQUIRE_TIFFCP(tiffcp)                                                               \
    const std::optional<std::string> tiffcp = find_on_path("tiffcp");                        \
    if (!tiffcp) {                                                                           \
        const char* ci = std::getenv("CI");                                                  \
        if (ci != nullptr && std::string(ci) == "true") FAIL() << "tiffcp is not installed"; \
        GTEST_SKIP() << "tiffcp is not installed (Debian: libtiff-tools)";                   \
    }

struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bits_per_sample = 8;
    std::vector<std::uint16_t> samples;
};

// Smooth waves with a little noise that grows from row to row, so that rows compress to
// many different numbers of codes.
Picture smooth_picture(std::uint32_t width, std::uint32_t height, std::uint32_t bits_per_sample) {
    Picture picture{width, height, bits_per_sample, {}};
    picture.samples.reserve(std::size_t{width} * height);
    // Values stay within 0 and 4 * scale + 9, inside the depth.
    const double scale = bits_per_sample == 16 ? 16000.0 : 60.0;
    std::uint32_t seed = 7;
    for (std::uint32_t r = 0; r < height; ++r) {
        const double noise = 8.0 * r / height + 1.0;
        for (std::uint32_t c = 0; c < width; ++c) {
            seed = seed * 1103515245u + 12345u;
            const double wave = std::sin(r / 97.0) * std::cos(c / 131.0) + std::sin((r + 2 * c) / 411.0);
            const double value = scale * (2.0 + wave) + std::floor((seed >> 16) / 65536.0 * noise);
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
Picture distinct_pair_picture(std::uint32_t row_bytes, std::uint32_t height, std::uint32_t bits_per_sample,
                              bool predictor, bool little_endian) {
    const std::uint32_t width = row_bytes / (bits_per_sample / 8);
    Picture picture{width, height, bits_per_sample, {}};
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
Bytes uncompressed_tiff(const Picture& picture) {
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
    const bool little = file.at(0) == 'I';
    auto u16 = [&](std::size_t at) {
        return little ? std::uint32_t{file.at(at)} | std::uint32_t{file.at(at + 1)} << 8
                      : std::uint32_t{file.at(at)} << 8 | std::uint32_t{file.at(at + 1)};
    };
    auto u32 = [&](std::size_t at) {
        return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    StripLayout layout;
    const std::uint32_t directory = u32(4);
    for (std::uint32_t k = 0; k < u16(directory); ++k) {
        const std::size_t entry = directory + 2 + 12 * std::size_t{k};
        const std::uint32_t tag = u16(entry);
        const std::uint32_t type = u16(entry + 2);
        const std::uint32_t count = u32(entry + 4);
        const std::uint32_t size = type == type_short ? 2 : 4;
        const std::size_t values = count * size <= 4 ? entry + 8 : u32(entry + 8);
        std::vector<std::uint32_t> numbers;
        for (std::uint32_t n = 0; n < count; ++n)
            numbers.push_back(size == 2 ? u16(values + 2 * n) : u32(values + 4 * n));
        if (tag == 273) layout.offsets = numbers;
        if (tag == 278) layout.rows_per_strip = numbers.at(0);
        if (tag == 279) layout.byte_counts = numbers;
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
    REQUIRE_TIFFCP(tiffcp);
    const PeerCase& test = GetParam();
    const Picture picture = test.boundary == 0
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
    const ToolRun conversion = run_program(*tiffcp, arguments, temp_path("tiffcp"));
    ASSERT_EQ(conversion.exit_status, 0) << conversion.err;

    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bits = 0;
    pixdif::Raster raster;
    pixdif::read_tiff_image(lzw.c_str(), &width, &height, &bits, &raster, nullptr);
    ASSERT_EQ(width, static_cast<std::int32_t>(picture.width));
    ASSERT_EQ(height, static_cast<std::int32_t>(picture.height));
    ASSERT_EQ(bits, static_cast<std::int32_t>(test.bits_per_sample));
    for (std::size_t r = 0; r < picture.height; ++r) {
        for (std::size_t c = 0; c < picture.width; ++c) {
            ASSERT_EQ(raster.rows[r][c], picture.samples[r * picture.width + c])
                << "row " << r << " column " << c;
        }
        std::free(raster.rows[r]);
    }
    std::free(raster.rows);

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
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
