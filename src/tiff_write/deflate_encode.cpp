// Deflate strips (zlib streams, Compression 8) through libdeflate, which on camera frames encodes
// 2.5 times as fast as zlib at its fastest level, and smaller. Level 1 is the fastest and, on
// 16-bit frames after the predictor, also smaller than levels 2 to 6: the matches of noise are
// short, and the Huffman codes do most of the work.
#include <libdeflate.h>

#include "tiff_write/strip_encoder.hpp"

namespace pixdif {

namespace {

constexpr int deflate_level = 1;

}  // namespace

std::uint64_t deflate_bound(std::uint64_t raw_bytes) {
    // Far below where the library's own sum could wrap.
    if (raw_bytes > (std::uint64_t{1} << 56)) return UINT64_MAX;
    // Null: the bound of every compressor this build of the library can make.
    return libdeflate_zlib_compress_bound(nullptr, static_cast<std::size_t>(raw_bytes));
}

void* deflate_make_encoder() {
    return libdeflate_alloc_compressor(deflate_level);
}

void deflate_release_encoder(void* encoder) {
    libdeflate_free_compressor(static_cast<libdeflate_compressor*>(encoder));
}

std::size_t deflate_encode_strip(void* encoder, const unsigned char* raw, std::size_t count,
                                 unsigned char* out) {
    auto* compressor = static_cast<libdeflate_compressor*>(encoder);
    return libdeflate_zlib_compress(compressor, raw, count, out,
                                    libdeflate_zlib_compress_bound(compressor, count));
}

}  // namespace pixdif
