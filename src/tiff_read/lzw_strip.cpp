// LZW strips: 9 to 12-bit codes, most significant bit first, expanded into a stack of pending
// bytes that lzw_next_byte hands out one per call. The framing is strict: Clear first, the end
// code exactly where the reader's demand ends, and no stored byte after it.
#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>

#include "diagnostics/diagnostics.hpp"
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
[[maybe_unused]] constexpr std::size_t longest_string = 3839;  // checked by an assert

constexpr std::uint32_t no_room = std::uint32_t{1} << 31;

// Where byte k of a string stands in a head, so that storing the head writes the bytes in order.
constexpr std::uint32_t head_shift(std::uint32_t k) {
    return std::endian::native == std::endian::little ? 8 * k : 56 - 8 * k;
}

// The literals' heads and lengths never change, nor those of Clear and the end code; every
// record starts with them.
void lzw_init_table(LzwState& state) {
    for (std::uint32_t literal = 0; literal < 256; ++literal) {
        state.head[literal] = std::uint64_t{literal} << head_shift(0);
        state.length[literal] = 1;
    }
    // Clear and the end code: lengths no destination has room for keep them off the bulk path.
    state.length[clear_code] = no_room;
    state.length[end_code] = no_room;
    state.literals_set = true;
}

std::int32_t lzw_get_code() {
    LzwState& state = input_state->lzw;
    while (state.bit_count < state.code_width) {
        if (input_state->bytes_left == 0) input_error("LZW too few codes.");
        const int byte = read_byte();
        if (byte < 0) input_error("LZW too few codes.");  // the file ends inside the strip
        state.bit_count += 8;
        state.bit_buffer = (state.bit_buffer << 8) | static_cast<std::uint32_t>(byte);
        --input_state->bytes_left;
    }
    state.bit_count -= state.code_width;
    return static_cast<std::int32_t>((state.bit_buffer >> state.bit_count) &
                                     static_cast<std::uint32_t>(state.code_mask));
}

// Writes code's string into the stack from slot, last byte lowest.
void lzw_expand(std::int32_t code, std::int32_t slot) {
    LzwState& state = input_state->lzw;
    auto n = static_cast<std::size_t>(slot);
    auto k = static_cast<std::size_t>(code);
    // Down the prefix chain while the strings are longer than their heads, which hold the rest
    // (a literal's head is the literal). The bulk path links only such long strings.
    while (state.length[k] > 8) {
        state.stack[n++] = state.suffix[k];
        k = state.prefix[k];
    }
    for (std::uint32_t b = state.length[k]; b-- > 0;)
        state.stack[n++] = static_cast<std::uint8_t>(state.head[k] >> head_shift(b));
    // Every prefix chain descends to a literal, and no string is longer than 3839 bytes, the
    // previous string and its own first byte included.
    assert(n <= longest_string);
    state.stack_depth = static_cast<std::int32_t>(n);
}

// The first bytes of a new entry's string: those of the previous code's string, followed by
// first while they are fewer than eight.
inline std::uint64_t lzw_extend(std::uint64_t head, std::uint32_t length, std::uint32_t first) {
    return length < 8 ? head | (std::uint64_t{first} << head_shift(length)) : head;
}

