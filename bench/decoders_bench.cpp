// Micro-benchmarks of the strip decoders, in decoded bytes per second, on a camera-like frame:
// - next_byte: one strip taken byte by byte through the decoder table, as the plain row loop does;
// - read_tiff_image: whole images in strips of one row, as libtiff writes them, through the row
//   loop the tool runs (the decoder inlined, and the bulk row paths where they apply); lzw_steps
//   in strips of 64 rows of flat tiles, for long strings.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "camera_frames.hpp"
#include "support/compression.hpp"
#include "support/tiff_builder.hpp"
#include "tiff_read/strip_decoder.hpp"
#include "tiff_read/tiff_read.hpp"

namespace {

using tiff_bytes::Bytes;

constexpr std::int32_t frame_size = 1024;

std::vector<std::string> files_to_remove;

std::string bench_file(const std::string& name, const Bytes& bytes) {
    const std::string path = "/tmp/pixdif_bench_" + std::to_string(getpid()) + "_" + name;
    tiff_bytes::write_file(path, bytes);
    files_to_remove.push_back(path);
    return path;
}

// A camera frame, or with steps set a frame of flat tiles, as a label map or a mask gives, whose
// LZW strings run to hundreds of bytes.
tiff_bytes::Image camera_image(std::uint32_t bits, bool little_endian, std::uint32_t compression,
                               std::uint32_t predictor, bool steps = false) {
    const camera_frames::Scene scene = camera_frames::make_scene(frame_size, frame_size);
    tiff_bytes::Image image;
    image.width = frame_size;
    image.height = frame_size;
    image.bits_per_sample = bits;
    camera_frames::render(scene, true, 1, image.samples);
    if (bits == 8) camera_frames::to_eight_bits(image.samples, 101);
    if (steps) {
        for (std::int32_t r = 0; r < frame_size; ++r) {
            for (std::int32_t c = 0; c < frame_size; ++c) {
                const auto tile = static_cast<std::uint32_t>((r / 64) * 7 + (c / 96) * 3) % 16;
                image.samples[static_cast<std::size_t>(r) * frame_size + static_cast<std::size_t>(c)] =
                    static_cast<std::uint16_t>(tile << (bits - 4));
            }
        }
    }
    image.little_endian = little_endian;
    image.compression = compression;
    image.predictor = predictor;
    image.rows_per_strip = steps ? 64 : 1;  // strings go on across the rows of a tile
    return image;
}

// The whole frame as a single strip at offset 0 of a file of its own.
void register_next_byte(const char* name, const pixdif::StripDecoder& decoder, std::uint32_t compression,
                        std::uint32_t predictor) {
    tiff_bytes::Image image = camera_image(16, false, compression, predictor);
    const Bytes plain = tiff_bytes::pack_rows(image, 0, image.height);
    const Bytes stored = tiff_bytes::compressor_for(compression)(plain);
    const std::string path = bench_file(std::string("strip_") + name, stored);
    const auto stored_size = static_cast<std::uint32_t>(stored.size());
    const std::size_t decoded = plain.size();
    benchmark::RegisterBenchmark((std::string("next_byte/") + name).c_str(),
                                 [&decoder, path, stored_size, decoded](benchmark::State& state) {
                                     static auto* const input = new pixdif::InputState;
                                     pixdif::select_input(*input);
                                     for (auto _ : state) {
                                         pixdif::input_state->path = path.c_str();
                                         pixdif::open_input(path.c_str());
                                         pixdif::StripPlace place;
                                         place.byte_count = stored_size;
                                         decoder.begin_strip(input->strip, place);
                                         int sum = 0;
                                         for (std::size_t k = 0; k < decoded; ++k)
                                             sum += decoder.next_byte(input->strip);
                                         decoder.end_strip(input->strip);
                                         pixdif::close_input();
                                         benchmark::DoNotOptimize(sum);
                                     }
                                     state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                                                             static_cast<std::int64_t>(decoded));
                                 });
}

void register_read_image(const char* name, std::uint32_t bits, bool little_endian, std::uint32_t compression,
                         std::uint32_t predictor, bool steps = false) {
    const tiff_bytes::Image image = camera_image(bits, little_endian, compression, predictor, steps);
    const std::string path =
        bench_file(std::string("image_") + name, build_tiff(image, tiff_bytes::compressor_for(compression)));
    const auto decoded = static_cast<std::int64_t>(frame_size) * frame_size * (bits / 8);
    benchmark::RegisterBenchmark(
        (std::string("read_tiff_image/") + name).c_str(), [path, decoded](benchmark::State& state) {
            for (auto _ : state) {
                pixdif::Raster raster;
                static auto* const input = new pixdif::InputState;
                if (pixdif::read_tiff_image(*input, path.c_str(), nullptr, nullptr, nullptr, &raster,
                                            nullptr)) {
                    state.SkipWithError("refused");
                    break;
                }
                benchmark::DoNotOptimize(raster.rows[frame_size - 1][0]);
                for (std::int32_t r = 0; r < frame_size; ++r)
                    std::free(raster.rows[r]);
                std::free(raster.rows);
            }
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * decoded);
        });
}

}  // namespace

int main(int argc, char** argv) {
    register_next_byte("raw", pixdif::raw_strip_decoder, 1, 1);
    register_next_byte("lzw", pixdif::lzw_strip_decoder, 5, 1);
    register_next_byte("lzw_predictor", pixdif::lzw_strip_decoder, 5, 2);
    register_next_byte("packbits", pixdif::packbits_strip_decoder, 32773, 1);
    for (const std::uint32_t bits : {16u, 8u}) {
        const std::string depth = std::to_string(bits);
        register_read_image(("raw_be_" + depth).c_str(), bits, false, 1, 1);
        register_read_image(("raw_le_" + depth).c_str(), bits, true, 1, 1);
        register_read_image(("lzw_" + depth).c_str(), bits, false, 5, 1);
        register_read_image(("lzw_predictor_" + depth).c_str(), bits, false, 5, 2);
        register_read_image(("packbits_" + depth).c_str(), bits, false, 32773, 1);
        register_read_image(("lzw_steps_" + depth).c_str(), bits, false, 5, 1, true);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& path : files_to_remove)
        std::remove(path.c_str());
    return 0;
}
