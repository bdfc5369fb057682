// The state of the input being read, the byte seams every reading function goes through,
// and the three strip decoders behind one small table of operations.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace pixdif {

// The input file behind a buffer of the tool's own. Bytes are still taken one at a time, but
// a byte is a pointer test, and a seek inside the buffer only moves a pointer.
struct InputStream {
    int descriptor = -1;                  // -1 while no file is open
    const unsigned char* data = nullptr;  // start of the buffer
    const unsigned char* next = nullptr;  // next byte to hand out
    const unsigned char* end = nullptr;   // one past the last byte held
    std::uint64_t end_position = 0;       // file position of the byte at end
    bool at_end = false;                  // the file ended at end_position; cleared by a seek
};

struct InputState {
    const char* path = nullptr;  // as the caller gave it, not copied; named by input_error
    InputStream stream;
    std::uint16_t (*read_u16)() = nullptr;  // the pair for the file's byte order
    std::uint32_t (*read_u32)() = nullptr;
    std::uint32_t bytes_left = 0;  // stored bytes of the current strip not yet taken
};

extern InputState input_state;  // one input file at a time

// Opens path into input_state.stream; false when it cannot be opened.
bool open_input(const char* path);
void close_input();

// Refills the buffer and hands out its first byte, or -1 at the end of the file.
int refill_and_read_byte();

// 0 to 255, or -1 at or past the end of the file. The header, directory and tag readers fold
// the -1 into their results; the strip decoders refuse it, since a strip byte the file does not
// hold is missing.
inline int read_byte() {
    InputStream& stream = input_state.stream;
    if (stream.next < stream.end) return *stream.next++;
    return refill_and_read_byte();
}

// Positions from the start of the file; the whole unsigned 32-bit range is reachable, and
// reads past the end follow the end-of-file rule.
void seek_input(std::uint64_t position);
std::uint64_t input_position();

// The bytes the file holds from position to its end; input_size_unknown where its size is not
// known (a device).
inline constexpr std::uint64_t input_size_unknown = UINT64_MAX;
std::uint64_t input_bytes_after(std::uint64_t position);

// Reads up to count bytes into destination; gives how many the file had.
std::size_t read_block(unsigned char* destination, std::size_t count);

// Makes at least count bytes available from stream.next on, when the file holds them and
// the buffer can; false otherwise. Lets whole rows be taken straight from the buffer.
bool ensure_buffered(std::size_t count);

// The stored bytes of the current strip held in the buffer from stream.next on, at most
// bytes_left; refills first when fewer than wanted (at most the buffer's size) are held and the
// strip has more.
inline std::size_t strip_bytes_held(std::size_t wanted) {
    const InputStream& stream = input_state.stream;
    const std::size_t budget = input_state.bytes_left;
    auto held = static_cast<std::size_t>(stream.end - stream.next);
    if (held < wanted && held < budget) {
        ensure_buffered(std::min(wanted, budget));
        held = static_cast<std::size_t>(stream.end - stream.next);
    }
    return std::min(held, budget);
}

struct StripDecoder {
    void (*begin_strip)(std::uint32_t file_offset, std::uint32_t byte_count);
    int (*next_byte)();  // 0..255; a byte the strip cannot give ends the run with its message
    void (*end_strip)();
};

// Each decoder's *_take_bytes is the bulk form of count calls of its next_byte, for whole rows:
// the same bytes, the same state after them and the same messages, in the same order. take_bytes
// picks it at compile time for the decoder a row loop was instantiated with.

void raw_begin_strip(std::uint32_t file_offset, std::uint32_t byte_count);
int raw_next_byte();
void raw_end_strip();
void raw_take_bytes(unsigned char* destination, std::size_t count);

void lzw_begin_strip(std::uint32_t file_offset, std::uint32_t byte_count);
int lzw_next_byte();
void lzw_end_strip();
void lzw_take_bytes(unsigned char* destination, std::size_t count);

void packbits_begin_strip(std::uint32_t file_offset, std::uint32_t byte_count);
int packbits_next_byte();
void packbits_end_strip();
void packbits_take_bytes(unsigned char* destination, std::size_t count);

inline constexpr StripDecoder raw_strip_decoder{raw_begin_strip, raw_next_byte, raw_end_strip};
inline constexpr StripDecoder lzw_strip_decoder{lzw_begin_strip, lzw_next_byte, lzw_end_strip};
inline constexpr StripDecoder packbits_strip_decoder{packbits_begin_strip, packbits_next_byte,
                                                     packbits_end_strip};

// One specialisation per decoder: a template argument names its decoder by identity, which
// needs no comparison of addresses in a constant expression (not every build allows one).
template <const StripDecoder& decoder>
void take_bytes(unsigned char* destination, std::size_t count);

template <>
inline void take_bytes<raw_strip_decoder>(unsigned char* destination, std::size_t count) {
    raw_take_bytes(destination, count);
}
template <>
inline void take_bytes<lzw_strip_decoder>(unsigned char* destination, std::size_t count) {
    lzw_take_bytes(destination, count);
}
template <>
inline void take_bytes<packbits_strip_decoder>(unsigned char* destination, std::size_t count) {
    packbits_take_bytes(destination, count);
}

}  // namespace pixdif
