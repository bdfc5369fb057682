// Deflate (zlib streams) and Zstandard encoders for the files the tests build, through the same
// libraries the reader decodes with. Free of gtest.
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <stdexcept>

#include "tiff_builder.hpp"

namespace tiff_bytes {

inline Bytes deflate_encode(const Bytes& bytes, int level = Z_DEFAULT_COMPRESSION) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), level) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(size);
    return out;
}

// A frame with its content size and a checksum, as libtiff writes them.
inline Bytes zstd_encode(const Bytes& bytes, int level = 3) {
    Bytes out(ZSTD_compressBound(bytes.size()));
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    const std::size_t size = ZSTD_compress2(context, out.data(), out.size(), bytes.data(), bytes.size());
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(size)) throw std::runtime_error("ZSTD_compress2 failed");
    out.resize(size);
    return out;
}

inline Bytes deflate_compressor(const Bytes& bytes) {
    return deflate_encode(bytes);
}
inline Bytes zstd_compressor(const Bytes& bytes) {
    return zstd_encode(bytes);
}

}  // namespace tiff_bytes
