// Threads that decode ahead, through the built tool: whatever --threads says, every storage form,
// in strips and in tiles, and stacks give the same output bytes; a damaged strip or tile gives the
// line one thread gives, wherever it lies in either input; and a run within an address-space
// limit keeps within it. The frames span several bands of the window, so that strips and rows of
// tiles are handed from thread to row loop and bands are planned again as the row loop frees them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/compression.hpp"
#include "support/random.hpp"
#include "support/run_tool.hpp"
#include "support/samples.hpp"
#include "support/stack_builder.hpp"
#include "support/temp_files.hpp"
#include "support/tile_builder.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

const char* const thread_counts[] = {"--threads=2", "--threads=3", "--threads=16"};

// Samples that vary like a camera's: a slope and noise, within the depth.
std::vector<std::uint16_t> camera_samples(std::uint32_t width, std::uint32_t height, std::uint32_t bits,
                                          std::uint32_t seed) {
    std::vector<std::uint16_t> samples = random_samples(std::size_t{width} * height, seed);
    const std::uint32_t mask = bits >= 16 ? 0xffffu : (1u << bits) - 1;
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const auto slope = static_cast<std::uint32_t>(k % width + k / width);
        samples[k] = static_cast<std::uint16_t>((slope * 37 + (samples[k] & 0xff)) & mask);
    }
    return samples;
}

struct FormCase {
    const char* name;
    std::uint32_t compression;
    std::uint32_t bits_per_sample;
    std::uint32_t predictor = 1;
    std::uint32_t rows_per_strip = 1;  // ignored for tiles
    bool little_endian = false;
    std::uint32_t fill_order = 1;
    std::uint32_t tile = 0;  // the tiles' width and length; 0 for strips
};

// A band of strips holds about a hundred of these rows of 16-bit samples, a row of 128 x 128 tiles is
// two jobs; the width leaves the last column of tiles partly outside the image.
constexpr std::uint32_t frame_width = 2043;
constexpr std::uint32_t frame_height = 611;

Image frame_of(const FormCase& test, std::uint32_t seed) {
    Image image;
    image.width = frame_width;
    image.height = frame_height;
    image.bits_per_sample = test.bits_per_sample;
    image.compression = test.compression;
    image.predictor = test.predictor;
    image.rows_per_strip = test.rows_per_strip;
    image.little_endian = test.little_endian;
    image.fill_order = test.fill_order;
    image.samples = camera_samples(image.width, image.height, image.bits_per_sample, seed);
    return image;
}

std::string file_of(const std::string& name, const FormCase& test, const Image& image,
                    const Compressor& compress) {
    if (test.tile == 0) return temp_file(name, build_tiff(image, compress));
    TileLayout layout;
    layout.tile_width = test.tile;
    layout.tile_length = test.tile;
    return temp_file(name, build_tiled_tiff(image, layout, compress));
}

// Runs at every count of threads give the bytes of a run at one.
void expect_same_at_every_count(const std::vector<std::string>& inputs, const std::string& offset) {
    const std::string reference = temp_path("one thread.tif");
    std::vector<std::string> arguments{"--threads=1"};
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    arguments.push_back(reference);
    arguments.push_back(offset);
    expect_silent_success(run_pixdif(arguments, temp_path("run")));
    for (const char* threads : thread_counts) {
        SCOPED_TRACE(threads);
        arguments[0] = threads;
        const std::string out = temp_path("threads.tif");
        arguments[arguments.size() - 2] = out;
        expect_silent_success(run_pixdif(arguments, temp_path("run")));
        EXPECT_EQ(read_file(out), read_file(reference));
    }
}

class ThreadsSameBytes : public ::testing::TestWithParam<FormCase> {};

TEST_P(ThreadsSameBytes, WhateverTheCount) {
    const FormCase& test = GetParam();
    const Compressor compress = compressor_for(test.compression);
    const Image first = frame_of(test, 1);
    const Image second = frame_of(test, 2);
    const std::string first_path = file_of("first.tif", test, first, compress);
    const std::string second_path = file_of("second.tif", test, second, compress);
    expect_same_at_every_count({first_path, second_path}, "-77");
    // The result holds the difference itself, not only the same bytes as one thread's.
    const SampleImage result = decode_image(temp_path("one thread.tif"));
    const std::uint32_t mask = test.bits_per_sample >= 16 ? 0xffffu : (1u << test.bits_per_sample) - 1;
    for (std::size_t k = 0; k < first.samples.size(); k += 97) {
        ASSERT_EQ(result.samples[k], (first.samples[k] + 0u - 77u - second.samples[k]) & mask) << k;
    }
}

