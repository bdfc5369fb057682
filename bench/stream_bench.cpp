// Deflate and Zstandard on a camera frame, in decoded bytes per second: the libraries called
// directly on the stored strips (zlib's inflate and libdeflate's whole-buffer decoder for Deflate,
// libzstd for Zstandard), each strip into a buffer of its own, against the tool's reader on the
// same strips in a file, row by row through the row loop. The first shows what a library can do,
// the second what the glue between it and the rows costs. Strips of 2 rows (as tiffcp writes
// 16-bit frames of this width) and the whole frame as one strip; level 6 for Deflate and 9 for
// Zstandard, libtiff's defaults.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "camera_frames.hpp"
#include "support/deflate_encode.hpp"
#include "support/tiff_builder.hpp"
#include "tiff_read/strip_decoder.hpp"
#include "tiff_read/tiff_read.hpp"

namespace {

using tiff_bytes::Bytes;

// Strip heights passed to make_strips have to divide this evenly, as 2 and frame_size itself do:
// the strips are built and sized as full ones, with no shorter strip at the end.
constexpr std::int32_t frame_size = 2048;

// Filled as the strips are made and emptied from disk by main, once no benchmark will open them
// again.
std::vector<std::string> files_to_remove;

tiff_bytes::Image camera_image(std::uint32_t compression, std::uint32_t predictor,
                               std::uint32_t rows_per_strip) {
    const camera_frames::Scene scene = camera_frames::make_scene(frame_size, frame_size);
    tiff_bytes::Image image;
    image.width = frame_size;
    image.height = frame_size;
    image.bits_per_sample = 16;
    camera_frames::render(scene, true, 1, image.samples);
    image.compression = compression;
    image.predictor = predictor;
    image.rows_per_strip = rows_per_strip;
    return image;
}

// Only 50000 selects Zstandard; every other code falls to Deflate, so a further compression needs
// a branch of its own here.
Bytes encode(std::uint32_t compression, const Bytes& bytes) {
    return compression == 50000 ? tiff_bytes::zstd_encode(bytes, 9) : tiff_bytes::deflate_encode(bytes, 6);
}

// One set of strips in two forms, so that the library and the tool are timed on the same data:
// held in memory for the library, and as a file for the tool.
struct Strips {
    std::vector<Bytes> stored;
    std::size_t strip_bytes = 0;  // decoded bytes of a whole strip
    std::size_t decoded = 0;      // of the frame
    std::string path;             // the same strips in a file
};

Strips make_strips(const char* name, std::uint32_t compression, std::uint32_t predictor,
                   std::uint32_t rows_per_strip) {
    const tiff_bytes::Image image = camera_image(compression, predictor, rows_per_strip);
    Strips strips;
    for (std::uint32_t first = 0; first < image.height; first += rows_per_strip)
        strips.stored.push_back(encode(compression, tiff_bytes::pack_rows(image, first, rows_per_strip)));
    // Two bytes a sample: strips of 2 rows decode to 2 * 2048 * 2 = 8192 bytes each, and the
    // frame, 1024 such strips, to 8388608. The size_t operand keeps the products from being
    // computed in 32 bits.
    strips.strip_bytes = std::size_t{rows_per_strip} * frame_size * 2;
    strips.decoded = std::size_t{frame_size} * frame_size * 2;
    // The process id keeps two runs at the same time apart, and the name keeps the sets of one run
    // apart.
    strips.path = "/tmp/pixdif_bench_" + std::to_string(getpid()) + "_" + name + ".tif";
    tiff_bytes::write_file(strips.path,
                           build_tiff(image, [&](const Bytes& bytes) { return encode(compression, bytes); }));
    files_to_remove.push_back(strips.path);
    return strips;
}

// Called after the timing loop, when the iteration count is final. It counts decoded bytes, not
// stored ones, so rates compare across compressions.
void bytes_processed(benchmark::State& state, std::size_t decoded) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(decoded));
}

