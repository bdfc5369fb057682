// LZW strips: 9 to 12-bit codes, most significant bit first, each expanded whole: into the row
// by the bulk path, or into a buffer of pending bytes that lzw_next_byte hands out one per call.
// The framing is strict: Clear first, the end code exactly where the reader's demand ends, and no
// stored byte after it.
#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <utility>

#include "diagnostics/diagnostics.hpp"
#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

namespace {

constexpr auto clear_code = static_cast<std::int32_t>(lzw_clear_code);
constexpr auto end_code = static_cast<std::int32_t>(lzw_end_code);
constexpr auto first_table_code = static_cast<std::int32_t>(lzw_first_table_code);
constexpr std::int32_t full_table = 4096;
constexpr auto initial_width = static_cast<std::int32_t>(lzw_initial_width);
constexpr std::int32_t initial_mask = 0x1ff;
constexpr auto largest_width = static_cast<std::int32_t>(lzw_largest_width);
[[maybe_unused]] constexpr std::size_t longest_string = 3839;  // checked by an assert

constexpr std::uint32_t no_room = std::uint32_t{1} << 31;

constexpr std::uint32_t no_offset = UINT32_MAX;
constexpr auto arena_room = static_cast<std::uint32_t>(lzw_arena_size);

// A head holds a string's first seven bytes in memory order, zeros after a shorter one, and in
// its eighth byte a tag: the length of a string that fits, long_tag for a longer one (whose
// length is in the length table) and for Clear and the end code. One load then gives the bulk
// path a short string's bytes and length, and one store defines a short entry.
constexpr std::uint32_t head_bytes = 7;
constexpr std::uint32_t long_tag = 8;

// Where byte k of a head stands, so that storing the head writes the bytes in order.
constexpr std::uint32_t head_shift(std::uint32_t k) {
    return std::endian::native == std::endian::little ? 8 * k : 56 - 8 * k;
}

constexpr std::uint64_t tag_one = std::uint64_t{1} << head_shift(head_bytes);
constexpr std::uint64_t tag_bits = std::uint64_t{0xff} << head_shift(head_bytes);

inline std::uint32_t first_byte(std::uint64_t head) {
    return static_cast<std::uint32_t>(head >> head_shift(0)) & 0xff;
}

inline std::uint32_t head_tag(std::uint64_t head) {
    return static_cast<std::uint32_t>(head >> head_shift(head_bytes)) & 0xff;
}

// The bulk path defines short entries by their heads alone, so a length is read through the tag.
inline std::uint32_t lzw_length(const LzwState& state, std::uint32_t code) {
    const std::uint32_t tag = head_tag(state.head[code]);
    return tag < long_tag ? tag : state.length[code];
}

// The literals' heads and lengths never change, nor those of Clear and the end code; every
// record starts with them, in tables zeroed here on its first strip.
void lzw_init_table(LzwState& state) {
    state.stack.fill(0);
    state.suffix.fill(0);
    state.prefix.fill(0);
    state.head.fill(0);
    state.length.fill(0);
    state.offset.fill(0);
    for (std::uint32_t literal = 0; literal < 256; ++literal) {
        state.head[literal] = std::uint64_t{literal} << head_shift(0) | tag_one;
        state.length[literal] = 1;
    }
    // Clear and the end code: lengths no destination has room for keep them off the bulk path.
    for (const std::uint32_t code : {std::uint32_t{clear_code}, std::uint32_t{end_code}}) {
        state.head[code] = long_tag * tag_one;
        state.length[code] = no_room;
    }
    state.literals_set = true;
}

std::int32_t lzw_get_code(StripState& strip) {
    LzwState& state = strip.lzw;
    while (state.bit_count < state.code_width) {
        if (strip.bytes_left == 0) input_error("LZW too few codes.");
        const int byte = read_byte(*strip.stream);
        if (byte < 0) input_error("LZW too few codes.");  // the file ends inside the strip
        state.bit_count += 8;
        state.bit_buffer = (state.bit_buffer << 8) | static_cast<std::uint32_t>(byte);
        --strip.bytes_left;
    }
    state.bit_count -= state.code_width;
    return static_cast<std::int32_t>((state.bit_buffer >> state.bit_count) &
                                     static_cast<std::uint32_t>(state.code_mask));
}

// Copies count bytes, more than 7, in 16-byte moves and a last 8-byte one, which read and write
// up to 7 bytes past the end. Each move loads before it stores, so destination may lie after
// source by less than a move: what such a move reads of bytes written before is past the end of
// the source, and lands past the end of the copy.
inline void lzw_move_bytes(unsigned char* destination, const unsigned char* source, std::uint32_t count) {
    std::uint32_t k = 0;
    for (; k + 8 < count; k += 16) {
        std::array<unsigned char, 16> move;
        std::memcpy(move.data(), source + k, move.size());
        std::memcpy(destination + k, move.data(), move.size());
    }
    if (k < count) {
        std::uint64_t move;
        std::memcpy(&move, source + k, sizeof move);
        std::memcpy(destination + k, &move, sizeof move);
    }
}

// lzw_copy_long for a string linked to its prefix.
[[gnu::noinline]] void lzw_copy_linked(LzwState& state, unsigned char* destination, std::uint32_t code) {
    // Down the chain to the longest prefix held whole, in the arena or in its head. It goes first,
    // since its moves reach past it, then the linked bytes, last first.
    std::uint32_t base = state.prefix[code];
    while (head_tag(state.head[base]) == long_tag && state.offset[base] == no_offset)
        base = state.prefix[base];
    if (head_tag(state.head[base]) == long_tag) {
        lzw_move_bytes(destination, state.arena.data() + state.offset[base], state.length[base]);
    } else {
        std::memcpy(destination, &state.head[base], sizeof(std::uint64_t));
    }
    unsigned char* p = destination + state.length[code];
    for (std::uint32_t k = code; k != base; k = state.prefix[k])
        *--p = state.suffix[k];
}

// Writes the string of code, longer than its head, at destination, and overwrites up to 7 bytes
// after it. Both paths copy long strings here: the bulk path into the row, lzw_expand into the
// stack. Inline, since a run of flat samples is mostly long strings held whole.
inline void lzw_copy_long(LzwState& state, unsigned char* destination, std::uint32_t code) {
    const std::uint32_t at = state.offset[code];
    if (at != no_offset) [[likely]] {
        lzw_move_bytes(destination, state.arena.data() + at, state.length[code]);
    } else {
        lzw_copy_linked(state, destination, code);
    }
}

// Gives entry, previous's string (of 7 bytes or more) followed by first, its place: inside the
// previous string's own where the arena holds first right after it or ends there, else a copy
// at the arena's end; a link to previous when the arena has no room left. Inline, since on flat
// samples nearly every entry is long.
inline void lzw_place_long(LzwState& state, std::uint32_t entry, std::uint32_t previous,
                           std::uint32_t previous_length, std::uint32_t first) {
    const auto byte = static_cast<std::uint8_t>(first);
    const std::uint32_t end = state.arena_end;
    unsigned char* const arena = state.arena.data();
    if (previous_length > head_bytes) {
        const std::uint32_t at = state.offset[previous];
        if (at != no_offset) {
            const std::uint32_t after = at + previous_length;
            if (after < end && arena[after] == byte) {
                state.offset[entry] = at;
                return;
            }
            if (after == end && end < arena_room) {
                arena[end] = byte;
                state.arena_end = end + 1;
                state.offset[entry] = at;
                return;
            }
            if (previous_length < arena_room - end) {
                lzw_move_bytes(arena + end, arena + at, previous_length);
                arena[end + previous_length] = byte;
                state.arena_end = end + previous_length + 1;
                state.offset[entry] = end;
                return;
            }
        }
    } else if (head_bytes < arena_room - end) {
        std::memcpy(arena + end, &state.head[previous], sizeof(std::uint64_t));
        arena[end + head_bytes] = byte;
        state.arena_end = end + head_bytes + 1;
        state.offset[entry] = end;
        return;
    }
    state.offset[entry] = no_offset;
    state.prefix[entry] = static_cast<std::uint16_t>(previous);
    state.suffix[entry] = byte;
}

// The head of a new entry's string: the previous code's string, of the head and length given,
// followed by first. The byte after a short string is zero and its tag its length, so adding
// puts first in place and counts it.
inline std::uint64_t lzw_extend(std::uint64_t head, std::uint32_t length, std::uint32_t first) {
    if (length < head_bytes) return head + (std::uint64_t{first} << head_shift(length)) + tag_one;
    return (head & ~tag_bits) | long_tag * tag_one;
}

// Defines entry as previous's string, of the head and length given, followed by first. Both
// paths define every entry here: lzw_decode_code and lzw_take_codes.
inline void lzw_add_entry(LzwState& state, std::uint32_t entry, std::uint32_t previous,
                          std::uint64_t previous_head, std::uint32_t previous_length, std::uint32_t first) {
    state.head[entry] = lzw_extend(previous_head, previous_length, first);
    state.length[entry] = previous_length + 1;
    if (previous_length >= head_bytes) [[unlikely]]
        lzw_place_long(state, entry, previous, previous_length, first);
}

// Writes code's string into the stack from its start.
void lzw_expand(LzwState& state, std::uint32_t code) {
    const std::uint32_t length = lzw_length(state, code);
    // No string is longer than 3839 bytes, which leaves the stack room for the moves past it.
    assert(length <= longest_string);
    if (length > head_bytes) {
        lzw_copy_long(state, state.stack.data(), code);
    } else {
        std::memcpy(state.stack.data(), &state.head[code], sizeof(std::uint64_t));
    }
    state.string_length = static_cast<std::int32_t>(length);
}

// Reads one code, adds its table entry and expands it; gives the string's first byte and leaves
// the rest in the stack. lzw_take_codes takes the same steps for codes it can take whole.
int lzw_decode_code(StripState& strip) {
    LzwState& state = strip.lzw;
    const std::int32_t code = lzw_get_code(strip);
    if (code == end_code) input_error("LZW unexpected end of code.");
    if (code == clear_code) {
        state.code_width = initial_width;
        state.code_mask = initial_mask;
        state.next_code = first_table_code;
        state.arena_end = 0;
        // The first code of a table generation is a literal and defines no entry.
        const std::int32_t literal = lzw_get_code(strip);
        if (literal < clear_code) {
            state.previous_code = literal;
            return literal;
        }
        if (literal == end_code) input_error("LZW unexpected end of code.");
        input_error("LZW unknown code after clear code.");
    }
    if (code > state.next_code) input_error("LZW too large code.");
    if (state.next_code == full_table) input_error("LZW code table overflow.");
    const auto taken = static_cast<std::uint32_t>(code);
    const auto entry = static_cast<std::uint32_t>(state.next_code);
    const auto previous = static_cast<std::uint32_t>(state.previous_code);
    // A code below the entry has its string in the table; the entry itself, about to be
    // defined, is the previous string and its own first byte.
    const std::uint32_t first = first_byte(taken < entry ? state.head[taken] : state.head[previous]);
    lzw_add_entry(state, entry, previous, state.head[previous], lzw_length(state, previous), first);
    ++state.next_code;
    // The width grows one code early, at next_code 511 rather than 512, because files are
    // written so.
    if (state.next_code == state.code_mask && state.code_width < largest_width) {
        ++state.code_width;
        state.code_mask = (1 << state.code_width) - 1;
    }
    state.previous_code = code;
    lzw_expand(state, taken);
    state.stack_depth = state.string_length - 1;
    return static_cast<int>(first);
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
    const unsigned char* in_start;  // where the run began to read the buffer
    const unsigned char* in;
    const unsigned char* in_end;  // the end of the buffer or of the strip's budget
    std::uint64_t bits;
    std::uint32_t bit_count;
    std::uint32_t width;
    std::uint32_t next_code;
    std::uint32_t previous;
    std::uint64_t previous_head;  // the previous code's head and length, kept out of the table
    std::uint32_t previous_length;
    unsigned char* out;
    // Where whole strings must end, 8 bytes before the destination's end for the store past them.
    // A limit that stays put, rather than a count of the room left, keeps the loop's only chain
    // from one code to the next in the bit reader.
    unsigned char* out_limit;
};

// The 8 bytes at p as one number, the first highest: in this form compilers make it one load and
// a byte swap.
[[gnu::always_inline]] inline std::uint64_t load_big_endian(const unsigned char* p) {
    return std::uint64_t{p[0]} << 56 | std::uint64_t{p[1]} << 48 | std::uint64_t{p[2]} << 40 |
           std::uint64_t{p[3]} << 32 | std::uint64_t{p[4]} << 24 | std::uint64_t{p[5]} << 16 |
           std::uint64_t{p[6]} << 8 | std::uint64_t{p[7]};
}

// Where the byte after a short string goes in its head, read off the tag in one shift when the
// tag is the top byte: the byte below it is zero in the head of a string shorter than 7 bytes,
// and the result is only used for one.
inline std::uint32_t extend_shift(std::uint64_t head) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::uint32_t>(head >> (head_shift(head_bytes) - 3));
    } else {
        return head_shift(head_tag(head));
    }
}