const FormCase form_cases[] = {
    {"Uncompressed16", 1, 16},
    {"Lzw16", 5, 16},
    {"Lzw8Predictor", 5, 8, 2},
    {"PackBits16LittleEndian", 32773, 16, 1, 1, true},
    {"Deflate16Predictor", 8, 16, 2},
    {"OldDeflate8", 32946, 8},
    {"Zstd16LittleEndianPredictor", 50000, 16, 2, 1, true},
    {"Deflate12", 8, 12},
    {"Lzw4FillOrder2", 5, 4, 1, 1, false, 2},
    // Strips of many rows, some larger than a small window allows: those go to the row loop.
    {"Deflate16Strips300Rows", 8, 16, 2, 300},
    {"Zstd16Strips7Rows", 50000, 16, 1, 7},
    {"DeflateTiles16Predictor", 8, 16, 2, 1, false, 1, 128},
    {"LzwTiles8", 5, 8, 1, 1, false, 1, 64},
    {"ZstdTiles12", 50000, 12, 1, 1, false, 1, 128},
    {"PackBitsTiles16LittleEndianPredictor", 32773, 16, 2, 1, true, 1, 64},
    {"UncompressedTiles16", 1, 16, 1, 1, false, 1, 128},
};

INSTANTIATE_TEST_SUITE_P(Forms, ThreadsSameBytes, ::testing::ValuesIn(form_cases), CaseName{});

// A stack minus a stack and minus one frame, in strips.
TEST(ThreadsStack, SameBytesWhateverTheCount) {
    const FormCase test{"Deflate", 8, 16, 2, 16};
    std::vector<StackPage> pages;
    for (std::uint32_t k = 0; k < 3; ++k) {
        StackPage page;
        page.image = frame_of(test, 10 + k);
        pages.push_back(page);
    }
    const Compressor deflate = compressor_for(8);
    const std::string stack = temp_file("stack.tif", build_stack(pages, StackForm{}, deflate).bytes);
    std::vector<StackPage> darks = pages;
    for (StackPage& page : darks)
        page.image.samples = camera_samples(frame_width, frame_height, 16, 20);
    const std::string dark_stack = temp_file("darks.tif", build_stack(darks, StackForm{}, deflate).bytes);
    const std::string dark = file_of("dark.tif", test, darks[0].image, deflate);
    expect_same_at_every_count({stack, dark_stack}, "5");
    expect_same_at_every_count({stack, dark}, "5");
}

// ---- faults ------------------------------------------------------------------------------------

// The compressor of the form, with the strip or tile at damaged (counted in the file's order)
// replaced by bytes the decoder refuses at once.
Compressor damaging(std::uint32_t compression, std::uint32_t damaged) {
    const Compressor compress = compressor_for(compression);
    auto count = std::make_shared<std::uint32_t>(0);
    return [compress, count, damaged](const Bytes& bytes) {
        return (*count)++ == damaged ? Bytes{0, 0, 0, 0} : compress(bytes);
    };
}

struct FaultCase {
    const char* name;
    FormCase form;
    // The damaged strip or tile of each input, counted in the file's order; -1 for none.
    int first_damaged;
    int second_damaged;
    const char* faulty;  // "first" or "second"
    const char* message;
};

class ThreadsFault : public ::testing::TestWithParam<FaultCase> {};

// The line names the input and strip a run of one thread names: the first input's fault wins
// wherever the second's lies, and a fault a thread met far ahead waits for its row.
TEST_P(ThreadsFault, SameLineWhateverTheCount) {
    const FaultCase& test = GetParam();
    const std::uint32_t compression = test.form.compression;
    const auto make = [&](const char* name, std::uint32_t seed, int damaged) {
        const Compressor compress = damaged < 0 ? compressor_for(compression)
                                                : damaging(compression, static_cast<std::uint32_t>(damaged));
        return file_of(name, test.form, frame_of(test.form, seed), compress);
    };
    const std::string first = make("first.tif", 1, test.first_damaged);
    const std::string second = make("second.tif", 2, test.second_damaged);
    const std::string line =
        (std::string(test.faulty) == "first" ? first : second) + " : " + test.message + "\n";
    for (const char* threads : {"--threads=1", "--threads=2", "--threads=4", "--threads=16"}) {
        SCOPED_TRACE(threads);
        const std::string out = temp_file("out.tif", bytes_of(earlier_output));
        expect_one_line(run_pixdif({threads, first, second, out, "3"}, temp_path("run")), line);
        EXPECT_EQ(read_text(out), earlier_output);
    }
}

