// The whole command on damaged files: valid files of every compression, with seeded mutations
// (bit flips, truncation, tag value, count, type and number changes, strip table edits), run
// through the built tool against a valid partner. Whatever the damage, the tool either succeeds
// silently with the right result, or prints one line and leaves an existing output file alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/compression.hpp"
#include "support/run_tool.hpp"
#include "support/samples.hpp"
#include "support/temp_files.hpp"
#include "support/tiff_parse.hpp"
#include "support/tile_builder.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

constexpr int mutations_per_file = 48;
constexpr int run_time_limit_seconds = 5;

struct BaseFile {
    const char* name;
    std::uint32_t compression;
    std::uint32_t bits_per_sample;
    bool little_endian;
    std::uint32_t fill_order;
    std::uint32_t predictor;
    std::uint32_t rows_per_strip;  // 0: one strip
    const char* description;       // null: none
    std::uint32_t tile_size;       // 0: strips; else square tiles of this size, the edge ones padded
};

constexpr std::uint32_t base_width = 9;
constexpr std::uint32_t base_height = 7;

Image base_image(const BaseFile& base) {
    Image image;
    image.width = base_width;
    image.height = base_height;
    image.bits_per_sample = base.bits_per_sample;
    image.little_endian = base.little_endian;
    image.fill_order = base.fill_order;
    image.compression = base.compression;
    image.predictor = base.predictor;
    image.photometric = base.bits_per_sample == 1 ? 0 : 1;
    image.rows_per_strip = base.rows_per_strip;
    if (base.description != nullptr) image.description = base.description;
    const std::uint32_t mask = base.bits_per_sample == 16 ? 0xffffu : (1u << base.bits_per_sample) - 1;
    for (std::uint32_t k = 0; k < image.width * image.height; ++k) {
        // Runs for PackBits and repeats for LZW, with enough variety for the predictor.
        image.samples.push_back(static_cast<std::uint16_t>(((k / 3) * 40503u + (k % 4 == 0 ? k : 0)) & mask));
    }
    return image;
}

Bytes base_file(const BaseFile& base) {
    if (base.tile_size == 0) return build_tiff(base_image(base), compressor_for(base.compression));
    TileLayout layout;
    layout.tile_width = base.tile_size;
    layout.tile_length = base.tile_size;
    return build_tiled_tiff(base_image(base), layout, compressor_for(base.compression));
}

// A number below bound from the generator, the same on every machine.
std::uint32_t pick(std::mt19937& random, std::size_t bound) {
    return static_cast<std::uint32_t>(random() % bound);
}

// Values that sit on the edges the reader checks.
std::uint32_t interesting_value(std::mt19937& random, std::uint32_t file_size) {
    const std::uint32_t values[] = {0,
                                    1,
                                    2,
                                    3,
                                    4,
                                    5,
                                    8,
                                    15,
                                    16,
                                    17,
                                    128,
                                    255,
                                    256,
                                    32773,
                                    65535,
                                    65536,
                                    0x7fffffff,
                                    0x80000000,
                                    0xffffffff,
                                    file_size,
                                    file_size - 1,
                                    file_size + 1};
    return values[pick(random, std::size(values))];
}

