// Writes the read fuzzer's seed corpus into a folder: valid files of every compression, depth,
// byte order, fill order and predictor, a few of them larger so that LZW codes grow to 12 bits and
// the table starts afresh. Deterministic, so a corpus made anywhere is the same.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/compression.hpp"
#include "support/stack_builder.hpp"
#include "support/tiff_builder.hpp"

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

// Stacks: classic and BigTIFF chains of frames, a thumbnail and a mask passed over, pages that
// share one strip set, and chains that loop (to the first IFD, to itself) or point past the end.
// Gives the number of files written; complete turns false when one is short.
int write_stack_seeds(const std::string& folder, bool& complete) {
    int written = 0;
    auto store = [&](const std::string& name, const Bytes& bytes) {
        const std::string path = folder + "/" + name + ".tif";
        write_file(path, bytes);
        std::error_code error;
        if (std::filesystem::file_size(path, error) != bytes.size()) complete = false;
        ++written;
    };
    for (const bool big : {false, true}) {
        for (const std::uint32_t compression : {1u, 5u, 32773u}) {
            std::vector<StackPage> pages(3);
            for (std::uint32_t k = 0; k < pages.size(); ++k) {
                Image& image = pages[k].image;
                image.width = 9;
                image.height = 4;
                image.bits_per_sample = k == 1 ? 8 : 16;
                image.compression = compression;
                image.rows_per_strip = 3;
                image.samples = samples(image.width, image.height, image.bits_per_sample, k + compression);
            }
            pages[0].image.description = "ImageJ=1.11a\nimages=3\n";
            const std::string stem =
                std::string(big ? "big" : "classic") + "_stack_c" + std::to_string(compression);
            const StackForm form{big, compression == 5, false, false};
            StackFile file = build_stack(pages, form, compressor_for(compression));
            store(stem, file.bytes);
            set_stack_field(file.bytes, file.next_fields[2], form, file.ifds[0]);
            store(stem + "_loop_to_first", file.bytes);
            set_stack_field(file.bytes, file.next_fields[1], form, file.ifds[1]);
            store(stem + "_loop_to_itself", file.bytes);
            set_stack_field(file.bytes, file.next_fields[0], form, std::uint64_t{1} << (big ? 40 : 31));
            store(stem + "_past_the_end", file.bytes);
            pages[1].new_subfile_type = 1;
            pages[2].new_subfile_type = 4;
            store(stem + "_thumbnail_and_mask", build_stack(pages, form, compressor_for(compression)).bytes);
            store(stem + "_shared_strips",
                  build_stack(pages, StackForm{big, false, true, false}, compressor_for(compression)).bytes);
        }
    }
    return written;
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

    written += write_stack_seeds(folder, complete);

    if (!complete) {
        std::fprintf(stderr, "pixdif_fuzz_corpus : %s : cannot write every seed file.\n", folder.c_str());
        return 1;
    }
    std::printf("%d seed files in %s\n", written, folder.c_str());
    return 0;
}