const FormCase lzw_strips{"Lzw", 5, 16};
const FormCase deflate_strips{"Deflate", 8, 16, 2, 4};
const FormCase deflate_tiles{"DeflateTiles", 8, 16, 2, 1, false, 1, 128};
const FormCase zstd_tiles{"ZstdTiles", 50000, 8, 1, 1, false, 1, 64};

const FaultCase fault_cases[] = {
    {"FirstLateSecondEarly", lzw_strips, 600, 3, "first", "LZW missing first clear code."},
    {"FirstEarlySecondLate", lzw_strips, 3, 600, "first", "LZW missing first clear code."},
    {"SecondLateOnly", lzw_strips, -1, 590, "second", "LZW missing first clear code."},
    // The image's last strip is its last band's last row: a fault there shows at the band's end.
    {"FirstLastRowSecondEarly", lzw_strips, 610, 1, "first", "LZW missing first clear code."},
    {"FirstInLastStrip", deflate_strips, 152, -1, "first", "Deflate data error."},
    {"DeflateFirstLateSecondEarly", deflate_strips, 140, 0, "first", "Deflate data error."},
    // 16 tiles across: the damaged tiles lie in the fourth row of tiles and in the first.
    {"TileFirstLateSecondEarly", deflate_tiles, 16 * 3 + 9, 2, "first", "Deflate data error."},
    {"TileSecondLateOnly", deflate_tiles, -1, 16 * 4 + 15, "second", "Deflate data error."},
    {"ZstdTileFirstEarlySecondLate", zstd_tiles, 33, 32 * 9, "first", "ZSTD data error."},
};

INSTANTIATE_TEST_SUITE_P(Damaged, ThreadsFault, ::testing::ValuesIn(fault_cases), CaseName{});

// Across the pages of stacks the first fault in the order of reading wins: the second input's on
// page 2 before the first input's on page 3, though threads meet both.
TEST(ThreadsStackFault, EarlierPageWins) {
    const auto stack = [&](const char* name, std::uint32_t damaged_page) {
        std::vector<StackPage> pages;
        for (std::uint32_t k = 1; k <= 3; ++k) {
            StackPage page;
            page.image = frame_of(lzw_strips, k);
            if (k == damaged_page) page.stored_strips.assign(frame_height, Bytes{0, 0, 0, 0});
            pages.push_back(page);
        }
        return temp_file(name, build_stack(pages, StackForm{}, compressor_for(5)).bytes);
    };
    const std::string first = stack("first.tif", 3);
    const std::string second = stack("second.tif", 2);
    for (const char* threads : {"--threads=1", "--threads=4"}) {
        SCOPED_TRACE(threads);
        expect_one_line(run_pixdif({threads, first, second, temp_path("out.tif"), "0"}, temp_path("run")),
                        second + " : page 2: LZW missing first clear code.\n");
    }
}

// Under an address-space limit, many threads still give the bytes of one: what the window, the
// threads' records and their stacks need is asked of the memory guard first, and what it refuses
// is done without.
TEST(ThreadsMemoryGuard, LimitedRunGivesTheBytesOfOne) {
    if (!can_limit_memory()) GTEST_SKIP() << "no address-space limit under the address sanitizer";
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    Image image = frame_of(FormCase{"Deflate", 8, 16, 2}, 3);
    image.height = 2 * frame_height;
    image.samples = camera_samples(image.width, image.height, 16, 3);
    const std::string first = temp_file("first.tif", build_tiff(image, compressor_for(8)));
    const std::string reference = temp_path("one thread.tif");
    expect_silent_success(run_pixdif({"--threads=1", first, first, reference, "9"}, temp_path("run")));
    for (const char* threads : {"--threads=4", "--threads=64"}) {
        SCOPED_TRACE(threads);
        const std::string out = temp_path("out.tif");
        const ToolRun run = run_limited<64 * mib>({threads, first, first, out, "9"});
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(read_file(out), read_file(reference));
    }
}

}  // namespace
