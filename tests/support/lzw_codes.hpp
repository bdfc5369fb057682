// LZW strips for tests: codes of explicit widths packed most significant bit first, a writer
// that gives each code the width a reader expects, and a real encoder on top of it with
// control over where Clear codes stand, how far the table fills and how wide the end code is.
// Free of gtest, so the fuzzer's corpus generator and the micro-benchmarks encode with it too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "tiff_builder.hpp"

namespace tiff_bytes {

inline constexpr std::uint32_t lzw_clear = 256;
inline constexpr std::uint32_t lzw_end = 257;

struct LzwCode {
    std::uint32_t value = 0;
    int width = 9;
};

// The codes packed most significant bit first; the last byte is completed with zero bits.
inline Bytes lzw_codes(const std::vector<LzwCode>& codes) {
    Bytes out;
    std::uint64_t accumulator = 0;
    int filled = 0;
    for (const LzwCode& code : codes) {
        accumulator = (accumulator << code.width) | (code.value & ((1u << code.width) - 1));
        filled += code.width;
        while (filled >= 8) {
            filled -= 8;
            out.push_back(static_cast<std::uint8_t>(accumulator >> filled));
        }
    }
    if (filled > 0) out.push_back(static_cast<std::uint8_t>(accumulator << (8 - filled)));
    return out;
}

// Where the code after the last data code stands when that code has just raised the width:
// at the old width (older writers) or at the raised one (libtiff since 4.0.8).
enum class EndWidth { old_width, raised_width };

// Gives every code the width a reader has at that point: 9 after a Clear, one more as the
// reader's next table code reaches 511, 1023 and 2047. The first data code after a Clear
// defines no entry; every later one defines one.
class LzwCodeWriter {
public:
    LzwCodeWriter() { clear(); }

    void clear() {
        codes_.push_back({lzw_clear, width_});
        width_ = 9;
        next_code_ = 258;
        fresh_ = true;
        widened_ = false;
    }

    void data(std::uint32_t code) {
        codes_.push_back({code, width_});
        widened_ = false;
        if (!fresh_) {
            ++next_code_;
            if (next_code_ == (1u << width_) - 1 && width_ < 12) {
                ++width_;
                widened_ = true;
            }
        }
        fresh_ = false;
    }

    // The end code, after a Clear when clear_first is set.
    void end(EndWidth end_width = EndWidth::old_width, bool clear_first = false) {
        if (widened_ && end_width == EndWidth::old_width) --width_;
        if (clear_first) clear();
        codes_.push_back({lzw_end, width_});
    }

