// The byte seams every reading function goes through (on the functions of tiff_read/input.hpp),
// and the strip decoders behind one small table of operations.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "tiff_format/tiff_format.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/input_state.hpp"

namespace pixdif {

// 0 to 255, or -1 at or past the end of the file. The header, directory and tag readers fold
// the -1 into their results; the strip decoders refuse it, since a strip byte the file does not
// hold is missing.
inline int read_byte() {
    InputStream& stream = input_state->stream;
    if (stream.next < stream.end) return *stream.next++;
    return refill_and_read_byte();
}

// The stored bytes of the current strip held in the buffer from stream.next on, at most
// bytes_left; refills first when fewer than wanted (at most the buffer's size) are held and the
// strip has more.
inline std::size_t strip_bytes_held(std::size_t wanted) {
    const InputStream& stream = input_state->stream;
    const std::size_t budget = input_state->bytes_left;
    auto held = static_cast<std::size_t>(stream.end - stream.next);
    if (held < wanted && held < budget) {
        ensure_buffered(std::min(wanted, budget));
        held = static_cast<std::size_t>(stream.end - stream.next);
    }
    return std::min(held, budget);
}

// Room for the decoded bytes that a Deflate or Zstandard strip's end takes the rest of its stream
// into, a part at a time, and drops: a padded strip's rows cost this much, however many they are.
inline constexpr std::size_t stream_rest_room = std::size_t{1} << 14;

// After a Deflate or Zstandard strip's rows: the rest of its stream, decoded by step into room
// (one call of the library into room bytes at out, giving the bytes written; its faults are its
// own) until ended. True when the rest is nothing or exactly strip_padding bytes; false as soon as
// it is seen to be anything else, so that a strip with a byte too many stops at that byte.
inline bool stream_rest_is_padding(std::size_t (*step)(unsigned char* out, std::size_t room),
                                   const bool& ended) {
    const std::uint64_t padding = input_state->image.strip_padding;
    std::array<unsigned char, stream_rest_room> room;
    std::uint64_t rest = 0;
    while (!ended) {
        // One byte past the padding is enough to see a stream longer still.
        const std::uint64_t wanted = std::min<std::uint64_t>(padding - rest, stream_rest_room - 1) + 1;
        rest += step(room.data(), static_cast<std::size_t>(wanted));
        if (rest > padding) return false;
    }
    return rest == 0 || rest == padding;
}

struct StripDecoder {
    void (*begin_strip)(std::uint64_t file_offset, std::uint64_t byte_count);
    int (*next_byte)();  // 0..255; a byte the strip cannot give ends the run with its message
    void (*end_strip)();
    // The bulk form of count calls of next_byte, for whole rows: the same bytes, the same state
    // after them and the same messages, in the same order.
    void (*take_bytes)(unsigned char* destination, std::size_t count);
};

void raw_begin_strip(std::uint64_t file_offset, std::uint64_t byte_count);
int raw_next_byte();
void raw_end_strip();
void raw_take_bytes(unsigned char* destination, std::size_t count);

void lzw_begin_strip(std::uint64_t file_offset, std::uint64_t byte_count);
int lzw_next_byte();
void lzw_end_strip();
void lzw_take_bytes(unsigned char* destination, std::size_t count);

void packbits_begin_strip(std::uint64_t file_offset, std::uint64_t byte_count);
int packbits_next_byte();
void packbits_end_strip();
void packbits_take_bytes(unsigned char* destination, std::size_t count);

void deflate_begin_strip(std::uint64_t file_offset, std::uint64_t byte_count);
int deflate_next_byte();
void deflate_end_strip();
void deflate_take_bytes(unsigned char* destination, std::size_t count);

void zstd_begin_strip(std::uint64_t file_offset, std::uint64_t byte_count);
int zstd_next_byte();
void zstd_end_strip();
void zstd_take_bytes(unsigned char* destination, std::size_t count);

// The libraries' records of the input being read, released: when its image is closed.
void deflate_release();
void zstd_release();

// A row loop instantiated with one of these, as a template argument, calls its operations
// directly: each is a constant the compiler reads out of the table, with no comparison of
// addresses in a constant expression (which GCC refuses in the sanitizer builds).
inline constexpr StripDecoder raw_strip_decoder{raw_begin_strip, raw_next_byte, raw_end_strip,
                                                raw_take_bytes};
inline constexpr StripDecoder lzw_strip_decoder{lzw_begin_strip, lzw_next_byte, lzw_end_strip,
                                                lzw_take_bytes};
inline constexpr StripDecoder packbits_strip_decoder{packbits_begin_strip, packbits_next_byte,
                                                     packbits_end_strip, packbits_take_bytes};
inline constexpr StripDecoder deflate_strip_decoder{deflate_begin_strip, deflate_next_byte, deflate_end_strip,
                                                    deflate_take_bytes};
inline constexpr StripDecoder zstd_strip_decoder{zstd_begin_strip, zstd_next_byte, zstd_end_strip,
                                                 zstd_take_bytes};

}  // namespace pixdif