void zlib_inflate(benchmark::State& state, const Strips& strips) {
    std::vector<unsigned char> out(strips.strip_bytes);
    // Zeroed because inflateInit reads the allocator fields, where null picks zlib's own
    // allocator.
    z_stream stream{};
    inflateInit(&stream);
    for (auto _ : state) {
        for (const Bytes& strip : strips.stored) {
            // Readies the stream for the next strip while keeping its memory, so setup is not
            // timed for each strip.
            inflateReset(&stream);
            // zlib declares next_in without const by default, but inflate does not write to its
            // input.
            stream.next_in = const_cast<unsigned char*>(strip.data());
            stream.avail_in = static_cast<uInt>(strip.size());
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            // The buffer holds the whole strip, so one call with Z_FINISH has to reach the end of
            // the stream; any other result marks the benchmark as failed.
            if (inflate(&stream, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate");
        }
        benchmark::DoNotOptimize(out.data());
    }
    inflateEnd(&stream);
    bytes_processed(state, strips.decoded);
}

void libdeflate_decompress(benchmark::State& state, const Strips& strips) {
    std::vector<unsigned char> out(strips.strip_bytes);
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        for (const Bytes& strip : strips.stored) {
            // With null for the decoded size, libdeflate succeeds only if the strip fills the
            // buffer exactly, so a short strip counts as an error too.
            if (libdeflate_zlib_decompress(decompressor, strip.data(), strip.size(), out.data(), out.size(),
                                           nullptr) != LIBDEFLATE_SUCCESS)
                state.SkipWithError("libdeflate");
        }
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_decompressor(decompressor);
    bytes_processed(state, strips.decoded);
}

void zstd_decompress(benchmark::State& state, const Strips& strips) {
    std::vector<unsigned char> out(strips.strip_bytes);
    // One context serves every strip, which keeps its allocation out of the timing.
    ZSTD_DCtx* context = ZSTD_createDCtx();
    for (auto _ : state) {
        for (const Bytes& strip : strips.stored) {
            // The call returns either the decoded size or an error code in the same size_t, and
            // ZSTD_isError tells them apart.
            if (ZSTD_isError(
                    ZSTD_decompressDCtx(context, out.data(), out.size(), strip.data(), strip.size())))
                state.SkipWithError("zstd");
        }
        benchmark::DoNotOptimize(out.data());
    }
    ZSTD_freeDCtx(context);
    bytes_processed(state, strips.decoded);
}

// The tool's reader: every row of the frame, as the driver takes them.
void pixdif_rows(benchmark::State& state, const Strips& strips) {
    // The benchmark library may call this function several times, and several benchmarks share it;
    // being static, the state is created once and reused.
    static auto* const input = new pixdif::InputState;
    pixdif::select_input(*input);
    for (auto _ : state) {
        // Opening and closing are inside the loop, so the tool's figure includes reading the
        // file's tables, which the library side never does.
        pixdif::open_tiff_image(strips.path.c_str(), nullptr, nullptr, nullptr, nullptr);
        pixdif::begin_tiff_rows();
        const void* row = nullptr;
        for (std::int32_t r = 0; r < frame_size; ++r)
            row = pixdif::read_tiff_row();
        benchmark::DoNotOptimize(row);
        pixdif::close_tiff_image();
    }
    bytes_processed(state, strips.decoded);
}

// The lambdas hold a reference to strips and run only later, from RunSpecifiedBenchmarks, so
// strips has to outlive this call.
void register_pair(const std::string& name, const Strips& strips,
                   void (*library)(benchmark::State&, const Strips&), const char* library_name) {
    benchmark::RegisterBenchmark((name + "/" + library_name).c_str(),
                                 [&strips, library](benchmark::State& state) { library(state, strips); });
    benchmark::RegisterBenchmark((name + "/pixdif").c_str(),
                                 [&strips](benchmark::State& state) { pixdif_rows(state, strips); });
}

}  // namespace

int main(int argc, char** argv) {
    // Static, so that the references and pointers kept by the registered benchmarks stay valid.
    // All five sets are encoded and written here, before the command line is parsed, whichever
    // benchmarks it selects.
    static const Strips deflate = make_strips("deflate", 8, 1, 2);
    static const Strips deflate_predictor = make_strips("deflate_predictor", 8, 2, 2);
    static const Strips deflate_one = make_strips("deflate_one_strip", 8, 1, frame_size);
    static const Strips zstd = make_strips("zstd", 50000, 1, 2);
    static const Strips zstd_one = make_strips("zstd_one_strip", 50000, 1, frame_size);
    // Spelling out the first pair fixes the element type for the others. The pairs hold pointers,
    // so no strips are copied.
    for (const auto& [name, strips] : {std::pair{"deflate", &deflate},
                                       {"deflate_predictor", &deflate_predictor},
                                       {"deflate_one_strip", &deflate_one}}) {
        // register_pair takes a single library, so Deflate's second one is registered separately,
        // giving three benchmarks for each Deflate set and two for each Zstandard set.
        benchmark::RegisterBenchmark(
            (std::string(name) + "/libdeflate").c_str(),
            [strips](benchmark::State& state) { libdeflate_decompress(state, *strips); });
        register_pair(name, *strips, zlib_inflate, "zlib");
    }
    register_pair("zstd", zstd, zstd_decompress, "libzstd");
    register_pair("zstd_one_strip", zstd_one, zstd_decompress, "libzstd");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Last, because every iteration of pixdif_rows opens its file anew.
    for (const auto& path : files_to_remove)
        std::remove(path.c_str());
    return 0;
}
