// LZW and PackBits encoders for building valid compressed strips: the fuzzer's seeds and the
// mutation tests' starting files. Plain and unoptimised; what matters is that every strip they
// make is one the reader accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace tiff_bytes {

// TIFF LZW: Clear first, codes of 9 to 12 bits most significant bit first, the width raised one
// code early as readers expect, a Clear before the table fills, and the end code at the width of
// the last data code.
inline std::vector<std::uint8_t> lzw_encode(const std::vector<std::uint8_t>& data) {
    constexpr std::uint32_t clear_code = 256;
    constexpr std::uint32_t end_code = 257;
    constexpr std::uint32_t first_table_code = 258;
    // The reader defines one entry less than the writer by then, so its table never overflows.
    constexpr std::uint32_t clear_at = 4094;

    std::vector<std::uint8_t> out;
    std::uint64_t bits = 0;
    std::uint32_t bit_count = 0;
    auto put = [&](std::uint32_t code, std::uint32_t width) {
        bits = (bits << width) | code;
        bit_count += width;
        while (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
        }
        bits &= (std::uint64_t{1} << bit_count) - 1;
    };

    std::unordered_map<std::uint32_t, std::uint32_t> table;  // (prefix << 8 | byte) -> code
    std::uint32_t width = 9;
    std::uint32_t next_code = first_table_code;
    put(clear_code, width);
    if (!data.empty()) {
        std::uint32_t prefix = data[0];
        for (std::size_t k = 1; k < data.size(); ++k) {
            const std::uint32_t key = (prefix << 8) | data[k];
            const auto found = table.find(key);
            if (found != table.end()) {
                prefix = found->second;
                continue;
            }
            put(prefix, width);
            table.emplace(key, next_code++);
            if (next_code == clear_at) {
                put(clear_code, width);
                table.clear();
                next_code = first_table_code;
                width = 9;
            } else if (next_code == (1u << width) && width < 12) {
                ++width;
            }
            prefix = data[k];
        }
        put(prefix, width);
    }
    put(end_code, width);
    if (bit_count > 0) out.push_back(static_cast<std::uint8_t>(bits << (8 - bit_count)));
    return out;
}

// PackBits: replicate runs for two or more equal bytes, literal runs otherwise, each at most 128
// bytes. Runs go on across rows, which the reader allows within a strip.
inline std::vector<std::uint8_t> packbits_encode(const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out;
    std::size_t k = 0;
    while (k < data.size()) {
        std::size_t run = 1;
        while (k + run < data.size() && run < 128 && data[k + run] == data[k])
            ++run;
        if (run >= 2) {
            out.push_back(static_cast<std::uint8_t>(257 - run));
            out.push_back(data[k]);
            k += run;
            continue;
        }
        std::size_t literal = 1;
        while (k + literal < data.size() && literal < 128 &&
               (k + literal + 1 >= data.size() || data[k + literal] != data[k + literal + 1])) {
            ++literal;
        }
        out.push_back(static_cast<std::uint8_t>(literal - 1));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(k),
                   data.begin() + static_cast<std::ptrdiff_t>(k + literal));
        k += literal;
    }
    return out;
}

}  // namespace tiff_bytes
