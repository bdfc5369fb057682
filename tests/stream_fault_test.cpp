// Damaged, short and overlong Deflate and Zstandard strips through the built tool: each refused
// with its one line, as the first input and as the second, the output that was there kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/compression.hpp"
#include "support/run_tool.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace tiff_bytes;

// extra_rows changes the data before compression, giving a well-formed stream that is too long;
// the other three damage the finished stream.
enum class Fault { bad_checksum, short_stream, extra_rows, byte_after_end };

struct StreamFaultCase {
    const char* name;
    std::uint32_t compression;
    std::uint32_t predictor;
    Fault fault;
    const char* message;
};

// Three strips of four rows, each 4 * 33 * 2 = 264 bytes. The factor 977 is odd, so no sample
// value repeats within the image (k = 68 wraps to 900) and no two strips are equal, which
// faulty_file relies on.
Image fault_image(const StreamFaultCase& test) {
    Image image;
    image.width = 33;
    image.height = 12;
    image.bits_per_sample = 16;
    image.compression = test.compression;
    image.predictor = test.predictor;
    image.rows_per_strip = 4;
    for (std::uint32_t k = 0; k < image.width * image.height; ++k)
        image.samples.push_back(static_cast<std::uint16_t>(k * 977));
    return image;
}

// The second strip of the image with the fault; the others as they are.
Bytes faulty_file(const StreamFaultCase& test) {
    const Image image = fault_image(test);
    const Compressor compress = compressor_for(test.compression);
    const Bytes second_strip = pack_rows(image, 4, 4);
    return build_tiff(image, [&](const Bytes& bytes) {
        // The callback is given only a strip's bytes, not its number, so the strip is recognised
        // by its content. If pack_rows and build_tiff packed rows differently, no strip would
        // match and the file would stay intact.
        if (bytes != second_strip) return compress(bytes);
        Bytes rows = bytes;
        // Repeats the strip's first row, 33 samples of 2 bytes, making 330 bytes where 264 are
        // expected.
        if (test.fault == Fault::extra_rows) rows.insert(rows.end(), bytes.begin(), bytes.begin() + 66);
        Bytes strip = compress(rows);
        // A zlib stream ends with its Adler-32, so this flip spoils the check and leaves the
        // compressed rows alone. The Zstandard case needs an encoder that ends the frame with a
        // checksum.
        if (test.fault == Fault::bad_checksum) strip[strip.size() - 1] ^= 0x01;
        if (test.fault == Fault::short_stream) strip.resize(strip.size() / 2);
        // The stream itself is complete and its rows are right; only the strip is one byte longer
        // than the stream.
        if (test.fault == Fault::byte_after_end) strip.push_back(0);
        return strip;
    });
}

class StreamFault : public ::testing::TestWithParam<StreamFaultCase> {};

TEST_P(StreamFault, IsRefusedWithItsLine) {
    const StreamFaultCase& test = GetParam();
    const std::string bad = temp_file("bad.tif", faulty_file(test));
    // Same image, compression and predictor as the bad file, so the second strip is the only thing
    // that can cause the refusal.
    const std::string good =
        temp_file("good.tif", build_tiff(fault_image(test), compressor_for(test.compression)));
    expect_refused_either_way(bad, good, test.message);
}

// Each fault runs once for Deflate and once for Zstandard, and both predictors (1 none, 2
// horizontal differencing) occur. 8 and 32946 are the two TIFF numbers for Deflate. Surplus rows
// and a surplus byte share one message.
const StreamFaultCase stream_fault_cases[] = {
    {"DeflateBadChecksum", 8, 1, Fault::bad_checksum, "Deflate data error."},
    {"DeflateShortStream", 8, 2, Fault::short_stream, "Deflate too few codes."},
    {"DeflateExtraRows", 32946, 1, Fault::extra_rows, "Deflate too many codes."},
    {"DeflateByteAfterEnd", 8, 2, Fault::byte_after_end, "Deflate too many codes."},
    {"ZstdBadChecksum", 50000, 1, Fault::bad_checksum, "ZSTD data error."},
    {"ZstdShortStream", 50000, 2, Fault::short_stream, "ZSTD too few codes."},
    {"ZstdExtraRows", 50000, 1, Fault::extra_rows, "ZSTD too many codes."},
    {"ZstdByteAfterEnd", 50000, 2, Fault::byte_after_end, "ZSTD too many codes."},
};

INSTANTIATE_TEST_SUITE_P(Streams, StreamFault, ::testing::ValuesIn(stream_fault_cases), CaseName());

}  // namespace
