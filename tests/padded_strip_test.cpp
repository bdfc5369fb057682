// A Deflate or Zstandard last strip that holds fewer rows than RowsPerStrip but a stream of a
// whole strip's rows, as some writers pad it, through the built tool: read with the rows the image
// has, at both depths, with and without the predictor, as libtiff reads it. The streams beside it
// keep their lines: a surplus in a strip before the last, a last stream of more rows than
// RowsPerStrip or of fewer but more than the strip needs, and a padded stream that is damaged, cut
// or followed by a byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/case_names.hpp"
#include "support/compression.hpp"
#include "support/libtiff_tools.hpp"
#include "support/numpy_peer.hpp"
#include "support/run_tool.hpp"
#include "support/samples.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

// 20 rows in strips of 16: the last strip holds 4, the padding of a whole strip 12 more.
constexpr std::uint32_t image_rows = 20;
constexpr std::uint32_t strip_rows = 16;
constexpr std::uint32_t whole_strips_rows = 32;

enum class Stream { padded, first_strip_over, last_over_strip, last_between, bad_checksum, cut, byte_after };

struct PaddedCase {
    const char* name;
    std::uint32_t compression;
    std::uint32_t bits;
    std::uint32_t predictor;
    Stream stream;
    const char* message;  // empty: read
};

// Rows past the image's 20 give the padding its samples.
Image rows_of(const PaddedCase& test, std::uint32_t height) {
    Image image;
    image.width = 7;
    image.height = height;
    image.bits_per_sample = test.bits;
    image.compression = test.compression;
    image.predictor = test.predictor;
    image.rows_per_strip = strip_rows;
    const std::uint32_t mask = test.bits == 16 ? 0xffffu : 0xffu;
    for (std::uint32_t k = 0; k < image.width * height; ++k)
        image.samples.push_back(static_cast<std::uint16_t>((k * 40503u + (k >> 3) * 977u) & mask));
    return image;
}

Bytes file_of(const PaddedCase& test) {
    const Image image = rows_of(test, image_rows);
    const Image whole = rows_of(test, whole_strips_rows + 1);
    const Compressor compress = compressor_for(test.compression);
    std::uint32_t strip_index = 0;
    return build_tiff(image, [&](const Bytes& rows) {
        if (strip_index++ == 0) {
            return test.stream == Stream::first_strip_over ? compress(pack_rows(whole, 0, strip_rows + 1))
                                                           : compress(rows);
        }
        const std::uint32_t stream_rows = test.stream == Stream::last_over_strip    ? strip_rows + 1
                                          : test.stream == Stream::last_between     ? strip_rows - 6
                                          : test.stream == Stream::first_strip_over ? image_rows - strip_rows
                                                                                    : strip_rows;
        Bytes strip = compress(pack_rows(whole, strip_rows, stream_rows));
        if (test.stream == Stream::bad_checksum) strip.back() ^= 0x01;
        if (test.stream == Stream::cut) strip.resize(strip.size() - 3);
        if (test.stream == Stream::byte_after) strip.push_back(0);
        return strip;
    });
}

// The samples a peer reads out of the file: tifffile, through zlib, for Deflate; libtiff for
// Zstandard, which Debian's tifffile does not decode. Debian 12's libtiff decodes a Deflate strip
// with libdeflate and, where the stream holds more than the strip, keeps whatever that left in its
// buffer, which for some of these files is not the rows.
::testing::AssertionResult peer_samples(const PaddedCase& test, const std::string& path, SampleImage& image) {
    const std::string stem = temp_path("peer");
    if (test.compression == 50000) {
        const LibtiffTools* tools = libtiff_tools();
        return tools == nullptr ? ::testing::AssertionSuccess() : libtiff_samples(*tools, path, stem, image);
    }
    if (!numpy_peer_ready(stem)) return ::testing::AssertionSuccess();
    const std::string copy = stem + ".tif";
    const ToolRun run = run_program(
        numpy_python(),
        {"-c", "import sys, tifffile as tf; tf.imwrite(sys.argv[2], tf.imread(sys.argv[1]))", path, copy},
        stem);
    if (run.exit_status != 0)
        return ::testing::AssertionFailure() << "tifffile on " << path << ": " << run.err;
    image = decode_image(copy);
    return ::testing::AssertionSuccess();
}

class PaddedLastStrip : public ::testing::TestWithParam<PaddedCase> {};

