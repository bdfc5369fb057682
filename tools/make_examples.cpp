// Remakes the two example frames in examples/: a 16-bit exposure (smooth structure, a few
// stars, noise) and a matching dark frame (bias, a hot column, noise). Deterministic, so the
// committed files can be checked against a fresh run.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tiff_write/tiff_write.hpp"

namespace {

constexpr std::int32_t example_width = 192;
constexpr std::int32_t example_height = 128;

// A small linear congruential generator: the same frames on every machine.
std::uint32_t next_random(std::uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 16;
}

void write_frame(const std::string& path, const char* description, bool exposure, std::uint32_t seed) {
    std::vector<std::vector<std::uint16_t>> rows(example_height, std::vector<std::uint16_t>(example_width));
    std::vector<std::uint16_t*> pointers;
    for (std::int32_t r = 0; r < example_height; ++r) {
        for (std::int32_t c = 0; c < example_width; ++c) {
            double value = 1000.0 + (c == 61 ? 400.0 : 0.0);  // bias and a hot column
            if (exposure) {
                const double dx = c - example_width / 2.0;
                const double dy = r - example_height / 2.0;
                value += 20000.0 * std::exp(-(dx * dx + dy * dy) / 1800.0);
                value += 8000.0 * std::exp(-((c - 40.0) * (c - 40.0) + (r - 30.0) * (r - 30.0)) / 6.0);
                value += 12000.0 * std::exp(-((c - 150.0) * (c - 150.0) + (r - 95.0) * (r - 95.0)) / 4.0);
            }
            value += static_cast<double>(next_random(seed) % 64);
            rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] =
                static_cast<std::uint16_t>(value);
        }
        pointers.push_back(rows[static_cast<std::size_t>(r)].data());
    }
    const pixdif::Raster raster{pointers.data()};
    if (const pixdif::Fault fault =
            pixdif::write_tiff_image(path.c_str(), example_width, example_height, 16, raster, description)) {
        std::fprintf(stderr, "%s : %s\n", fault.path, fault.message);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : "examples";
    write_frame(folder + "/exposure.tif", "example exposure, 16-bit", true, 1);
    write_frame(folder + "/dark.tif", "example dark frame, 16-bit", false, 2);
    return 0;
}
