// Strip encoders for fixtures and benchmarks: TIFF LZW (codes most significant bit first, the
// width raised one code early, Clear before the table fills) and PackBits. Plain reference
// encoders, free of gtest so the micro-benchmarks can use them too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace strip_encoding {

using Bytes = std::vector<std::uint8_t>;

struct BitWriter {
    Bytes out;
    std::uint32_t buffer = 0;
    int count = 0;

    void put(std::uint32_t code, int width) {
        buffer = (buffer << width) | code;
        count += width;
        while (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> count));
        }
        buffer &= (1u << count) - 1;
    }
    Bytes finish() {
        if (count > 0) out.push_back(static_cast<std::uint8_t>(buffer << (8 - count)));
        count = 0;
        return out;
    }
};

// clear_at: the table size at which the encoder starts afresh (4094 as libtiff writes; tests may
// lower it to put Clear codes in the middle of short data).
inline Bytes lzw_encode(const Bytes& data, std::uint32_t clear_at = 4094) {
    constexpr std::uint32_t clear_code = 256;
    constexpr std::uint32_t end_code = 257;
    // (prefix code, byte) -> the code of that string, stamped with the table generation, so that
    // a Clear costs nothing.
    std::vector<std::uint32_t> child(4096 * 256, 0);
    std::uint32_t generation = 1;
    BitWriter bits;
    int width = 9;
    std::uint32_t next_code = 258;
    bits.put(clear_code, width);
    if (data.empty()) {
        bits.put(end_code, width);
        return bits.finish();
    }
    std::uint32_t string = data[0];
    for (std::size_t k = 1; k < data.size(); ++k) {
        const std::uint32_t key = string * 256 + data[k];
        if (child[key] >> 12 == generation) {
            string = child[key] & 0xfff;
            continue;
        }
        bits.put(string, width);
        child[key] = generation << 12 | next_code++;
        // The reader adds its entries one code behind the writer, so it raises the width at 511,
        // 1023 and 2047, one code before the writer's table needs it.
        if (next_code == (1u << width) && width < 12) ++width;
        if (next_code >= clear_at) {
            bits.put(clear_code, width);
            width = 9;
            next_code = 258;
            ++generation;
        }
        string = data[k];
    }
    bits.put(string, width);
    bits.put(end_code, width);
    return bits.finish();
}

// Replicate runs for two equal bytes or more, literal runs between them, up to 128 bytes each.
inline Bytes packbits_encode(const Bytes& data) {
    Bytes out;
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
        std::size_t end = k + 1;
        while (end < data.size() && end - k < 128 && !(end + 1 < data.size() && data[end] == data[end + 1]))
            ++end;
        out.push_back(static_cast<std::uint8_t>(end - k - 1));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(k),
                   data.begin() + static_cast<std::ptrdiff_t>(end));
        k = end;
    }
    return out;
}

}  // namespace strip_encoding
