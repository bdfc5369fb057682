// Writes the read fuzzer's seed corpus into a folder: valid files of every compression, depth,
// byte order, fill order and predictor, a few of them larger so that LZW codes grow to 12 bits and
// the table starts afresh. Deterministic, so a corpus made anywhere is the same.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "support/compression.hpp"
#include "support/tiff_builder.hpp"
#include "support/tile_builder.hpp"

namespace {

using namespace tiff_bytes;

// Smooth ramps with runs (for PackBits and the predictor) and noise (for LZW), at any depth.
std::vector<std::uint16_t> samples(std::uint32_t width, std::uint32_t height, std::uint32_t bits,
                                   std::uint32_t seed) {
    std::vector<std::uint16_t> values;
    const std::uint32_t mask = bits >= 16 ? 0xffffu : (1u << bits) - 1;
    for (std::uint32_t r = 0; r < height; ++r) {
        for (std::uint32_t c = 0; c < width; ++c) {
            seed = seed * 1664525u + 1013904223u;
            const std::uint32_t value = r % 3 == 0 ? (seed >> 12) : (r * 7 + c / 3) * 97;
            values.push_back(static_cast<std::uint16_t>(value & mask));
        }
    }
    return values;
}

using Store = std::function<void(const std::string&, const Image&)>;

// Deflate (both codes) and Zstandard at the depths and byte orders writers use, with and without
// the predictor, and a sub-byte depth under FillOrder 2 for the byte-at-a-time path.
void store_stream_seeds(const Store& store) {
    for (const std::uint32_t compression : {8u, 32946u, 50000u}) {
        for (const std::uint32_t bits : {4u, 8u, 16u}) {
            for (const bool little_endian : {false, true}) {
                for (const std::uint32_t predictor : {1u, 2u}) {
                    Image image;
                    image.width = 9;
                    image.height = 6;
                    image.bits_per_sample = bits;
                    image.little_endian = little_endian;
                    image.fill_order = bits == 4 ? 2 : 1;
                    image.compression = compression;
                    image.predictor = predictor;
                    image.rows_per_strip = 4;
                    image.samples = samples(image.width, image.height, bits, bits * 17 + predictor);
                    store("stream_c" + std::to_string(compression) + "_b" + std::to_string(bits) +
                              (little_endian ? "_le" : "_be") + "_p" + std::to_string(predictor),
                          image);
                }
            }
        }
    }
}

// Tiled files in every compression, with edge tiles that pad the image on both sides, with and
// without the predictor.
void store_tile_seeds(const std::string& folder, int& written, bool& complete) {
    for (const std::uint32_t compression : {1u, 5u, 32773u, 8u, 50000u}) {
        for (const std::uint32_t bits : {1u, 8u, 16u}) {
            for (const std::uint32_t predictor : {1u, 2u}) {
                if (bits == 1 && predictor == 2) continue;
                Image image;
                image.width = 21;
                image.height = 11;
                image.bits_per_sample = bits;
                image.little_endian = bits == 16;
                image.compression = compression;
                image.predictor = predictor;
                image.photometric = bits == 1 ? 0 : 1;
                image.samples = samples(image.width, image.height, bits, compression + bits);
                TileLayout layout;
                layout.tile_width = 16;
                layout.tile_length = 8;
                const Bytes bytes = build_tiled_tiff(image, layout, compressor_for(compression));
                const std::string path = folder + "/tiles_c" + std::to_string(compression) + "_b" +
                                         std::to_string(bits) + "_p" + std::to_string(predictor) + ".tif";
                write_file(path, bytes);
                std::error_code error;
                if (std::filesystem::file_size(path, error) != bytes.size()) complete = false;
                ++written;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage : pixdif_fuzz_corpus folder\n", stderr);
        return 1;
    }
    const std::string folder = argv[1];
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        std::fprintf(stderr, "pixdif_fuzz_corpus : %s : %s\n", folder.c_str(), error.message().c_str());
        return 1;
    }
    int written = 0;
    bool complete = true;
    auto store = [&](const std::string& name, const Image& image) {
        const std::string path = folder + "/" + name + ".tif";
        const Bytes bytes = build_tiff(image, compressor_for(image.compression));
        write_file(path, bytes);
        // write_file reports nothing; a short corpus would pass its replay unnoticed.
        if (std::filesystem::file_size(path, error) != bytes.size()) complete = false;
        ++written;
    };

    for (const std::uint32_t compression : {1u, 5u, 32773u}) {
        for (std::uint32_t bits = 0; bits <= 16; ++bits) {
            for (const bool little_endian : {false, true}) {
                for (const std::uint32_t fill_order : {1u, 2u}) {
                    for (const std::uint32_t predictor : {1u, 2u}) {
                        Image image;
                        image.width = 7;
                        image.height = 5;
                        image.bits_per_sample = bits;
                        image.little_endian = little_endian;
                        image.fill_order = fill_order;
                        image.compression = compression;
                        image.predictor = predictor;
                        image.photometric = bits == 1 ? 0 : 1;
                        image.rows_per_strip = 2;
                        if (fill_order == 2)
                            image.description = bits % 2 == 0 ? "dark" : "a longer description";
                        image.samples = samples(image.width, image.height, bits, bits * 31 + compression);
                        store("c" + std::to_string(compression) + "_b" + std::to_string(bits) +
                                  (little_endian ? "_le" : "_be") + "_f" + std::to_string(fill_order) + "_p" +
                                  std::to_string(predictor),
                              image);
                    }
                }
            }
        }
    }

    // Enough data for long LZW strings, 10 to 12-bit codes and a table that starts afresh.
    for (const std::uint32_t bits : {8u, 16u}) {
        Image image;
        image.width = 96;
        image.height = 64;
        image.bits_per_sample = bits;
        image.compression = 5;
        image.samples = samples(image.width, image.height, bits, 7);
        store("large_lzw_b" + std::to_string(bits), image);
        image.compression = 32773;
        image.rows_per_strip = 16;
        store("large_packbits_b" + std::to_string(bits), image);
    }

    store_stream_seeds(store);
    store_tile_seeds(folder, written, complete);

    if (!complete) {
        std::fprintf(stderr, "pixdif_fuzz_corpus : %s : cannot write every seed file.\n", folder.c_str());
        return 1;
    }
    std::printf("%d seed files in %s\n", written, folder.c_str());
    return 0;
}