// Whether a code in the table, of the head given, and the entry it defines after the previous
// code, of the head given, both have strings of 7 bytes or fewer: one test of two tags, the
// string's and the entry's, which is the previous one's and one more.
inline bool lzw_short_code(std::uint64_t head, std::uint64_t previous_head) {
    constexpr std::uint64_t long_bits = std::uint64_t{0xf8} << head_shift(head_bytes);  // a tag of 8 or more
    return ((head | (previous_head + tag_one)) & long_bits) == 0;
}

// Short codes of one width: codes in the table whose strings, and the entries they define, are
// 7 bytes or fewer, so that one load of a head gives a string's bytes and length, one store
// defines the entry and one 8-byte store writes the string. They go in batches, as many as one
// 8-byte load of the stream holds, with the tests of the input, the room and the table size
// made once for many batches, until a code is not short or a bound is near. Kept apart from
// every other kind of code, which needs calls and more state than the registers hold, and in
// locals rather than in run, so that the state of this loop stays in registers: the bit reader
// is one position in the buffer, read afresh for each batch.
template <std::uint32_t width>
[[gnu::noinline]] void lzw_take_shorts(LzwState& state, LzwRun& run) {
    constexpr std::uint32_t batch = 56 / width;
    constexpr std::uint64_t mask = (std::uint64_t{1} << width) - 1;
    constexpr std::size_t margin = batch * sizeof(std::uint64_t);
    // The unread bits must all lie in the buffer, which they do once the run has taken a code.
    const unsigned char* const base = run.in_start;
    const std::size_t bits_read = 8 * static_cast<std::size_t>(run.in - base);
    if (run.bit_count > bits_read) return;
    std::size_t position = bits_read - run.bit_count;  // of the next code's first bit, from base
    std::uint64_t* const heads = state.head.data();
    // Wide, so that a code's place in the batch goes into the address of its entry.
    std::size_t next_code = run.next_code;
    std::uint64_t previous_head = run.previous_head;
    unsigned char* out = run.out;
    // Code k of a batch: false, with nothing changed, for one that is not short. The previous
    // head with one more in its tag is the new entry's head but for its last byte.
    const auto take = [&](std::size_t code, std::size_t k) {
        // A code defined earlier in the batch goes the other way too: such codes are rare, and
        // one test against a register is cheaper than one for each code's place in the batch.
        if (code >= next_code) return false;
        const std::uint64_t head = heads[code];
        if (!lzw_short_code(head, previous_head)) return false;
        heads[next_code + k] =
            previous_head + tag_one + (std::uint64_t{first_byte(head)} << extend_shift(previous_head));
        std::memcpy(out, &head, sizeof head);
        out += head_tag(head);
        previous_head = head;
        return true;
    };
    // The codes of one load while they are short, the next code's first bit highest in word: how
    // many were taken.
    const auto take_batch = [&]<std::uint32_t... k>(std::uint64_t word,
                                                    std::integer_sequence<std::uint32_t, k...>) {
        std::uint32_t count = 0;
        if (((take((word >> (64 - (k + 1) * width)) & mask, k) && (count = k + 1, true)) && ...)) [[likely]] {
            return batch;
        }
        return count;
    };
    // A batch moves at most 7 bytes on in the stream and writes at most 7 for each code: the
    // number of batches that the bounds let through whatever the codes, counted down in one
    // register, stands for the tests of the input, the room and the table size, and is counted
    // again when it runs out.
    constexpr std::size_t most_in = 7;
    constexpr std::size_t most_out = 7 * batch;
    const auto batches_allowed = [&]() -> std::size_t {
        const auto in_left = static_cast<std::size_t>(run.in_end - base) - position / 8;
        const auto room = static_cast<std::size_t>(run.out_limit - out);
        const std::size_t codes_left = watched_size(width) - next_code;
        if (in_left < 8 || room < margin || codes_left <= batch) return 0;
        return 1 + std::min({(in_left - 8) / most_in, (room - margin) / most_out,
                             (codes_left - batch - 1) / batch});
    };
    std::size_t previous = run.previous;
    for (std::size_t allowed = batches_allowed(); allowed > 0; allowed = batches_allowed()) {
        std::uint32_t count = batch;
        for (; allowed > 0 && count == batch; --allowed) {
            const std::uint64_t word = load_big_endian(base + position / 8) << (position % 8);
            count = take_batch(word, std::make_integer_sequence<std::uint32_t, batch>{});
            if (count > 0) previous = (word >> (64 - count * width)) & mask;
            position += count * width;
            next_code += count;
        }
        if (count < batch) break;
    }
    if (next_code == run.next_code) return;
    run.previous = static_cast<std::uint32_t>(previous);
    run.previous_head = previous_head;
    run.previous_length = head_tag(previous_head);
    run.next_code = static_cast<std::uint32_t>(next_code);
    run.out = out;
    // Back to whole bytes read, the unread bits of the last one at the top of bits.
    run.in = base + (position + 7) / 8;
    run.bit_count = static_cast<std::uint32_t>(8 * static_cast<std::size_t>(run.in - base) - position);
    run.bits = run.bit_count == 0 ? 0 : std::uint64_t{run.in[-1]} << (64 - run.bit_count);
}

