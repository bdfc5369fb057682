// A PackBits encoder for building test inputs: hand-made runs for byte tables, and a whole-strip
// encoder whose run lengths can be bounded, so that literal and replicate runs of every length,
// and runs that cross rows, come out of ordinary sample arrays. Free of gtest, so the fuzzer's
// corpus generator and the micro-benchmarks encode with it too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>

#include "tiff_builder.hpp"

namespace tiff_bytes {

inline constexpr std::uint8_t packbits_no_operation = 128;

// Header n - 1, then the n bytes as they are; n from 1 to 128.
inline Bytes literal_run(const Bytes& bytes) {
    if (bytes.empty() || bytes.size() > 128) throw std::invalid_argument("literal run of 1 to 128 bytes");
    Bytes out{static_cast<std::uint8_t>(bytes.size() - 1)};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// Header 257 - count, then the byte once; count from 2 to 128.
inline Bytes replicate_run(std::uint8_t byte, std::size_t count) {
    if (count < 2 || count > 128) throw std::invalid_argument("replicate run of 2 to 128 copies");
    return {static_cast<std::uint8_t>(257 - count), byte};
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

struct PackBitsOptions {
    std::size_t max_literal = 128;    // longest literal run written, 1 to 128
    std::size_t max_replicate = 128;  // longest replicate run written, 2 to 128
    std::size_t min_replicate = 2;    // fewest equal bytes written as a replicate run, 2 to 128
    bool no_operations = false;       // put a 128 header before every run
};

// Greedy: min_replicate or more equal bytes become a replicate run, everything else literal
// runs; runs are cut at the maxima wherever they fall, rows or no rows.
inline Bytes packbits_encode(const Bytes& data, const PackBitsOptions& options = {}) {
    if (options.max_literal < 1 || options.max_literal > 128 || options.max_replicate < 2 ||
        options.max_replicate > 128 || options.min_replicate < 2 || options.min_replicate > 128) {
        throw std::invalid_argument("PackBits run lengths out of range");
    }
    // How many bytes from start on equal data[start], counted up to limit.
    auto same_from = [&](std::size_t start, std::size_t limit) {
        std::size_t end = start + 1;
        while (end < data.size() && end - start < limit && data[end] == data[start])
            ++end;
        return end - start;
    };
    Bytes out;
    std::size_t k = 0;
    while (k < data.size()) {
        if (options.no_operations) out.push_back(packbits_no_operation);
        const std::size_t same = same_from(k, std::max(options.min_replicate, options.max_replicate));
        Bytes run;
        if (same >= options.min_replicate) {
            run = replicate_run(data[k], std::min(same, options.max_replicate));
            k += std::min(same, options.max_replicate);
        } else {
            std::size_t end = k + 1;
            while (end < data.size() && end - k < options.max_literal &&
                   same_from(end, options.min_replicate) < options.min_replicate) {
                ++end;
            }
            run = literal_run(Bytes(data.begin() + static_cast<std::ptrdiff_t>(k),
                                    data.begin() + static_cast<std::ptrdiff_t>(end)));
            k = end;
        }
        out.insert(out.end(), run.begin(), run.end());
    }
    return out;
}

inline Compressor packbits(const PackBitsOptions& options = {}) {
    return [options](const Bytes& bytes) { return packbits_encode(bytes, options); };
}

}  // namespace tiff_bytes
