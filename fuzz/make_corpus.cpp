// Writes the read fuzzer's seed corpus into a folder: valid files of every compression, depth,
// byte order, fill order and predictor, a few of them larger so that LZW codes grow to 12 bits and
// the table starts afresh. Given a second folder, also the run fuzzer's seeds there: pairs of those
// files in the run target's input layout (run_fuzzer.cpp). Deterministic, so a corpus made anywhere
// is the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/compression.hpp"
#include "support/stack_builder.hpp"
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

// Reads and rewrites an entry of a file's IFD in place, in the file's byte order.
struct EntryPatch {
    std::uint16_t tag;
    enum Part { tag_number, count, value } part;
    std::uint32_t number;
};

std::uint32_t get_number(const Bytes& bytes, bool little_endian, std::size_t at, int size) {
    std::uint32_t number = 0;
    for (int k = 0; k < size; ++k) {
        const std::size_t index = at + static_cast<std::size_t>(little_endian ? size - 1 - k : k);
        number = (number << 8) | bytes[index];
    }
    return number;
}

void set_number(Bytes& bytes, bool little_endian, std::size_t at, int size, std::uint32_t number) {
    for (int k = 0; k < size; ++k) {
        const std::size_t index = at + static_cast<std::size_t>(little_endian ? k : size - 1 - k);
        bytes[index] = static_cast<std::uint8_t>(number >> (8 * k));
    }
}

Bytes patched(Bytes bytes, bool little_endian, const EntryPatch& patch) {
    const std::size_t directory = get_number(bytes, little_endian, 4, 4);
    const std::uint32_t entry_count = get_number(bytes, little_endian, directory, 2);
    for (std::uint32_t k = 0; k < entry_count; ++k) {
        const std::size_t entry = directory + 2 + 12 * std::size_t{k};
        if (get_number(bytes, little_endian, entry, 2) != patch.tag) continue;
        const bool is_short = get_number(bytes, little_endian, entry + 2, 2) == field_type_short;
        if (patch.part == EntryPatch::tag_number) set_number(bytes, little_endian, entry, 2, patch.number);
        if (patch.part == EntryPatch::count) set_number(bytes, little_endian, entry + 4, 4, patch.number);
        if (patch.part == EntryPatch::value)
            set_number(bytes, little_endian, entry + 8, is_short ? 2 : 4, patch.number);
    }
    return bytes;
}