// Reads one code, expands it and adds its table entry; gives the string's first byte.
int lzw_decode_code() {
    LzwState& state = input_state->lzw;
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
    const auto previous = static_cast<std::size_t>(state.previous_code);
    state.head[entry] = lzw_extend(state.head[previous], state.length[previous], state.suffix[entry]);
    state.length[entry] = state.length[previous] + 1;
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

constexpr auto widest = static_cast<std::uint32_t>(largest_width);
constexpr auto table_end = static_cast<std::uint32_t>(full_table);

// The table size at which a width needs a look: where it grows, or the full table.
constexpr std::uint32_t watched_size(std::uint32_t width) {
    return width < widest ? (1u << width) - 1 : table_end;
}

// Where the bulk path stands: the stream, the unread bits at the top of bits (the next code's
// first bit highest; below them zeros or the bits that follow in the stream, so that a refill
// can OR the next bytes in), the table and the destination.
struct LzwRun {
    const unsigned char* in;
    const unsigned char* in_end;  // the end of the buffer or of the strip's budget
    std::uint64_t bits;
    std::uint32_t bit_count;
    std::uint32_t width;
    std::uint32_t next_code;
    std::uint32_t previous;
    unsigned char* out;
    std::size_t room;  // bytes of whole strings still to write, 8 kept back for the store
};

// The codes of one width, with the width and the table size to watch for as constants, which
// spares the loop two registers and its variable shifts: true when the table has reached that
// size and the codes widen, false when a code needs the byte-by-byte path or the table is full.
template <std::uint32_t width>
[[gnu::always_inline]] inline bool lzw_take_codes(LzwRun& run) {
    constexpr std::uint32_t watch = watched_size(width);
    LzwState& state = input_state->lzw;
    const unsigned char* in = run.in;
    const unsigned char* const in_end = run.in_end;
    std::uint64_t bits = run.bits;
    std::uint32_t bit_count = run.bit_count;
    std::uint32_t next_code = run.next_code;
    std::uint32_t previous = run.previous;
    unsigned char* out = run.out;
    std::size_t room = run.room;
    bool widened = false;
    while (true) {
        if (bit_count < width) {
            if (in_end - in >= 8) {
                std::uint64_t word = 0;
                for (int k = 0; k < 8; ++k)
                    word = (word << 8) | in[k];
                bits |= word >> bit_count;
                const std::uint32_t take = (63 - bit_count) / 8;  // whole bytes now in the word
                in += take;
                bit_count += 8 * take;
            } else {
                while (bit_count < width && in < in_end) {
                    bits |= std::uint64_t{*in++} << (56 - bit_count);
                    bit_count += 8;
                }
                if (bit_count < width) break;
            }
        }
        const auto code = static_cast<std::uint32_t>(bits >> (64 - width));
        // The entry about to be defined and anything beyond it; Clear and the end code have
        // lengths that never fit.
        if (code >= next_code) break;
        const std::uint64_t head = state.head[code];
        const std::uint32_t length = state.length[code];
        if (length > room) break;
        bits <<= width;
        bit_count -= width;
        if (length > 8) [[unlikely]] {
            // The bytes past the first eight, last first, down the prefix chain.
            unsigned char* p = out + length;
            std::uint32_t k = code;
            while (state.length[k] > 8) {
                *--p = state.suffix[k];
                k = state.prefix[k];
            }
        }
        std::memcpy(out, &head, sizeof head);
        out += length;
        room -= length;
        const auto first = static_cast<std::uint32_t>(head >> head_shift(0)) & 0xff;
        const std::uint32_t previous_length = state.length[previous];
        if (previous_length >= 8) [[unlikely]] {
            state.prefix[next_code] = static_cast<std::uint16_t>(previous);
            state.suffix[next_code] = static_cast<std::uint8_t>(first);
        }
        state.head[next_code] = lzw_extend(state.head[previous], previous_length, first);
        state.length[next_code] = previous_length + 1;
        previous = code;
        if (++next_code == watch) [[unlikely]] {
            widened = width < widest;
            break;
        }
    }
    run.in = in;
    run.bits = bits;
    run.bit_count = bit_count;
    run.next_code = next_code;
    run.previous = previous;
    run.out = out;
    run.room = room;
    if (widened) run.width = width + 1;
    return widened;
}

// The bulk path: whole codes whose bits lie in the input buffer within the strip's budget, whose
// strings fit before the end of the destination with room for one 8-byte store, and that need
// nothing but an expansion and a table entry. It stops before any other code and leaves it to
// lzw_decode_code, so every code is taken by exactly the same rules. Bytes are fetched ahead
// into a 64-bit word; those whose bits are still whole in it at the end go back, so the stream,
// bytes_left and bit_count end exactly as byte-by-byte reading leaves them.
unsigned char* lzw_take_run(unsigned char* out, std::size_t count) {
    LzwState& state = input_state->lzw;
    InputStream& stream = input_state->stream;
    LzwRun run{};
    run.width = static_cast<std::uint32_t>(state.code_width);
    run.next_code = static_cast<std::uint32_t>(state.next_code);
    if (count < 8 || run.next_code >= watched_size(run.width)) return out;
    const unsigned char* const in_start = stream.next;
    run.in = in_start;
    run.in_end = in_start + std::min<std::size_t>(input_state->bytes_left,
                                                  static_cast<std::size_t>(stream.end - in_start));
    run.bit_count = static_cast<std::uint32_t>(state.bit_count);
    run.bits = run.bit_count == 0 ? 0 : std::uint64_t{state.bit_buffer} << (64 - run.bit_count);
    run.previous = static_cast<std::uint32_t>(state.previous_code);
    run.out = out;
    run.room = count - 8;
    switch (run.width) {
        case 9:
            if (!lzw_take_codes<9>(run)) break;
            [[fallthrough]];
        case 10:
            if (!lzw_take_codes<10>(run)) break;
            [[fallthrough]];
        case 11:
            if (!lzw_take_codes<11>(run)) break;
            [[fallthrough]];
        default:
            lzw_take_codes<12>(run);
    }
    // Whole bytes still unread go back; with no code taken here, only those read here.
    const std::uint32_t back =
        std::min<std::uint32_t>(run.bit_count / 8, static_cast<std::uint32_t>(run.in - in_start));
    const std::uint32_t bit_count = run.bit_count - 8 * back;
    stream.next = run.in - back;
    input_state->bytes_left -= static_cast<std::uint32_t>(stream.next - in_start);
    state.bit_buffer = bit_count == 0 ? 0 : static_cast<std::uint32_t>(run.bits >> (64 - bit_count));
    state.bit_count = static_cast<std::int32_t>(bit_count);
    state.code_width = static_cast<std::int32_t>(run.width);
    state.code_mask = (1 << run.width) - 1;
    state.next_code = static_cast<std::int32_t>(run.next_code);
    state.previous_code = static_cast<std::int32_t>(run.previous);
    return run.out;
}

}  // namespace