// One seeded mutation of a valid file; what gives a short account for failure messages.
Bytes mutate(const Bytes& original, bool little_endian, std::uint32_t seed, std::string& what) {
    std::mt19937 random(seed);
    Bytes file = original;
    const auto size = static_cast<std::uint32_t>(file.size());
    const std::vector<EntryView> entries = directory_entries(original);
    const EntryView& entry = entries[pick(random, entries.size())];
    const std::string tag = std::to_string(entry.tag);
    what = "strip table untouched";
    switch (seed % 7) {
        case 0: {
            const std::uint32_t flips = 1 + pick(random, 3);
            what = "bits flipped at";
            for (std::uint32_t k = 0; k < flips; ++k) {
                const std::uint32_t bit = pick(random, 8 * size);
                file[bit / 8] = static_cast<std::uint8_t>(file[bit / 8] ^ (1u << (bit % 8)));
                what += " " + std::to_string(bit / 8) + "." + std::to_string(bit % 8);
            }
            break;
        }
        case 1: {
            const std::uint32_t length = pick(random, size);
            file.resize(length);
            what = "cut to " + std::to_string(length) + " bytes";
            break;
        }
        case 2: {
            const std::uint32_t value = interesting_value(random, size);
            // A SHORT stands in the first two bytes of the value field, anything else in all four.
            set_number(file, entry.position + 8, entry.type == field_type_short && entry.count <= 2 ? 2 : 4,
                       little_endian, value);
            what = "value of tag " + tag + " set to " + std::to_string(value);
            break;
        }
        case 3: {
            const std::uint32_t count = interesting_value(random, size);
            set_number(file, entry.position + 4, 4, little_endian, count);
            what = "count of tag " + tag + " set to " + std::to_string(count);
            break;
        }
        case 4: {
            const std::uint32_t type = pick(random, 14);
            set_number(file, entry.position + 2, 2, little_endian, type);
            what = "type of tag " + tag + " set to " + std::to_string(type);
            break;
        }
        case 5: {
            const std::uint32_t other = entries[pick(random, entries.size())].tag + pick(random, 3);
            set_number(file, entry.position, 2, little_endian, other);
            what = "tag " + tag + " renumbered " + std::to_string(other);
            break;
        }
        default: {
            // One element of StripOffsets or StripByteCounts, inline or in its array, or of the
            // tile tables of a tiled file.
            const bool tiled = std::any_of(entries.begin(), entries.end(),
                                           [](const EntryView& view) { return view.tag == 324; });
            const std::uint16_t wanted = pick(random, 2) == 0 ? (tiled ? 324 : 273) : (tiled ? 325 : 279);
            for (const EntryView& table : entries) {
                if (table.tag != wanted || table.count == 0) continue;
                const std::size_t width = value_size(table);
                const std::size_t element = pick(random, table.count);
                const std::size_t position = values_position(table) + element * width;
                const std::uint32_t old_value = get_number(original, position, width, little_endian);
                const std::uint32_t choices[] = {old_value + 1, old_value - 1, 0, old_value + 4096,
                                                 interesting_value(random, size)};
                const std::uint32_t value = choices[pick(random, std::size(choices))];
                set_number(file, position, width, little_endian, value);
                what = "strip table " + std::to_string(wanted) + "[" + std::to_string(element) + "] set to " +
                       std::to_string(value);
            }
            break;
        }
    }
    return file;
}

// A driver message without a path, or "<path> : <message>" for one of the three files.
bool names_a_file(const std::string& line, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        if (line.rfind(path + " : ", 0) == 0) return true;
    }
    return line == "image size mismatch.\n" || line == "cell memory allocation error (1).\n" ||
           line == "cell memory allocation error (2).\n";
}

class Mutation : public ::testing::TestWithParam<BaseFile> {};