TEST_P(PaddedLastStrip, IsReadOrRefusedWithItsLine) {
    const PaddedCase& test = GetParam();
    const Image image = rows_of(test, image_rows);
    const std::string file = temp_file("padded.tif", file_of(test));
    if (*test.message != '\0') {
        const std::string good = temp_file("good.tif", build_tiff(image, compressor_for(test.compression)));
        expect_refused_either_way(file, good, test.message);
        return;
    }
    // A peer reads the image's rows out of the padded strip too.
    SampleImage by_peer = sample_image(image);
    ASSERT_TRUE(peer_samples(test, file, by_peer));
    EXPECT_TRUE(same_samples(sample_image(image), by_peer));
    Image zeros = image;
    zeros.compression = 1;
    zeros.predictor = 1;
    zeros.samples.assign(zeros.samples.size(), 0);
    const std::string zero = temp_file("zero.tif", build_tiff(zeros));
    const std::string out = temp_path("out.tif");
    for (const bool padded_first : {true, false}) {
        SCOPED_TRACE(padded_first ? "as the first input" : "as the second input");
        const ToolRun run =
            run_pixdif({padded_first ? file : zero, padded_first ? zero : file, out, "3"}, temp_path("run"));
        expect_silent_success(run);
        if (run.exit_status != 0) continue;
        const SampleImage first = sample_image(padded_first ? image : zeros);
        const SampleImage second = sample_image(padded_first ? zeros : image);
        EXPECT_TRUE(same_samples(expected_difference(first, second, 3), decode_image(out)));
    }
}

const PaddedCase padded_cases[] = {
    {"Deflate8", 8, 8, 1, Stream::padded, ""},
    {"Deflate8Predictor", 8, 8, 2, Stream::padded, ""},
    {"Deflate16", 8, 16, 1, Stream::padded, ""},
    {"Deflate16Predictor", 32946, 16, 2, Stream::padded, ""},
    {"Zstd8", 50000, 8, 1, Stream::padded, ""},
    {"Zstd8Predictor", 50000, 8, 2, Stream::padded, ""},
    {"Zstd16", 50000, 16, 1, Stream::padded, ""},
    {"Zstd16Predictor", 50000, 16, 2, Stream::padded, ""},
    {"DeflateFirstStripOver", 8, 16, 2, Stream::first_strip_over, "Deflate too many codes."},
    {"DeflateLastOverStrip", 8, 8, 1, Stream::last_over_strip, "Deflate too many codes."},
    {"DeflateLastBetween", 8, 16, 1, Stream::last_between, "Deflate too many codes."},
    {"DeflatePaddingBadChecksum", 8, 8, 2, Stream::bad_checksum, "Deflate data error."},
    {"DeflatePaddingCut", 8, 16, 2, Stream::cut, "Deflate too few codes."},
    {"DeflateByteAfterPadding", 8, 8, 1, Stream::byte_after, "Deflate too many codes."},
    {"ZstdFirstStripOver", 50000, 8, 1, Stream::first_strip_over, "ZSTD too many codes."},
    {"ZstdLastOverStrip", 50000, 16, 2, Stream::last_over_strip, "ZSTD too many codes."},
    {"ZstdLastBetween", 50000, 8, 2, Stream::last_between, "ZSTD too many codes."},
    {"ZstdPaddingBadChecksum", 50000, 16, 1, Stream::bad_checksum, "ZSTD data error."},
    {"ZstdPaddingCut", 50000, 8, 1, Stream::cut, "ZSTD too few codes."},
    {"ZstdByteAfterPadding", 50000, 16, 2, Stream::byte_after, "ZSTD too many codes."},
};

INSTANTIATE_TEST_SUITE_P(Streams, PaddedLastStrip, ::testing::ValuesIn(padded_cases), CaseName());

}  // namespace

namespace {

// A single strip whose RowsPerStrip claims far more rows than the image has, its stream padded to
// them: a padding of more than 64 MiB is none a writer makes, and is refused at its first byte
// rather than decoded whole (which for a few stored bytes could mean gigabytes).
TEST(PaddedLastStrip, PaddingPastAnyWritersStripIsRefused) {
    Image image;
    image.width = 7;
    image.height = 2;
    image.bits_per_sample = 8;
    image.compression = 50000;
    image.samples.assign(14, 5);
    const Compressor compress = compressor_for(image.compression);
    // The most rows of 7 bytes that fit in 64 MiB, and one more.
    const std::uint64_t rows_within = (std::uint64_t{64} << 20) / 7;
    for (const std::uint64_t padding_rows : {rows_within, rows_within + 1}) {
        SCOPED_TRACE(padding_rows);
        image.rows_per_strip = static_cast<std::uint32_t>(2 + padding_rows);
        Bytes rows(static_cast<std::size_t>(14 + padding_rows * 7), 0);
        std::fill(rows.begin(), rows.begin() + 14, 5);
        const Bytes stream = compress(rows);
        const std::string file =
            temp_file("claims.tif", build_tiff(image, [&](const Bytes&) { return stream; }));
        const std::string good = temp_file("good.tif", build_tiff(image, compress));
        if (padding_rows * 7 <= (std::uint64_t{64} << 20)) {
            expect_silent_success(run_pixdif({file, good, temp_path("out.tif"), "0"}, temp_path("run")));
        } else {
            expect_refused_either_way(file, good, "ZSTD too many codes.");
        }
    }
}

}  // namespace
