// Camera-like frames for benchmarks: an exposure (sky gradient, a broad glow, stars, hot columns,
// noise) and its matching dark frame (the same bias and hot columns, its own noise), at 16 bits and
// scaled to 8. Integer arithmetic only, so every machine makes the same samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace camera_frames {

// A 32-bit xorshift: integer only, so the noise never depends on a floating-point library.
struct Random {
    std::uint32_t state;
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

// Everything in 16-bit units; the 8-bit frames scale the signal down and use their own noise.
struct Scene {
    std::int32_t width;
    std::int32_t height;
    std::vector<std::uint32_t> glow_x;  // separable glow, 0 to 4096, so glow = x * y >> 12
    std::vector<std::uint32_t> glow_y;
    std::vector<std::uint8_t> hot_column;
};

// A smooth bump of height 4096 over a quarter of the length, from integers only.
inline std::uint32_t bump(std::int64_t at, std::int64_t centre, std::int64_t half_width) {
    const std::int64_t d = at > centre ? at - centre : centre - at;
    if (d >= half_width) return 0;
    const std::int64_t t = 4096 - d * 4096 / half_width;  // 0 at the edge, 4096 at the centre
    return static_cast<std::uint32_t>(t * t * (3 * 4096 - 2 * t) / (std::int64_t{4096} * 4096));
}

inline Scene make_scene(std::int32_t width, std::int32_t height) {
    Scene scene{width, height, {}, {}, {}};
    for (std::int32_t c = 0; c < width; ++c)
        scene.glow_x.push_back(bump(c, width * 9 / 16, width / 3 + 1));
    for (std::int32_t r = 0; r < height; ++r)
        scene.glow_y.push_back(bump(r, height * 7 / 16, height / 3 + 1));
    scene.hot_column.assign(static_cast<std::size_t>(width), 0);
    Random random{0x9e3779b9u};
    for (std::int32_t k = 0; k < width / 512 + 1; ++k) {
        scene.hot_column[random.next() % static_cast<std::uint32_t>(width)] = 1;
    }
    return scene;
}

// One frame at 16 bits: bias, hot columns, and for an exposure the gradient, the glow and the
// stars; then noise of about 6 bits, as a sensor at moderate gain gives.
inline void render(const Scene& scene, bool exposure, std::uint32_t seed,
                   std::vector<std::uint16_t>& samples) {
    const auto width = static_cast<std::size_t>(scene.width);
    const auto height = static_cast<std::size_t>(scene.height);
    samples.assign(width * height, 0);
    Random random{seed};
    for (std::size_t r = 0; r < height; ++r) {
        std::uint16_t* row = samples.data() + r * width;
        for (std::size_t c = 0; c < width; ++c) {
            std::uint32_t value = 1000 + (scene.hot_column[c] != 0 ? 600u : 0u);
            if (exposure) {
                value += static_cast<std::uint32_t>(1500 * c / width + 900 * r / height);
                value += 9 * ((scene.glow_x[c] * scene.glow_y[r]) >> 12);
            }
            const std::uint32_t noise = random.next();
            value += (noise & 31) + ((noise >> 5) & 31) + ((noise >> 10) & 15);
            row[c] = static_cast<std::uint16_t>(value);
        }
    }
    if (!exposure) return;
    // Stars: small peaks with a falling edge, about one per 40000 pixels.
    const std::size_t star_count = width * height / 40000 + 1;
    for (std::size_t k = 0; k < star_count; ++k) {
        const std::size_t sr = random.next() % height;
        const std::size_t sc = random.next() % width;
        const std::uint32_t peak = 2000 + random.next() % 40000;
        for (std::size_t dr = 0; dr < 7; ++dr) {
            for (std::size_t dc = 0; dc < 7; ++dc) {
                const std::size_t r = sr + dr;
                const std::size_t c = sc + dc;
                if (r < 3 || c < 3 || r - 3 >= height || c - 3 >= width) continue;
                const std::size_t distance = (dr > 3 ? dr - 3 : 3 - dr) + (dc > 3 ? dc - 3 : 3 - dc);
                std::uint16_t& sample = samples[(r - 3) * width + (c - 3)];
                const std::uint32_t lifted = sample + (peak >> (2 * distance));
                sample = static_cast<std::uint16_t>(lifted > 65535 ? 65535 : lifted);
            }
        }
    }
}

// The 8-bit frame of the same scene: the 16-bit signal over 256, with noise of about 3 bits.
inline void to_eight_bits(std::vector<std::uint16_t>& samples, std::uint32_t seed) {
    Random random{seed};
    for (auto& sample : samples) {
        const std::uint32_t noise = random.next();
        const std::uint32_t value = (sample >> 8) + (noise & 3) + ((noise >> 2) & 3);
        sample = static_cast<std::uint16_t>(value > 255 ? 255 : value);
    }
}

}  // namespace camera_frames