    // The reader's next table code: 258 after a Clear, 4096 once the table is full.
    std::uint32_t next_code() const { return next_code_; }
    // Whether the last data code raised the width, so that an end code now has two widths.
    bool at_width_boundary() const { return widened_; }
    const std::vector<LzwCode>& codes() const { return codes_; }
    Bytes bytes() const { return lzw_codes(codes_); }

private:
    std::vector<LzwCode> codes_;
    int width_ = 9;
    std::uint32_t next_code_ = 258;
    bool fresh_ = true;
    bool widened_ = false;
};

struct LzwOptions {
    EndWidth end_width = EndWidth::old_width;
    bool clear_before_end = false;
    // Input positions at which the current string is cut and a Clear starts a new table.
    std::set<std::size_t> clear_before;
    // The reader's next table code at which a Clear starts a new table: 4096 fills the table,
    // lower values put Clear codes in the middle of short data.
    std::uint32_t clear_at = 4096;
};

// Greedy LZW: the longest string in the table, then a new entry of that string and the next
// byte, while the table has room.
inline LzwCodeWriter lzw_encode_codes(const Bytes& data, const LzwOptions& options = {}) {
    LzwCodeWriter writer;
    // child[code * 256 + byte] is the entry for code's string followed by byte, valid while
    // its stamp matches the table generation, so a Clear costs nothing. The table is kept from
    // call to call: fixtures and benchmarks encode thousands of one-row strips, and clearing
    // 6 MiB for each would cost more than encoding them.
    thread_local std::vector<std::uint16_t> child(4096 * 256);
    thread_local std::vector<std::uint32_t> stamp(4096 * 256, 0);
    thread_local std::uint32_t generation = 0;
    std::uint32_t next_entry = 258;
    auto restart = [&] {
        if (++generation == 0) {
            std::fill(stamp.begin(), stamp.end(), 0);
            generation = 1;
        }
        next_entry = 258;
    };
    restart();
    const auto clear = [&] {
        writer.clear();
        restart();
    };
    if (data.empty()) {
        writer.end(options.end_width, options.clear_before_end);
        return writer;
    }
    std::uint32_t current = data[0];
    for (std::size_t k = 1; k < data.size(); ++k) {
        const std::uint32_t byte = data[k];
        if (options.clear_before.count(k) != 0) {
            writer.data(current);
            clear();
            current = byte;
            continue;
        }
        const std::size_t slot = std::size_t{current} * 256 + byte;
        if (stamp[slot] == generation) {
            current = child[slot];
            continue;
        }
        writer.data(current);
        if (next_entry < 4096) {
            child[slot] = static_cast<std::uint16_t>(next_entry++);
            stamp[slot] = generation;
        }
        // The table is full once it holds entry 4095: a reader takes no further data code.
        if (writer.next_code() >= std::min(options.clear_at, std::uint32_t{4096})) clear();
        current = byte;
    }
    writer.data(current);
    writer.end(options.end_width, options.clear_before_end);
    return writer;
}

inline Bytes lzw_encode(const Bytes& data, const LzwOptions& options = {}) {
    return lzw_encode_codes(data, options).bytes();
}

// What a strip's codes decode to, by the book: a table of whole strings, no bulk path and no
// shared state, for checking the decoder on code sequences that no encoder writes.
inline Bytes lzw_reference_decode(const std::vector<LzwCode>& codes) {
    std::vector<Bytes> table;
    Bytes previous;
    Bytes out;
    for (const LzwCode& code : codes) {
        if (code.value == lzw_clear) {
            table.assign(258, {});
            for (std::uint32_t literal = 0; literal < 256; ++literal)
                table[literal] = {static_cast<std::uint8_t>(literal)};
            previous.clear();
            continue;
        }
        if (code.value == lzw_end) break;
        Bytes string = previous;
        if (code.value < table.size()) {
            string = table[code.value];
        } else {
            string.push_back(previous[0]);
        }
        if (!previous.empty()) {
            previous.push_back(string[0]);
            table.push_back(previous);
        }
        out.insert(out.end(), string.begin(), string.end());
        previous = string;
    }
    return out;
}

// A table generation of long strings that share little: a run defines the strings of 2 to 1201
// copies of one byte, then the longest is followed by another byte, over and over, so that
// nearly every later entry is a string of some 1200 bytes that no earlier one continues into
// (1.3 MB of them). Every so often the newest such entry comes back, and then the entry after
// it as the code it defines. Literals after a Clear fill the last row of row_bytes.
inline LzwCodeWriter lzw_long_branches(std::size_t row_bytes) {
    constexpr std::uint32_t longest_run = 1201;  // a copy of it reaches past its end
    LzwCodeWriter writer;
    writer.data('a');
    while (writer.next_code() < 258 + longest_run - 1)
        writer.data(writer.next_code());
    const std::uint32_t run = writer.next_code() - 1;
    for (std::uint32_t k = 0; writer.next_code() < 4090; ++k) {
        writer.data(run);
        writer.data('b');
        if (k % 8 == 7) {
            writer.data(writer.next_code() - 1);
            writer.data(writer.next_code());
        }
    }
    writer.clear();
    const std::size_t decoded = lzw_reference_decode(writer.codes()).size();
    for (std::size_t k = decoded % row_bytes; k % row_bytes != 0; ++k)
        writer.data(static_cast<std::uint32_t>('c' + k % 3));
    writer.end();
    return writer;
}

// For build_tiff: every strip encoded with the same options.
inline Compressor lzw_compressor(LzwOptions options = {}) {
    return [options](const Bytes& data) { return lzw_encode(data, options); };
}

}  // namespace tiff_bytes