// The codes of one width, with the width and the table size to watch for as constants, which
// spares the loop two registers and its variable shifts: true when the table has reached that
// size and the codes widen, false when a code needs the byte-by-byte path or the table is full.
// Runs of short codes go to their own loop; every other code, and those around the bounds, one
// at a time here with every test.
template <std::uint32_t width>
[[gnu::always_inline]] inline bool lzw_take_codes(LzwState& state, LzwRun& run) {
    constexpr std::uint32_t watch = watched_size(width);
    const unsigned char* in = run.in;
    const unsigned char* const in_end = run.in_end;
    std::uint64_t bits = run.bits;
    std::uint32_t bit_count = run.bit_count;
    std::uint32_t next_code = run.next_code;
    std::uint32_t previous = run.previous;
    std::uint64_t previous_head = run.previous_head;
    std::uint32_t previous_length = run.previous_length;
    unsigned char* out = run.out;
    unsigned char* const out_limit = run.out_limit;
    // The loop of short codes is called where the next code is short, unless it gave up soon
    // the last time: on strings that come long and short in turn, its calls would cost more
    // than they save, so it then waits some codes, twice as many each time it gives up soon.
    std::uint32_t cool_off = 0;  // codes to take here before it is called again
    std::uint32_t wait = 16;     // the next cool_off
    bool widened = false;
    while (true) {
        if (cool_off > 0) {
            --cool_off;
        } else if (bit_count >= width && static_cast<std::uint32_t>(bits >> (64 - width)) < next_code &&
                   lzw_short_code(state.head[bits >> (64 - width)], previous_head)) {
            // In a record of its own, so that this loop's state stays in registers.
            LzwRun shorts = run;
            shorts.in = in;
            shorts.bits = bits;
            shorts.bit_count = bit_count;
            shorts.next_code = next_code;
            shorts.previous = previous;
            shorts.previous_head = previous_head;
            shorts.previous_length = previous_length;
            shorts.out = out;
            lzw_take_shorts<width>(state, shorts);
            if (shorts.next_code - next_code < 16) {
                cool_off = wait;
                wait = std::min(2 * wait, 1024u);
            } else {
                wait = 16;
            }
            in = shorts.in;
            bits = shorts.bits;
            bit_count = shorts.bit_count;
            next_code = shorts.next_code;
            previous = shorts.previous;
            previous_head = shorts.previous_head;
            previous_length = shorts.previous_length;
            out = shorts.out;
        }
        if (bit_count < width) {
            if (in_end - in >= 8) {
                bits |= load_big_endian(in) >> bit_count;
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
        std::uint64_t head = 0;
        std::uint32_t length = 0;
        std::uint32_t first = 0;
        if (code < next_code) [[likely]] {
            head = state.head[code];
            length = lzw_length(state, code);
            // Clear and the end code have lengths that never fit.
            if (length > static_cast<std::size_t>(out_limit - out)) break;
            first = first_byte(head);
        } else {
            // The entry about to be defined, as in lzw_decode_code; anything beyond it is left
            // to that path's message.
            if (code != next_code) break;
            length = previous_length + 1;
            if (length > static_cast<std::size_t>(out_limit - out)) break;
            first = first_byte(previous_head);
            head = lzw_extend(previous_head, previous_length, first);
        }
        bits <<= width;
        bit_count -= width;
        lzw_add_entry(state, next_code, previous, previous_head, previous_length, first);
        if (length > head_bytes) [[unlikely]] {
            lzw_copy_long(state, out, code);
        } else {
            std::memcpy(out, &head, sizeof head);
        }
        out += length;
        previous = code;
        previous_head = head;
        previous_length = length;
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
    run.previous_head = previous_head;
    run.previous_length = previous_length;
    run.out = out;
    if (widened) run.width = width + 1;
    return widened;
}

// The bulk path: whole codes whose bits lie in the input buffer within the strip's budget, whose
// strings fit before the end of the destination with room for the 8 bytes a copy may write past
// them, and that need nothing but a table entry and a copy. It stops before any other code and
// leaves it to lzw_decode_code, so every code is taken by exactly the same rules. Bytes are fetched ahead
// into a 64-bit word; those whose bits are still whole in it at the end go back, so the stream,
// bytes_left and bit_count end exactly as byte-by-byte reading leaves them.
unsigned char* lzw_take_run(StripState& strip, unsigned char* out, std::size_t count) {
    LzwState& state = strip.lzw;
    InputStream& stream = *strip.stream;
    LzwRun run{};
    run.width = static_cast<std::uint32_t>(state.code_width);
    run.next_code = static_cast<std::uint32_t>(state.next_code);
    if (count < 8 || run.next_code >= watched_size(run.width)) return out;
    const unsigned char* const in_start = stream.next;
    run.in_start = in_start;
    run.in = in_start;
    run.in_end =
        in_start + std::min<std::size_t>(strip.bytes_left, static_cast<std::size_t>(stream.end - in_start));
    run.bit_count = static_cast<std::uint32_t>(state.bit_count);
    run.bits = run.bit_count == 0 ? 0 : std::uint64_t{state.bit_buffer} << (64 - run.bit_count);
    run.previous = static_cast<std::uint32_t>(state.previous_code);
    run.previous_head = state.head[run.previous];
    run.previous_length = lzw_length(state, run.previous);
    run.out = out;
    run.out_limit = out + (count - 8);
    switch (run.width) {
        case 9:
            if (!lzw_take_codes<9>(state, run)) break;
            [[fallthrough]];
        case 10:
            if (!lzw_take_codes<10>(state, run)) break;
            [[fallthrough]];
        case 11:
            if (!lzw_take_codes<11>(state, run)) break;
            [[fallthrough]];
        default:
            lzw_take_codes<12>(state, run);
    }
    // Whole bytes still unread go back; with no code taken here, only those read here.
    const std::uint32_t back =
        std::min<std::uint32_t>(run.bit_count / 8, static_cast<std::uint32_t>(run.in - in_start));
    const std::uint32_t bit_count = run.bit_count - 8 * back;
    stream.next = run.in - back;
    strip.bytes_left -= static_cast<std::uint64_t>(stream.next - in_start);
    state.bit_buffer = bit_count == 0 ? 0 : static_cast<std::uint32_t>(run.bits >> (64 - bit_count));
    state.bit_count = static_cast<std::int32_t>(bit_count);
    state.code_width = static_cast<std::int32_t>(run.width);
    state.code_mask = (1 << run.width) - 1;
    state.next_code = static_cast<std::int32_t>(run.next_code);
    state.previous_code = static_cast<std::int32_t>(run.previous);
    return run.out;
}

}  // namespace

void lzw_begin_strip(StripState& strip, const StripPlace& place) {
    LzwState& state = strip.lzw;
    if (!state.literals_set) lzw_init_table(state);
    seek_input(*strip.stream, place.file_offset);
    state.code_width = initial_width;
    strip.bytes_left = place.byte_count;
    state.code_mask = initial_mask;
    state.bit_count = 0;
    if (lzw_get_code(strip) != clear_code) input_error("LZW missing first clear code.");
    state.next_code = first_table_code;
    state.stack_depth = 0;
    // Push the Clear back, so the strip's first lzw_next_byte handles it like any other Clear,
    // and an image that takes no byte meets it in lzw_end_strip as the optional Clear.
    state.bit_buffer |= static_cast<std::uint32_t>(clear_code) << state.bit_count;
    state.bit_count += state.code_width;
}

int lzw_next_byte(StripState& strip) {
    LzwState& state = strip.lzw;
    if (state.stack_depth > 0) {
        const auto at = static_cast<std::size_t>(state.string_length - state.stack_depth);
        --state.stack_depth;
        return state.stack[at];
    }
    return lzw_decode_code(strip);
}

void lzw_take_bytes(StripState& strip, unsigned char* destination, std::size_t count) {
    LzwState& state = strip.lzw;
    unsigned char* out = destination;
    unsigned char* const out_end = destination + count;
    while (true) {
        // The rest of a string that the byte path expanded, as far as the row goes.
        if (state.stack_depth > 0) {
            const auto pending = static_cast<std::size_t>(state.stack_depth);
            const std::size_t taken = std::min(pending, static_cast<std::size_t>(out_end - out));
            std::memcpy(out, state.stack.data() + (static_cast<std::size_t>(state.string_length) - pending),
                        taken);
            out += taken;
            state.stack_depth -= static_cast<std::int32_t>(taken);
        }
        if (out == out_end) return;
        out = lzw_take_run(strip, out, static_cast<std::size_t>(out_end - out));
        if (out == out_end) return;
        *out++ = static_cast<unsigned char>(lzw_decode_code(strip));
    }
}

void lzw_end_strip(StripState& strip) {
    LzwState& state = strip.lzw;
    // When the last entry widened the codes and none has been added since, the end code may
    // stand at the width of the last data code (older writers) or at the raised one (libtiff
    // since 4.0.8, and everything written through it). Try the old width first.
    bool lowered = false;
    if (state.next_code == (1 << (state.code_width - 1)) - 1) {
        --state.code_width;
        state.code_mask = state.next_code;
        lowered = true;
    }
    std::int32_t code = lzw_get_code(strip);
    if (lowered && code != end_code && code != clear_code) {
        // Not an end code at the old width: its bits are still in bit_buffer, so give them
        // back and read again at the raised width, bytes and budget as for any other code.
        state.bit_count += state.code_width;
        ++state.code_width;
        state.code_mask = (1 << state.code_width) - 1;
        code = lzw_get_code(strip);
    }
    if (code == clear_code) {
        state.code_width = initial_width;
        state.code_mask = initial_mask;
        code = lzw_get_code(strip);
    }
    if (code != end_code) input_error("LZW missing end of codes.");
    if (state.stack_depth != 0) input_error("LZW too many codes.");
    if (strip.bytes_left != 0) input_error("LZW too many codes.");
}

}  // namespace pixdif