void lzw_begin_strip(std::uint32_t file_offset, std::uint32_t byte_count) {
    LzwState& state = input_state->lzw;
    if (!state.literals_set) lzw_init_table(state);
    seek_input(file_offset);
    state.code_width = initial_width;
    input_state->bytes_left = byte_count;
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
    LzwState& state = input_state->lzw;
    if (state.stack_depth > 0) {
        --state.stack_depth;
        return state.stack[static_cast<std::size_t>(state.stack_depth)];
    }
    return lzw_decode_code();
}

void lzw_take_bytes(unsigned char* destination, std::size_t count) {
    LzwState& state = input_state->lzw;
    unsigned char* out = destination;
    unsigned char* const out_end = destination + count;
    while (true) {
        while (state.stack_depth > 0 && out < out_end) {
            --state.stack_depth;
            *out++ = state.stack[static_cast<std::size_t>(state.stack_depth)];
        }
        if (out == out_end) return;
        out = lzw_take_run(out, static_cast<std::size_t>(out_end - out));
        if (out == out_end) return;
        *out++ = static_cast<unsigned char>(lzw_decode_code());
    }
}

void lzw_end_strip() {
    LzwState& state = input_state->lzw;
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
        // back and read again at the raised width, bytes and budget as for any other code.
        state.bit_count += state.code_width;
        ++state.code_width;
        state.code_mask = (1 << state.code_width) - 1;
        code = lzw_get_code();
    }
    if (code == clear_code) {
        state.code_width = initial_width;
        state.code_mask = initial_mask;
        code = lzw_get_code();
    }
    if (code != end_code) input_error("LZW missing end of codes.");
    if (state.stack_depth != 0) input_error("LZW too many codes.");
    if (input_state->bytes_left != 0) input_error("LZW too many codes.");
}

}  // namespace pixdif
