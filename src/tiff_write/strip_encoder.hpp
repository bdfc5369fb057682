// The strip encoders of a compressed result behind one small table of operations, chosen once per
// output: LZW by hand (lzw_encode.cpp), Deflate through libdeflate (deflate_encode.cpp), Zstandard
// through libzstd (zstd_encode.cpp). Each strip is encoded whole and alone, so that strips can be
// encoded on several threads at once and come out the same whatever their number.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tiff_format/tiff_format.hpp"

namespace pixdif {

struct StripEncoder {
    std::uint16_t compression;  // the value of the pages' Compression entry
    // The most bytes a strip of raw_bytes can take once encoded, for the room of its encoding and
    // for the plan of the file's form; UINT64_MAX where 64 bits do not hold it.
    std::uint64_t (*bound)(std::uint64_t raw_bytes);
    // One thread's encoder, or null when its memory cannot be had; released by release.
    void* (*make)();
    void (*release)(void* encoder);
    // The count bytes at raw encoded into out, which has bound(count) bytes of room: the encoded
    // size, or 0 when the library fails (its memory, the only thing it can lack).
    std::size_t (*encode)(void* encoder, const unsigned char* raw, std::size_t count, unsigned char* out);
};

std::uint64_t lzw_bound(std::uint64_t raw_bytes);
void* lzw_make_encoder();
void lzw_release_encoder(void* encoder);
std::size_t lzw_encode_strip(void* encoder, const unsigned char* raw, std::size_t count, unsigned char* out);

std::uint64_t deflate_bound(std::uint64_t raw_bytes);
void* deflate_make_encoder();
void deflate_release_encoder(void* encoder);
std::size_t deflate_encode_strip(void* encoder, const unsigned char* raw, std::size_t count,
                                 unsigned char* out);

std::uint64_t zstd_bound(std::uint64_t raw_bytes);
void* zstd_make_encoder();
void zstd_release_encoder(void* encoder);
std::size_t zstd_encode_strip(void* encoder, const unsigned char* raw, std::size_t count, unsigned char* out);

inline constexpr StripEncoder lzw_strip_encoder{compression_lzw, lzw_bound, lzw_make_encoder,
                                                lzw_release_encoder, lzw_encode_strip};
inline constexpr StripEncoder deflate_strip_encoder{compression_deflate, deflate_bound, deflate_make_encoder,
                                                    deflate_release_encoder, deflate_encode_strip};
inline constexpr StripEncoder zstd_strip_encoder{compression_zstd, zstd_bound, zstd_make_encoder,
                                                 zstd_release_encoder, zstd_encode_strip};

}  // namespace pixdif