TEST_P(Mutation, ToolFailsCleanlyOrComputesTheRightResult) {
    const BaseFile& base = GetParam();
    const Bytes original = base_file(base);
    const std::string partner = temp_file("partner.tif", build_tiff([&] {
                                              Image image = base_image(base);
                                              image.bits_per_sample = 16;
                                              image.description.reset();
                                              image.compression = 1;
                                              image.fill_order = 1;
                                              image.predictor = 1;
                                              image.rows_per_strip = 3;
                                              return image;
                                          }()));
    const std::string damaged = temp_path("damaged.tif");
    const std::string out = temp_path("out.tif");

    // The unmutated file first: the tool and its reader agree on a valid pair.
    write_file(damaged, original);
    const SampleImage decoded = decode_image(damaged);
    ASSERT_TRUE(same_samples(
        SampleImage{base_width, base_height, base.bits_per_sample, base_image(base).samples, std::nullopt},
        decoded));

    for (int k = 0; k < mutations_per_file; ++k) {
        std::string what;
        const auto seed = static_cast<std::uint32_t>(k);
        write_file(damaged, mutate(original, base.little_endian, seed, what));
        // The damaged file as the first input on even seeds, as the second on odd ones.
        const bool damaged_first = k % 2 == 0;
        const std::string& first = damaged_first ? damaged : partner;
        const std::string& second = damaged_first ? partner : damaged;
        const std::string offset = std::to_string(static_cast<int>(seed * 7919) - 30000);
        write_file(out, bytes_of(earlier_output));

        SCOPED_TRACE(std::string(base.name) + ", mutation " + std::to_string(k) + ": " + what +
                     (damaged_first ? ", first input" : ", second input"));
        const ToolRun run =
            run_pixdif({first, second, out, offset}, temp_path("run"), run_time_limit_seconds);
        ASSERT_FALSE(run.timed_out) << "ran longer than " << run_time_limit_seconds << " s";
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
        if (run.exit_status == 0) {
            EXPECT_EQ(run.err, "");
            // The right result: first + offset - second at the second input's size and depth,
            // with the first input's description.
            const SampleImage expected =
                expected_difference(decode_image(first), decode_image(second), std::stoi(offset));
            const SampleImage result = decode_image(out);
            EXPECT_TRUE(same_samples(expected, result));
            EXPECT_EQ(result.description, expected.description);
            continue;
        }
        ASSERT_EQ(run.exit_status, 1) << run.err;
        ASSERT_FALSE(run.err.empty());
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line: " << run.err;
        EXPECT_TRUE(names_a_file(run.err, {first, second, out})) << run.err;
        // Only a failing writer may touch the output, and then it leaves no partial file.
        if (run.err.rfind(out + " : ", 0) == 0) {
            const std::string left = read_text(out);
            EXPECT_TRUE(left.empty() || left == earlier_output) << "a partial output was left";
        } else {
            EXPECT_EQ(read_text(out), earlier_output);
        }
    }
}

const BaseFile base_files[] = {
    {"raw8_be_strips_long_description", 1, 8, false, 1, 1, 3, "a description longer than four", 0},
    {"raw16_le_predictor", 1, 16, true, 1, 2, 2, nullptr, 0},
    {"raw1_be_fill2", 1, 1, false, 2, 1, 0, "abc", 0},
    {"raw12_le", 1, 12, true, 1, 1, 4, nullptr, 0},
    {"lzw8_be_predictor", 5, 8, false, 1, 2, 0, nullptr, 0},
    {"lzw16_le_fill2", 5, 16, true, 2, 1, 3, "lzw", 0},
    {"lzw4_be_strips", 5, 4, false, 1, 1, 2, nullptr, 0},
    {"packbits8_le_strips", 32773, 8, true, 1, 1, 2, "packed bits", 0},
    {"packbits16_be_predictor", 32773, 16, false, 1, 2, 0, nullptr, 0},
    {"packbits3_le_fill2", 32773, 3, true, 2, 1, 5, nullptr, 0},
    {"deflate16_le_predictor", 8, 16, true, 1, 2, 3, nullptr, 0},
    {"deflate8_be_strips", 32946, 8, false, 1, 1, 2, "zip", 0},
    {"zstd16_be_predictor", 50000, 16, false, 1, 2, 0, nullptr, 0},
    {"zstd4_le_fill2", 50000, 4, true, 2, 1, 4, nullptr, 0},
    {"tiled_raw16_be", 1, 16, false, 1, 1, 0, nullptr, 4},
    {"tiled_deflate8_le_predictor", 8, 8, true, 1, 2, 0, nullptr, 8},
    {"tiled_zstd16_le", 50000, 16, true, 1, 1, 0, nullptr, 4},
    {"tiled_lzw1_be_fill2", 5, 1, false, 2, 1, 0, nullptr, 16},
};

INSTANTIATE_TEST_SUITE_P(ValidFiles, Mutation, ::testing::ValuesIn(base_files), CaseName());

}  // namespace