// Files that each fail one check of the reader, or its decoders, in their own way: a damaged
// header, an entry missing or holding a value refused, strip tables of the wrong length, strips
// cut, a byte short or a byte long.
std::vector<std::pair<std::string, Bytes>> damaged_files() {
    std::vector<std::pair<std::string, Bytes>> files;
    constexpr std::uint16_t unknown_tag = 65000;
    const EntryPatch patches[] = {
        {pixdif::tag_image_width, EntryPatch::tag_number, unknown_tag},
        {pixdif::tag_image_length, EntryPatch::tag_number, unknown_tag},
        {pixdif::tag_photometric, EntryPatch::tag_number, unknown_tag},
        {pixdif::tag_strip_offsets, EntryPatch::tag_number, unknown_tag},
        {pixdif::tag_strip_byte_counts, EntryPatch::tag_number, unknown_tag},
        {pixdif::tag_image_width, EntryPatch::value, 0x80000000u},
        {pixdif::tag_image_length, EntryPatch::value, 0},
        {pixdif::tag_photometric, EntryPatch::value, 2},
        {pixdif::tag_samples_per_pixel, EntryPatch::value, 3},
        {pixdif::tag_samples_per_pixel, EntryPatch::tag_number, pixdif::tag_planar_configuration},
        {pixdif::tag_bits_per_sample, EntryPatch::value, 17},
        {pixdif::tag_compression, EntryPatch::value, 7},
        {pixdif::tag_strip_offsets, EntryPatch::count, 2},
        {pixdif::tag_strip_byte_counts, EntryPatch::count, 4},
        {pixdif::tag_rows_per_strip, EntryPatch::value, 0},
        {pixdif::tag_rows_per_strip, EntryPatch::value, 0xffffffffu},
    };
    std::uint32_t variant = 0;
    for (const std::uint32_t compression : {1u, 5u, 32773u}) {
        Image image;
        image.width = 7;
        image.height = 5;
        image.bits_per_sample = 8;
        image.compression = compression;
        image.rows_per_strip = 2;
        image.strips_last = true;
        image.samples = samples(image.width, image.height, 8, compression);
        const std::string base = "damaged_c" + std::to_string(compression);
        for (const EntryPatch& patch : patches) {
            image.little_endian = (variant++ % 2) != 0;
            const Bytes file = build_tiff(image, compressor_for(compression));
            files.emplace_back(base + "_tag" + std::to_string(patch.tag) + "_" + std::to_string(patch.part) +
                                   "_" + std::to_string(patch.number),
                               patched(file, image.little_endian, patch));
        }
        image.little_endian = false;
        Image refused = image;
        refused.fill_order = 3;
        files.emplace_back(base + "_fill_order", build_tiff(refused, compressor_for(compression)));
        refused = image;
        refused.predictor = 3;
        files.emplace_back(base + "_predictor", build_tiff(refused, compressor_for(compression)));

        const Bytes file = build_tiff(image, compressor_for(compression));
        Bytes header = file;
        header[0] = 'X';
        files.emplace_back(base + "_magic", header);
        header = file;
        header[1] = 'I';
        files.emplace_back(base + "_byte_order", header);
        header = file;
        header[3] = 41;
        files.emplace_back(base + "_version", header);
        header = file;
        set_number(header, false, 4, 4, static_cast<std::uint32_t>(file.size()) + 100);
        files.emplace_back(base + "_directory_past_end", header);
        // The strips lie last: cutting the file cuts the last strip, in its middle and at its start.
        files.emplace_back(base + "_cut_late", Bytes(file.begin(), file.end() - 3));
        for (const std::uint32_t delta : {1u, 0xffffffffu}) {
            Image one_strip = image;
            one_strip.rows_per_strip = 0;
            const Bytes whole = build_tiff(one_strip, compressor_for(compression));
            const std::size_t directory = get_number(whole, false, 4, 4);
            const std::uint32_t entry_count = get_number(whole, false, directory, 2);
            std::uint32_t stored = 0;
            for (std::uint32_t k = 0; k < entry_count; ++k) {
                const std::size_t entry = directory + 2 + 12 * std::size_t{k};
                if (get_number(whole, false, entry, 2) == pixdif::tag_strip_byte_counts)
                    stored = get_number(whole, false, entry + 8, 4);
            }
            files.emplace_back(
                base + (delta == 1 ? "_strip_byte_long" : "_strip_byte_short"),
                patched(whole, false, {pixdif::tag_strip_byte_counts, EntryPatch::value, stored + delta}));
        }
    }
    // Compressed strips with a byte changed here and there: codes and runs that the decoders
    // refuse, or that decode to too few or too many bytes.
    for (const std::uint32_t compression : {5u, 32773u}) {
        for (const std::uint32_t bits : {8u, 16u}) {
            Image image;
            image.width = 30;
            image.height = 20;
            image.bits_per_sample = bits;
            image.compression = compression;
            image.rows_per_strip = 7;
            image.strips_last = true;
            image.samples = samples(image.width, image.height, bits, bits + compression);
            const Bytes file = build_tiff(image, compressor_for(compression));
            // The strips are last, so the file's last third is strip data.
            const std::size_t span = file.size() / 3;
            for (std::size_t k = 0; k < 6; ++k) {
                Bytes changed = file;
                changed[file.size() - 1 - (k * 29 + 3) % span] ^= static_cast<std::uint8_t>(0x5a + 17 * k);
                files.emplace_back("corrupt_c" + std::to_string(compression) + "_b" + std::to_string(bits) +
                                       "_" + std::to_string(k),
                                   changed);
            }
        }
    }
    return files;
}

