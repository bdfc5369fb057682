// The encoder of each compression the reader knows, as build_tiff takes it. Free of gtest.
#pragma once

#include <cstdint>

#include "deflate_encode.hpp"
#include "lzw_codes.hpp"
#include "packbits_encode.hpp"
#include "tiff_builder.hpp"

namespace tiff_bytes {

// LZW for 5, PackBits for 32773, Deflate for 8 and 32946, Zstandard for 50000, the bytes as they
// are for anything else.
inline Compressor compressor_for(std::uint32_t compression) {
    if (compression == 5) return lzw_compressor();
    if (compression == 32773) return packbits();
    if (compression == 8 || compression == 32946) return deflate_compressor;
    if (compression == 50000) return zstd_compressor;
    return no_compression;
}

}  // namespace tiff_bytes
