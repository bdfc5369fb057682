// LZW strips (Compression 5), encoded by hand as the reader decodes them: 9 to 12-bit codes, most
// significant bit first, a Clear first and an end code last. The codes widen and the table is
// cleared where libtiff's encoder does it, which every reader follows: a code of the next width
// once the table's next entry passes 511, 1023 and 2047, and a Clear once that entry would be 4094.
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tiff_write/strip_encoder.hpp"

namespace pixdif {

namespace {

constexpr std::uint32_t clear_code = lzw_clear_code;
constexpr std::uint32_t end_code = lzw_end_code;
constexpr std::uint32_t first_table_code = lzw_first_table_code;
constexpr std::uint32_t initial_width = lzw_initial_width;
// The entry after the last one a table gets: a Clear is written instead of defining it.
constexpr std::uint32_t table_limit = 4094;
// Data codes a table generation takes before its Clear.
constexpr std::uint64_t codes_per_table = table_limit - first_table_code;

// The table maps a string's code and the next byte to the code of the longer string. A slot holds
// the 20-bit key (code << 8 | byte) above the 12-bit code; 0 is empty, as no entry's code is 0.
// Twice as many slots as a table's entries keep the probes short, and the slots are few enough
// to clear at every Clear.
constexpr std::uint32_t slot_bits = 13;
constexpr std::uint32_t slot_count = std::uint32_t{1} << slot_bits;
static_assert(slot_count >= 2 * codes_per_table);

struct LzwEncoder {
    std::uint32_t slots[slot_count];
};

inline std::uint32_t lzw_slot_of(std::uint32_t key) {
    return (key * 0x9e3779b1u) >> (32 - slot_bits);
}

// Codes packed most significant bit first; bits holds at most 7 pending bits between codes.
struct CodeSink {
    unsigned char* out;
    std::uint64_t bits = 0;
    std::uint32_t bit_count = 0;
};

inline void lzw_put_code(CodeSink& sink, std::uint32_t code, std::uint32_t width) {
    sink.bits = (sink.bits << width) | code;
    sink.bit_count += width;
    while (sink.bit_count >= 8) {
        sink.bit_count -= 8;
        *sink.out++ = static_cast<unsigned char>(sink.bits >> sink.bit_count);
    }
}

}  // namespace

std::uint64_t lzw_bound(std::uint64_t raw_bytes) {
    if (raw_bytes > (std::uint64_t{1} << 56)) return UINT64_MAX;
    // At most one data code a byte, a Clear at the start, one after every full table and one
    // before the end code, each of at most 12 bits.
    const std::uint64_t codes = raw_bytes + raw_bytes / codes_per_table + 3;
    return codes * 12 / 8 + 1;
}

void* lzw_make_encoder() {
    return new (std::nothrow) LzwEncoder;
}

void lzw_release_encoder(void* encoder) {
    delete static_cast<LzwEncoder*>(encoder);
}

std::size_t lzw_encode_strip(void* encoder, const unsigned char* raw, std::size_t count, unsigned char* out) {
    assert(count > 0);
    std::uint32_t* const slots = static_cast<LzwEncoder*>(encoder)->slots;
    std::memset(slots, 0, sizeof(LzwEncoder::slots));
    CodeSink sink{out};
    std::uint32_t width = initial_width;
    std::uint32_t next_entry = first_table_code;
    lzw_put_code(sink, clear_code, width);
    // The code of the longest string of the table that the bytes so far end with.
    std::uint32_t current = raw[0];
    for (std::size_t k = 1; k < count; ++k) {
        const std::uint32_t byte = raw[k];
        const std::uint32_t key = current << 8 | byte;
        std::uint32_t slot = lzw_slot_of(key);
        for (;;) {
            const std::uint32_t held = slots[slot];
            if (held == 0) break;
            if (held >> 12 == key) break;
            slot = (slot + 1) & (slot_count - 1);
        }
        if (slots[slot] != 0) {
            current = slots[slot] & 0xfffu;
            continue;
        }
        lzw_put_code(sink, current, width);
        slots[slot] = key << 12 | next_entry;
        ++next_entry;
        if (next_entry == table_limit) {
            lzw_put_code(sink, clear_code, width);
            std::memset(slots, 0, sizeof(LzwEncoder::slots));
            width = initial_width;
            next_entry = first_table_code;
        } else if (next_entry > (std::uint32_t{1} << width) - 1) {
            ++width;
        }
        current = byte;
    }
    lzw_put_code(sink, current, width);
    // The last code counts as defining an entry, as in the reader, which reads the end code at
    // the width that entry gives (or after a Clear, when it fills the table).
    ++next_entry;
    if (next_entry == table_limit) {
        lzw_put_code(sink, clear_code, width);
        width = initial_width;
    } else if (next_entry > (std::uint32_t{1} << width) - 1) {
        ++width;
    }
    lzw_put_code(sink, end_code, width);
    if (sink.bit_count > 0) *sink.out++ = static_cast<unsigned char>(sink.bits << (8 - sink.bit_count));
    const auto size = static_cast<std::size_t>(sink.out - out);
    assert(size <= lzw_bound(count));
    return size;
}

}  // namespace pixdif