// The run target's options byte (run_fuzzer.cpp): --clamp, --keep-metadata, --compression in
// bits 2 and 3, --threads in bits 4 and 5.
constexpr std::uint32_t clamp_option = 1;
constexpr std::uint32_t keep_option = 2;
constexpr std::uint32_t lzw_option = 1u << 2;
constexpr std::uint32_t threads_option_1 = 1u << 4;
// No option byte: the input as the target took it before it had options.
constexpr std::uint32_t no_option_byte = 0x100;

// The run target's input: a choice byte, the first file's length in two bytes, the option byte
// when there is one (the length's top bit set), the two files.
Bytes run_input(std::uint32_t choice, const Bytes& first, const Bytes& second,
                std::uint32_t options = no_option_byte) {
    // A length of 15 bits or more sets the top bit, which says an option byte follows.
    if (first.size() >= 0x8000) options = options == no_option_byte ? 0 : options;
    if (first.size() > 0x7fff) {
        std::fputs("pixdif_fuzz_corpus : a run seed's first file is too long for its length\n", stderr);
        std::exit(1);
    }
    const bool has_options = options != no_option_byte;
    Bytes input{static_cast<std::uint8_t>(choice),
                static_cast<std::uint8_t>((first.size() >> 8) | (has_options ? 0x80u : 0u)),
                static_cast<std::uint8_t>(first.size() & 0xff)};
    if (has_options) input.push_back(static_cast<std::uint8_t>(options));
    input.insert(input.end(), first.begin(), first.end());
    input.insert(input.end(), second.begin(), second.end());
    return input;
}

using Store = std::function<void(const std::string&, const Image&)>;

