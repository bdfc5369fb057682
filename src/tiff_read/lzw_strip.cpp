// LZW strips: 9 to 12-bit codes, most significant bit first, expanded into a stack of pending
// bytes that lzw_next_byte hands out one per call. The framing is strict: Clear first, the end
// code exactly where the reader's demand ends, and no stored byte after it.
#include <array>
#include <cassert>

#include "driver/diagnostics.hpp"
#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

namespace {

constexpr std::int32_t clear_code = 256;
constexpr std::int32_t end_code = 257;
constexpr std::int32_t first_table_code = 258;
constexpr std::int32_t full_table = 4096;
constexpr std::int32_t initial_width = 9;
constexpr std::int32_t initial_mask = 0x1ff;
constexpr std::int32_t largest_width = 12;
constexpr std::size_t table_size = 4160;

struct LzwState {
    std::int32_t bit_count = 0;  // unread bits held in the low end of bit_buffer
    std::int32_t code_width = initial_width;
    std::uint32_t bit_buffer = 0;  // unsigned: a folded -1 sets every bit, and no shift is signed
    std::int32_t code_mask = initial_mask;
    std::int32_t next_code = first_table_code;
    std::int32_t stack_depth = 0;  // bytes of the current string not yet handed out
    // The current string in reverse: stack[stack_depth - 1] is the next byte to hand out.
    std::array<std::uint8_t, table_size> stack{};
    std::array<std::uint8_t, table_size> suffix{};   // last byte of each table code's string
    std::array<std::uint16_t, table_size> prefix{};  // each table code's string but its last byte
    std::int32_t previous_code = 0;
};

LzwState lzw_state;

std::int32_t lzw_get_code() {
    LzwState& state = lzw_state;
    while (state.bit_count < state.code_width) {
        if (input_state.bytes_left == 0) input_error("LZW too few codes.");
        state.bit_count += 8;
        // A -1 from the end of the file sets every bit, so from here on every code equals
        // code_mask, and the framing checks end the strip.
        state.bit_buffer = (state.bit_buffer << 8) | static_cast<std::uint32_t>(read_byte());
        --input_state.bytes_left;
    }
    state.bit_count -= state.code_width;
    return static_cast<std::int32_t>((state.bit_buffer >> state.bit_count) &
                                     static_cast<std::uint32_t>(state.code_mask));
}

// Writes code's string into the stack from slot, last byte lowest.
void lzw_expand(std::int32_t code, std::int32_t slot) {
    LzwState& state = lzw_state;
    auto n = static_cast<std::size_t>(slot);
    auto k = static_cast<std::size_t>(code);
    while (k >= first_table_code) {
        state.stack[n++] = state.suffix[k];
        k = state.prefix[k];
    }
    // Every prefix chain descends to a literal, and no string is longer than 3839 bytes.
    assert(n < 3839 + 1);
    state.stack[n] = static_cast<std::uint8_t>(k);
    state.stack_depth = static_cast<std::int32_t>(n + 1);
}

// Reads one code, expands it and adds its table entry; gives the string's first byte.
int lzw_decode_code() {
    LzwState& state = lzw_state;
    const std::int32_t code = lzw_get_code();
    if (code == end_code) input_error("LZW unexpected end of code.");
    if (code == clear_code) {
        state.code_width = initial_width;
        state.code_mask = initial_mask;
        state.next_code = first_table_code;
        // The first code of a table generation is a literal and defines no entry.
        const std::int32_t literal = lzw_get_code();
        if (literal < clear_code) {
            state.previous_code = literal;
            return literal;
        }
        if (literal == end_code) input_error("LZW unexpected end of code.");
        input_error("LZW unknown code after clear code.");
    }
    if (code < state.next_code) {
        lzw_expand(code, 0);
    } else if (code == state.next_code) {
        // The code this very entry is about to define: the previous string and its own first byte.
        lzw_expand(state.previous_code, 1);
        state.stack[0] = state.stack[static_cast<std::size_t>(state.stack_depth - 1)];
    } else {
        input_error("LZW too large code.");
    }
    if (state.next_code == full_table) input_error("LZW code table overflow.");
    const auto entry = static_cast<std::size_t>(state.next_code);
    state.prefix[entry] = static_cast<std::uint16_t>(state.previous_code);
    state.suffix[entry] = state.stack[static_cast<std::size_t>(state.stack_depth - 1)];
    ++state.next_code;
    // The width grows one code early, at next_code 511 rather than 512, because files are
    // written so.
    if (state.next_code == state.code_mask && state.code_width < largest_width) {
        ++state.code_width;
        state.code_mask = (1 << state.code_width) - 1;
    }
    state.previous_code = code;
    --state.stack_depth;
    return state.stack[static_cast<std::size_t>(state.stack_depth)];
}

}  // namespace

void lzw_begin_strip(std::uint32_t file_offset, std::uint32_t byte_count) {
    LzwState& state = lzw_state;
    seek_input(file_offset);
    state.code_width = initial_width;
    input_state.bytes_left = byte_count;
    state.code_mask = initial_mask;
    state.bit_count = 0;
    if (lzw_get_code() != clear_code) input_error("LZW missing first clear code.");
    state.next_code = first_table_code;
    state.stack_depth = 0;
    // Push the Clear back, so the strip's first lzw_next_byte handles it like any other Clear,
    // and an image that takes no byte meets it in lzw_end_strip as the optional Clear.
    state.bit_buffer |= static_cast<std::uint32_t>(clear_code) << state.bit_count;
    state.bit_count += state.code_width;
}

int lzw_next_byte() {
    LzwState& state = lzw_state;
    if (state.stack_depth > 0) {
        --state.stack_depth;
        return state.stack[static_cast<std::size_t>(state.stack_depth)];
    }
    return lzw_decode_code();
}

std::size_t lzw_take_bytes(unsigned char* destination, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k)
        destination[k] = static_cast<unsigned char>(lzw_next_byte());
    return count;
}

void lzw_end_strip() {
    LzwState& state = lzw_state;
    // When the last entry widened the codes and none has been added since, the end code may
    // stand at the width of the last data code (older writers) or at the raised one (libtiff
    // since 4.0.8, and everything written through it). Try the old width first.
    bool lowered = false;
    if (state.next_code == (1 << (state.code_width - 1)) - 1) {
        --state.code_width;
        state.code_mask = state.next_code;
        lowered = true;
    }
    std::int32_t code = lzw_get_code();
    if (lowered && code != end_code && code != clear_code) {
        // Not an end code at the old width: its bits are still in bit_buffer, so give them
        // back and read again at the raised width. With too few bits left for that, the strip
        // ends without an end code.
        state.bit_count += state.code_width;
        ++state.code_width;
        state.code_mask = (1 << state.code_width) - 1;
        const std::uint64_t bits_available =
            std::uint64_t{input_state.bytes_left} * 8 + static_cast<std::uint64_t>(state.bit_count);
        if (bits_available < static_cast<std::uint64_t>(state.code_width)) {
            input_error("LZW missing end of codes.");
        }
        code = lzw_get_code();
    }
    if (code == clear_code) {
        state.code_width = initial_width;
        state.code_mask = initial_mask;
        code = lzw_get_code();
    }
    if (code != end_code) input_error("LZW missing end of codes.");
    if (state.stack_depth != 0) input_error("LZW too many codes.");
    if (input_state.bytes_left != 0) input_error("LZW too many codes.");
}

}  // namespace pixdif
