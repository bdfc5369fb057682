// Writes camera-like frame pairs for benchmarking, at 16 and at 8 bits, as big-endian uncompressed
// TIFF files. Deterministic: every run on every machine writes the same bytes, so timings can be
// compared across runs.
//
//   pixdif_make_frames FOLDER WIDTH [HEIGHT]
//
// gives FOLDER/exposure16.tif, dark16.tif, exposure8.tif and dark8.tif.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "camera_frames.hpp"
#include "tiff_write/tiff_write.hpp"

namespace {

using camera_frames::Scene;

// Expects samples to hold width * height values, row after row. A failed write ends the whole
// program with status 1, so frames written before it stay on disk.
void write_frame(const std::string& path, const Scene& scene, std::int32_t bits,
                 std::vector<std::uint16_t>& samples, const char* description) {
    std::vector<std::uint16_t*> rows(static_cast<std::size_t>(scene.height));
    // Row r starts at r * width. The pointers borrow from samples, so it must not be resized until
    // the write is done.
    for (std::size_t r = 0; r < rows.size(); ++r)
        rows[r] = samples.data() + r * static_cast<std::size_t>(scene.width);
    const pixdif::Raster raster{rows.data()};
    if (const pixdif::Fault fault =
            pixdif::write_tiff_image(path.c_str(), scene.width, scene.height, bits, raster, description)) {
        std::fprintf(stderr, "%s : %s\n", fault.path, fault.message);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fputs("usage : pixdif_make_frames FOLDER WIDTH [HEIGHT]\n", stderr);
        return 1;
    }
    const std::string folder = argv[1];
    // Text with no leading number gives 0, which the range check below rejects.
    const long width = std::strtol(argv[2], nullptr, 10);
    const long height = argc == 4 ? std::strtol(argv[3], nullptr, 10) : width;
    // Checked while still long, before the narrowing casts. It also keeps width above zero for the
    // modulo in make_scene.
    if (width < 1 || height < 1 || width > 65535 || height > 65535) {
        std::fputs("pixdif_make_frames : width and height must be 1 to 65535.\n", stderr);
        return 1;
    }
    // Both frames share one scene, so their hot columns match.
    const Scene scene =
        camera_frames::make_scene(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
    std::vector<std::uint16_t> samples;
    // Seeds differ so that each frame has its own noise, and must not be zero, since xorshift
    // would then give only zeros.
    const struct {
        const char* name;
        bool exposure;
        std::uint32_t seed;
    } frames[] = {{"exposure", true, 1}, {"dark", false, 2}};
    for (const auto& frame : frames) {
        camera_frames::render(scene, frame.exposure, frame.seed, samples);
        write_frame(folder + "/" + frame.name + "16.tif", scene, 16, samples, "benchmark frame, 16-bit");
        // Overwrites samples in place, so the 16-bit file has to be written first. A dark
        // hot-column sample of 1600 becomes 6 plus noise of 0 to 6. The next render refills the
        // buffer.
        camera_frames::to_eight_bits(samples, frame.seed + 100);
        write_frame(folder + "/" + frame.name + "8.tif", scene, 8, samples, "benchmark frame, 8-bit");
    }
    return 0;
}