// Deflate (both codes) and Zstandard at the depths and byte orders writers use, with and without
// the predictor, and a sub-byte depth under FillOrder 2 for the byte-at-a-time path; at 8 and 16
// bits also with the short last strip's stream padded to a whole strip's rows, as some writers
// store it.
void store_stream_seeds(const Store& store,
                        const std::function<void(const std::string&, const Bytes&)>& store_file) {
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
                    const std::string name = "stream_c" + std::to_string(compression) + "_b" +
                                             std::to_string(bits) + (little_endian ? "_le" : "_be") + "_p" +
                                             std::to_string(predictor);
                    store(name, image);
                    if (bits == 4) continue;
                    const std::size_t strip_size = std::size_t{image.width} * bits / 8 * image.rows_per_strip;
                    const Compressor compress = compressor_for(compression);
                    store_file(name + "_padded", build_tiff(image, [&](const Bytes& rows) {
                                   Bytes padded = rows;
                                   padded.resize(strip_size, 0);
                                   return compress(padded);
                               }));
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

Bytes small_frame(std::uint32_t width, std::uint32_t height, std::uint32_t bits, std::uint32_t compression,
                  std::uint32_t seed) {
    Image image;
    image.width = width;
    image.height = height;
    image.bits_per_sample = bits;
    image.compression = compression;
    image.little_endian = seed % 2 != 0;
    image.predictor = compression == 5 ? 2 : 1;
    image.rows_per_strip = 2;
    image.description = "frame " + std::to_string(seed);
    image.samples = samples(width, height, bits, seed);
    return build_tiff(image, compressor_for(compression));
}

// Two-page stacks whose pages carry tags a result keeps with --keep-metadata, in both byte
// orders and as a BigTIFF with a LONG8 among them, one kept and one left-out tag a page; and the
// same with page 2's Model running past the end of the file.
std::vector<Bytes> tagged_stacks() {
    std::vector<Bytes> stacks;
    for (const StackForm form : {StackForm{false, true}, StackForm{false, false}, StackForm{true, true}}) {
        std::vector<StackPage> pages(2);
        for (std::uint32_t p = 0; p < 2; ++p) {
            pages[p].image.width = 3;
            pages[p].image.height = 2;
            pages[p].image.bits_per_sample = 8;
            pages[p].image.samples = {1, 2, 3, 250, 251, static_cast<std::uint16_t>(252 + p)};
            pages[p].extra_tags = {ascii_tag(272, p == 0 ? "model" : "m"),
                                   {282, pixdif::field_type_rational, 1, {4 + p, 1}},
                                   {33550, pixdif::field_type_double, 1, {0x3fd0000000000000u}},
                                   ascii_tag(305, "left out")};
            if (form.big) pages[p].extra_tags.push_back({287, pixdif::field_type_long8, 1, {p + 9}});
        }
        const StackFile file = build_stack(pages, form);
        stacks.push_back(file.bytes);
        // Page 2's Model entry, found by its tag.
        Bytes cut = file.bytes;
        const std::size_t entry_size = form.big ? 20 : 12;
        const std::size_t count_size = form.big ? 8 : 2;
        const std::size_t field = form.big ? 8 : 4;
        for (std::size_t e = 0;; ++e) {
            const std::size_t at = file.ifds[1] + count_size + e * entry_size;
            const std::uint32_t low = cut[form.little_endian ? at : at + 1];
            const std::uint32_t high = cut[form.little_endian ? at + 1 : at];
            const std::uint32_t tag = (high << 8) | low;
            if (tag != 272) continue;
            set_stack_field(cut, at + 4, form, 40);
            set_stack_field(cut, at + 4 + field, form, cut.size() - 20);
            break;
        }
        stacks.push_back(cut);
    }
    return stacks;
}

// The batch form, in the top two bits of the choice byte (run_fuzzer.cpp): good pairs with the
// first file given once and twice, a stack against itself and against one frame; a second input
// whose fault lies on its last page, against a first input that faults on an earlier page (the
// batch reports the second's, which it reads whole first; a single pair the first's) and against
// a good one; first inputs that fail, on their first page and on a later one, given twice so that
// the batch goes on past the first; a first smaller than the second; and one file name given twice.
std::vector<std::pair<std::string, Bytes>> batch_seeds(const std::vector<Bytes>& damaged,
                                                       const std::vector<Bytes>& faulty_stacks,
                                                       const std::vector<Bytes>& plain_stacks) {
    std::vector<std::pair<std::string, Bytes>> seeds;
    auto store = [&](const std::string& name, Bytes bytes) { seeds.emplace_back(name, std::move(bytes)); };
    constexpr std::uint32_t same_input = 16;
    constexpr std::uint32_t no_earlier = 32;
    constexpr std::uint32_t batch_once = 1u << 6;
    constexpr std::uint32_t batch_twice = 2u << 6;
    constexpr std::uint32_t batch_same_name = 3u << 6;
    const Bytes lzw_16 = small_frame(7, 5, 16, 5, 1);
    const Bytes raw_12 = small_frame(7, 5, 12, 1, 2);
    const Bytes packbits_8 = small_frame(7, 5, 8, 32773, 3);
    store("batch_good_once", run_input(batch_once | 2, lzw_16, raw_12));
    store("batch_good_twice", run_input(batch_twice | no_earlier | 3, lzw_16, raw_12));
    store("batch_good_twice_earlier", run_input(batch_twice | 11, raw_12, packbits_8));
    store("batch_first_smaller", run_input(batch_twice | 1, lzw_16, small_frame(9, 6, 16, 1, 4)));
    store("batch_same_name", run_input(batch_same_name | 2, lzw_16, raw_12));
    store("batch_same_name_self", run_input(batch_same_name | same_input | no_earlier, lzw_16, {}));
    for (std::size_t k = 0; k < plain_stacks.size(); ++k) {
        const auto offset = static_cast<std::uint32_t>(k);
        const std::string number = std::to_string(k);
        store("batch_stack_self_" + number,
              run_input(batch_twice | same_input | offset, plain_stacks[k], {}));
        if (k + 1 < plain_stacks.size()) {
            store("batch_stack_pair_" + number,
                  run_input(batch_once | no_earlier | offset, plain_stacks[k], plain_stacks[k + 1]));
        }
    }
    store("batch_stack_against_one",
          run_input(batch_twice | 4, plain_stacks[0], small_frame(9, 4, 16, 5, 5)));
    // The stacks come in threes (page 2's strips past the end, page 2 and page 3 refused), bent
    // from the plain stack of the same place.
    for (std::size_t k = 0; k + 2 < faulty_stacks.size() && k / 3 < plain_stacks.size(); k += 3) {
        const Bytes& strips_2 = faulty_stacks[k];
        const Bytes& ifd_3 = faulty_stacks[k + 2];
        const Bytes& plain = plain_stacks[k / 3];
        const auto offset = static_cast<std::uint32_t>(k / 3);
        const std::string number = std::to_string(k / 3);
        store("batch_second_late_" + number, run_input(batch_twice | offset, strips_2, ifd_3));
        store("batch_second_late_good_first_" + number, run_input(batch_once | offset, plain, ifd_3));
        store("batch_first_late_" + number, run_input(batch_twice | no_earlier | offset, strips_2, plain));
    }
    for (std::size_t k = 0; k < damaged.size(); k += 4) {
        const auto choice =
            static_cast<std::uint32_t>(batch_twice | (k % 16) | (k % 8 == 0 ? no_earlier : 0));
        store("batch_first_fails_" + std::to_string(k), run_input(choice, damaged[k], packbits_8));
    }
    return seeds;
}

// Each valid seed once as the first input, with a partner of the same size (or itself), every
// offset choice, in turn the second input the first itself and no earlier output; then the large
// seeds against the small ones both ways, a first larger than the second and a size mismatch, and
// against themselves; then the damaged files, as the first input, the second or both.
bool store_run_seeds(const std::string& folder, const std::vector<Bytes>& seeds, std::size_t small_count,
                     const std::vector<Bytes>& damaged, const std::vector<Bytes>& faulty_stacks,
                     const std::vector<Bytes>& plain_stacks) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return false;
    bool complete = true;
    auto store = [&](const std::string& name, const Bytes& bytes) {
        const std::string path = folder + "/" + name;
        write_file(path, bytes);
        if (std::filesystem::file_size(path, error) != bytes.size()) complete = false;
    };
    for (std::size_t k = 0; k < small_count; ++k) {
        // No --threads, then 1, 2 and 4 threads in turn.
        const auto choice =
            static_cast<std::uint32_t>((k % 16) | (k % 7 == 0 ? 16 : 0) | (k % 5 == 0 ? 32 : 0));
        const Bytes& partner = seeds[(k * 37 + 11) % small_count];
        store("pair_" + std::to_string(k), run_input(choice, seeds[k], (choice & 16) != 0 ? Bytes{} : partner,
                                                     static_cast<std::uint32_t>((k % 4) * threads_option_1)));
    }
    // Every third valid seed again with its result compressed: LZW, Deflate, Zstandard in turn.
    for (std::size_t k = 0; k < seeds.size(); k += 3) {
        const auto compression = static_cast<std::uint32_t>((1 + k / 3 % 3) * lzw_option);
        store("compressed_" + std::to_string(k),
              run_input(static_cast<std::uint32_t>(k % 16), seeds[k], seeds[k % small_count], compression));
    }
    // --clamp, --keep-metadata and both, on every third small seed, against a partner of the
    // same size, every offset choice (the clamp takes each exactly, past 2^32 and below 0); and
    // the stacks with kept tags against one frame and against themselves, in the single pair and
    // in the batch form given twice.
    for (std::size_t k = 0; k < small_count; k += 3) {
        const auto options = static_cast<std::uint32_t>(1 + k / 3 % 3);
        store("options_" + std::to_string(k),
              run_input(static_cast<std::uint32_t>(k % 16), seeds[k], seeds[(k * 37 + 11) % small_count],
                        options | static_cast<std::uint32_t>((k / 9 % 4) * threads_option_1)));
    }
    const std::vector<Bytes> tagged = tagged_stacks();
    for (std::size_t k = 0; k < tagged.size(); ++k) {
        const std::uint32_t options = keep_option | (k % 2 == 0 ? clamp_option : 0);
        const auto form = static_cast<std::uint32_t>(k % 4 < 2 ? 0 : 2u << 6);
        store("kept_tags_" + std::to_string(k), run_input(form | 3, tagged[k], seeds[0], options));
        store("kept_tags_self_" + std::to_string(k),
              run_input(form | 16 | 3, tagged[k], {}, options | lzw_option));
    }
    for (std::size_t k = small_count; k < seeds.size(); ++k) {
        store("larger_first_" + std::to_string(k), run_input(2, seeds[k], seeds[k % small_count]));
        store("mismatch_" + std::to_string(k), run_input(3, seeds[k % small_count], seeds[k]));
        store("self_" + std::to_string(k),
              run_input(static_cast<std::uint32_t>(16 | (k % 16)), seeds[k], {}));
    }
    // Faults in the first input, the second or both, for the order in which they are reported.
    for (std::size_t k = 0; k < damaged.size(); ++k) {
        const Bytes& valid = seeds[k % small_count];
        const Bytes& other = damaged[(k * 7 + 5) % damaged.size()];
        const auto choice = static_cast<std::uint32_t>(k % 16);
        const auto options = static_cast<std::uint32_t>((k % 4) * threads_option_1);
        const Bytes input = k % 3 == 0   ? run_input(choice, damaged[k], valid, options)
                            : k % 3 == 1 ? run_input(choice, valid, damaged[k], options)
                                         : run_input(choice, damaged[k], other, options);
        store("faults_" + std::to_string(k), input);
    }
    // Stacks with faults in later pages against each other: the first's page 2 strips against the
    // second's page 2 IFD, the first's page 3 against the second's page 2, and each against itself.
    for (std::size_t k = 0; k + 2 < faulty_stacks.size(); k += 3) {
        const Bytes& strips_2 = faulty_stacks[k];
        const Bytes& ifd_2 = faulty_stacks[k + 1];
        const Bytes& ifd_3 = faulty_stacks[k + 2];
        const std::string number = std::to_string(k / 3);
        store("stack_faults_" + number + "_a", run_input(32, strips_2, ifd_2));
        store("stack_faults_" + number + "_b", run_input(33, ifd_3, strips_2));
        store("stack_faults_" + number + "_c", run_input(34, ifd_3, ifd_2));
        store("stack_faults_" + number + "_d", run_input(16 | 32, ifd_3, {}));
    }
    for (const auto& [name, bytes] : batch_seeds(damaged, faulty_stacks, plain_stacks))
        store(name, bytes);
    return complete;
}

