// What the decoding library alone takes on a pair of frames: every stored strip or tile of each
// file's first page, read into memory first, is decoded by the library the tool hands it to
// (libdeflate whole for Deflate, libzstd for Zstandard) into one buffer, with nothing else done.
// The median of ROUNDS passes over all the files, in seconds, is the least a run that decodes
// them can take on one core, before it reads a byte of a file or writes one of the result.
//
//   pixdif_library_floor ROUNDS FILE...
//
// The tool streams a Deflate strip of more than 1 MiB through zlib instead; the frames this is
// for have strips and tiles far smaller. A strip the library refuses ends the program with
// status 1.
#include <libdeflate.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tiff_format/tiff_format.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/strip_decoder.hpp"
#include "tiff_read/tiff_read.hpp"

namespace {

using pixdif::input_state;

struct Stored {
    std::vector<unsigned char> bytes;
    std::size_t decoded = 0;  // bytes the strip or tile decodes to
};

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "pixdif_library_floor: %s\n", why.c_str());
    std::exit(1);
}

// The first page's strips or tiles, through the tool's own reader of the tables.
std::vector<Stored> stored_parts(const char* path, std::uint16_t& compression) {
    static auto* const input = new pixdif::InputState;
    pixdif::select_input(*input);
    pixdif::open_tiff_image(path, nullptr, nullptr, nullptr, nullptr);
    pixdif::begin_tiff_rows();
    pixdif::ImageLayout& image = input_state->image;
    compression = pixdif::get_tag_short(image.directory, pixdif::tag_compression, pixdif::compression_none);
    const std::uint64_t row_bytes = (std::uint64_t{image.width} * image.bits_per_sample + 7) / 8;
    std::uint32_t count = image.strip_count;
    std::uint32_t rows = image.rows_per_strip;
    std::uint64_t part_row_bytes = row_bytes;
    if (image.tiles.tile_width != 0) {
        // Counted in 64 bits, as the reader does: the sum cannot wrap, and the reader has checked that
        // the count fits in 32.
        const std::uint64_t length = image.tiles.tile_length;
        count = static_cast<std::uint32_t>(image.tiles.tiles_across * ((image.height + length - 1) / length));
        rows = image.tiles.tile_length;
        part_row_bytes = image.tiles.tile_row_bytes;
    }
    std::vector<std::uint64_t> offsets(count);
    std::vector<std::uint64_t> byte_counts(count);
    pixdif::read_tag_array(image.offset_array, 0, count, offsets.data());
    pixdif::read_tag_array(image.byte_count_array, 0, count, byte_counts.data());
    std::vector<Stored> parts(count);
    for (std::uint32_t k = 0; k < count; ++k) {
        parts[k].bytes.resize(byte_counts[k]);
        pixdif::seek_input(offsets[k]);
        if (pixdif::read_block(parts[k].bytes.data(), parts[k].bytes.size()) != parts[k].bytes.size())
            fail(std::string(path) + ": a strip runs past the end of the file");
        const std::uint32_t part_rows =
            image.tiles.tile_width != 0 ? rows : std::min(rows, image.height - k * rows);
        parts[k].decoded = part_rows * part_row_bytes;
    }
    pixdif::close_tiff_image();
    return parts;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) fail("usage : pixdif_library_floor ROUNDS FILE...");
    const int rounds = std::max(1, std::atoi(argv[1]));
    std::vector<std::vector<Stored>> files;
    std::vector<std::uint16_t> compressions;
    std::size_t largest = 0;
    for (int a = 2; a < argc; ++a) {
        std::uint16_t compression = 0;
        files.push_back(stored_parts(argv[a], compression));
        compressions.push_back(compression);
        for (const Stored& part : files.back())
            largest = std::max(largest, part.decoded);
    }
    std::vector<unsigned char> out(std::max<std::size_t>(largest, 1));
    libdeflate_decompressor* deflate = libdeflate_alloc_decompressor();
    ZSTD_DCtx* zstd = ZSTD_createDCtx();
    std::vector<double> seconds;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t f = 0; f < files.size(); ++f) {
            for (const Stored& part : files[f]) {
                if (compressions[f] == pixdif::compression_zstd) {
                    const std::size_t got = ZSTD_decompressDCtx(zstd, out.data(), part.decoded,
                                                                part.bytes.data(), part.bytes.size());
                    if (ZSTD_isError(got) || got != part.decoded) fail("libzstd refused a strip");
                } else if (compressions[f] == pixdif::compression_deflate ||
                           compressions[f] == pixdif::compression_old_deflate) {
                    std::size_t got = 0;
                    if (libdeflate_zlib_decompress(deflate, part.bytes.data(), part.bytes.size(), out.data(),
                                                   part.decoded, &got) != LIBDEFLATE_SUCCESS ||
                        got != part.decoded) {
                        fail("libdeflate refused a strip");
                    }
                } else {
                    fail("not a Deflate or Zstandard file");
                }
            }
        }
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    libdeflate_free_decompressor(deflate);
    ZSTD_freeDCtx(zstd);
    std::sort(seconds.begin(), seconds.end());
    std::printf("%.6f\n", seconds[seconds.size() / 2]);
    return 0;
}
