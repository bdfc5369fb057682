// Pseudo-random numbers that are the same on every machine and with every standard library, so a
// case that fails somewhere fails everywhere: a linear congruential generator whose whole state is
// the seed the caller holds. Free of gtest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tiff_bytes {

// Moves seed on to the next number of its sequence and gives that number. The low bits repeat
// quickly: callers take the bits from 8 up.
inline std::uint32_t next_random(std::uint32_t& seed) {
    seed = seed * 1103515245u + 12345u;
    return seed;
}

// count samples of 16 bits each, bits 12 to 27 of successive numbers.
inline std::vector<std::uint16_t> random_samples(std::size_t count, std::uint32_t seed) {
    std::vector<std::uint16_t> samples(count);
    for (auto& sample : samples)
        sample = static_cast<std::uint16_t>(next_random(seed) >> 12);
    return samples;
}

}  // namespace tiff_bytes