// Stacks: classic and BigTIFF chains of frames, a thumbnail and a mask passed over, pages that
// share one strip set, and chains that loop (to the first IFD, to itself) or point past the end.
// Gives the number of files written; complete turns false when one is short. Each is added to
// seeds too, so that the run target pairs stacks with each other and with themselves. Stacks with
// a fault in a later page go to faulty in threes, for the run target's order across pages: page
// 2's strips past the end of the file, page 2's IFD refused, page 3's IFD refused; and the stack
// they were bent from to plain, one for each three.
int write_stack_seeds(const std::string& folder, bool& complete, std::vector<Bytes>& seeds,
                      std::vector<Bytes>& faulty, std::vector<Bytes>& plain) {
    int written = 0;
    auto store = [&](const std::string& name, const Bytes& bytes) {
        const std::string path = folder + "/" + name + ".tif";
        seeds.push_back(bytes);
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
            plain.push_back(file.bytes);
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
            pages[1].new_subfile_type = 0;
            pages[2].new_subfile_type = 0;
            auto store_faulty = [&](const std::string& name, std::vector<StackPage> bent) {
                const Bytes bytes = build_stack(bent, form, compressor_for(compression)).bytes;
                store(stem + name, bytes);
                seeds.pop_back();
                faulty.push_back(bytes);
            };
            std::vector<StackPage> bent = pages;
            bent[1].strip_offset = std::uint64_t{1} << 20;
            store_faulty("_page2_strips_past_the_end", bent);
            bent = pages;
            bent[1].image.photometric = 2;
            store_faulty("_page2_rgb", bent);
            bent = pages;
            bent[2].image.photometric = 2;
            store_faulty("_page3_rgb", bent);
        }
    }
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fputs("usage : pixdif_fuzz_corpus folder [run-folder]\n", stderr);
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
    std::vector<Bytes> seeds;
    auto store_file = [&](const std::string& name, const Bytes& bytes) {
        const std::string path = folder + "/" + name + ".tif";
        seeds.push_back(bytes);
        write_file(path, bytes);
        // write_file reports nothing; a short corpus would pass its replay unnoticed.
        if (std::filesystem::file_size(path, error) != bytes.size()) complete = false;
        ++written;
    };
    auto store = [&](const std::string& name, const Image& image) {
        store_file(name, build_tiff(image, compressor_for(image.compression)));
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

    // The layouts the loop above leaves out: one strip with no RowsPerStrip, strips after the IFD,
    // a strip per row, a description held in its entry, and the other photometric values.
    for (const std::uint32_t compression : {1u, 5u, 32773u}) {
        for (const std::uint32_t photometric : {0u, 3u, 4u}) {
            Image image;
            image.width = 7;
            image.height = 5;
            image.bits_per_sample = photometric == 4 ? 1 : 8;
            image.compression = compression;
            image.photometric = photometric;
            image.rows_per_strip = photometric == 0 ? 0 : 1;
            image.strips_last = photometric != 4;
            if (photometric == 3) image.description = "ab";
            image.samples =
                samples(image.width, image.height, image.bits_per_sample, photometric + compression);
            store("layout_c" + std::to_string(compression) + "_ph" + std::to_string(photometric), image);
        }
    }

    store_stream_seeds(store, store_file);
    const std::size_t small_count = seeds.size();
    std::vector<Bytes> damaged;
    for (const auto& [name, bytes] : damaged_files()) {
        const std::string path = folder + "/" + name + ".tif";
        write_file(path, bytes);
        if (std::filesystem::file_size(path, error) != bytes.size()) complete = false;
        damaged.push_back(bytes);
        ++written;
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
    // A long row for the predictor's and the row copies' wide paths.
    for (const std::uint32_t bits : {8u, 16u}) {
        Image image;
        image.width = 1000;
        image.height = 2;
        image.bits_per_sample = bits;
        image.compression = 5;
        image.predictor = 2;
        image.little_endian = bits == 16;
        image.samples = samples(image.width, image.height, bits, 3);
        store("wide_lzw_p2_b" + std::to_string(bits), image);
    }

    store_tile_seeds(folder, written, complete);
    std::vector<Bytes> faulty_stacks;
    std::vector<Bytes> plain_stacks;
    written += write_stack_seeds(folder, complete, seeds, faulty_stacks, plain_stacks);

    if (argc == 3 && !store_run_seeds(argv[2], seeds, small_count, damaged, faulty_stacks, plain_stacks)) {
        complete = false;
    }
    if (!complete) {
        std::fprintf(stderr, "pixdif_fuzz_corpus : %s : cannot write every seed file.\n", folder.c_str());
        return 1;
    }
    std::printf("%d seed files in %s\n", written, folder.c_str());
    return 0;
}
