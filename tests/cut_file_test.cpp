// Files that real users have and the tool must refuse cleanly: frames cut short by an interrupted
// copy, and small files that declare images the process cannot hold. Each runs the built tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/compression.hpp"
#include "support/memory_limit.hpp"
#include "support/random.hpp"
#include "support/run_tool.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace tiff_bytes;

struct CutCase {
    const char* name;
    std::uint32_t compression;
    std::uint32_t bits;
    bool little_endian;
    std::uint32_t fill_order;
    std::uint32_t predictor;
    int strip;            // the strip the file ends in, counted from the first; -1: the last
    bool inside;          // the file ends inside that strip; otherwise right before it
    std::uint32_t extra;  // bytes the last strip's count declares past the end of the file
    const char* message;
};

Image cut_image(const CutCase& test) {
    Image image;
    image.width = 37;
    image.height = 12;
    image.bits_per_sample = test.bits;
    image.little_endian = test.little_endian;
    image.fill_order = test.fill_order;
    image.predictor = test.predictor;
    image.compression = test.compression;
    image.rows_per_strip = 4;
    image.strips_last = true;
    const std::uint32_t mask = test.bits >= 16 ? 0xffffu : (1u << test.bits) - 1;
    std::uint32_t seed = 11;
    for (std::uint32_t k = 0; k < image.width * image.height; ++k)
        image.samples.push_back(
            static_cast<std::uint16_t>(((k % 50) * 300 + (next_random(seed) >> 20)) & mask));
    return image;
}

// The file as a copy cut short leaves it: its strips last, the file ending where the case says.
Bytes cut_file(const CutCase& test) {
    const Image image = cut_image(test);
    const Compressor compress = compressor_for(test.compression);
    std::vector<std::size_t> strip_sizes;
    for (std::uint32_t first = 0; first < image.height; first += image.rows_per_strip)
        strip_sizes.push_back(compress(pack_rows(image, first, image.rows_per_strip)).size());
    // The extra bytes go into the last strip's count, then are cut off the file.
    const Compressor padded = [&](const Bytes& bytes) {
        Bytes strip = compress(bytes);
        if (bytes == pack_rows(image, image.height - image.rows_per_strip, image.rows_per_strip))
            strip.resize(strip.size() + test.extra, 0);
        return strip;
    };
    Bytes file = build_tiff(image, padded);
    file.resize(file.size() - test.extra);
    std::size_t data_size = 0;
    for (const std::size_t size : strip_sizes)
        data_size += size;
    const std::size_t data_start = file.size() - data_size;
    const std::size_t strip = test.strip < 0 ? strip_sizes.size() - 1 : static_cast<std::size_t>(test.strip);
    std::size_t end = data_start;
    for (std::size_t k = 0; k < strip; ++k)
        end += strip_sizes[k];
    if (test.extra == 0) file.resize(end + (test.inside ? strip_sizes[strip] / 2 : 0));
    return file;
}

class CutFile : public ::testing::TestWithParam<CutCase> {};

// As the first input and as the second: the line names the cut file, and the output that was
// there before is left as it was.
TEST_P(CutFile, IsRefusedWhereItsDataRunsOut) {
    const CutCase& test = GetParam();
    const std::string cut = temp_file("cut.tif", cut_file(test));
    const std::string whole =
        temp_file("whole.tif", build_tiff(cut_image(test), compressor_for(test.compression)));
    expect_refused_either_way(cut, whole, test.message);
}

constexpr const char* raw_few = "too few codes.";
constexpr const char* lzw_few = "LZW too few codes.";
constexpr const char* mpb_few = "MPB too few codes.";
constexpr const char* deflate_few = "Deflate too few codes.";
constexpr const char* zstd_few = "ZSTD too few codes.";

const CutCase cut_cases[] = {
    {"RawCutInFirstStrip", 1, 16, false, 1, 1, 0, true, 0, raw_few},
    {"RawCutInLastStrip", 1, 8, true, 1, 1, -1, true, 0, raw_few},
    {"RawLastStripPastEnd", 1, 12, false, 1, 2, -1, false, 0, raw_few},
    {"RawOneBitFillOrder2", 1, 1, true, 2, 1, -1, true, 0, raw_few},
    {"LzwCutInFirstStrip", 5, 8, false, 1, 1, 0, true, 0, lzw_few},
    {"LzwCutInLastStripPredictor", 5, 16, true, 1, 2, -1, true, 0, lzw_few},
    {"LzwLastStripPastEnd", 5, 12, false, 1, 1, -1, false, 0, lzw_few},
    {"LzwOneBitFillOrder2", 5, 1, false, 2, 1, 1, true, 0, lzw_few},
    // Cut right after the end code, while the count declares more: the strip was complete.
    {"LzwCountPastEndAfterEndCode", 5, 8, false, 1, 1, -1, true, 3, "LZW too many codes."},
    {"PackBitsCutInFirstStrip", 32773, 16, false, 1, 1, 0, true, 0, mpb_few},
    {"PackBitsCutInLastStrip", 32773, 8, true, 2, 2, -1, true, 0, mpb_few},
    {"PackBitsLastStripPastEnd", 32773, 1, false, 1, 1, -1, false, 0, mpb_few},
    {"PackBitsCountPastEndAfterRuns", 32773, 16, true, 1, 1, -1, true, 2, "MPB too many codes."},
    {"RawCountPastEndAfterRows", 1, 16, false, 1, 1, -1, true, 4, "too many codes."},
    {"DeflateCutInFirstStrip", 8, 16, false, 1, 1, 0, true, 0, deflate_few},
    {"DeflateCutInLastStripPredictor", 32946, 8, true, 1, 2, -1, true, 0, deflate_few},
    {"DeflateLastStripPastEnd", 8, 16, true, 1, 2, -1, false, 0, deflate_few},
    {"DeflateOneBitFillOrder2", 8, 1, false, 2, 1, 1, true, 0, deflate_few},
    {"DeflateCountPastEndAfterStream", 8, 16, false, 1, 1, -1, true, 3, "Deflate too many codes."},
    {"ZstdCutInFirstStrip", 50000, 16, true, 1, 1, 0, true, 0, zstd_few},
    {"ZstdCutInLastStripPredictor", 50000, 16, false, 1, 2, -1, true, 0, zstd_few},
    {"ZstdLastStripPastEnd", 50000, 8, false, 1, 1, -1, false, 0, zstd_few},
    {"ZstdTwelveBits", 50000, 12, true, 1, 1, 1, true, 0, zstd_few},
    {"ZstdCountPastEndAfterFrame", 50000, 8, true, 1, 2, -1, true, 3, "ZSTD too many codes."},
};

INSTANTIATE_TEST_SUITE_P(CutFiles, CutFile, ::testing::ValuesIn(cut_cases), CaseName());

// ---- memory ----------------------------------------------------------------------------------

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// A real 8-bit LZW image of width x height samples of one value: long strings, so a small file
// holds a large image. Its strips are alike, so each is encoded once.
std::string flat_lzw_image(const std::string& name, std::uint32_t width, std::uint32_t height) {
    Image image;
    image.width = width;
    image.height = height;
    image.bits_per_sample = 8;
    image.compression = 5;
    image.rows_per_strip = 64;
    image.samples.assign(std::size_t{width} * height, 9);
    Bytes last_in;
    Bytes last_out;
    const Compressor once = [&](const Bytes& bytes) {
        if (bytes != last_in) {
            last_in = bytes;
            last_out = lzw_encode(bytes);
        }
        return last_out;
    };
    return temp_file(name, build_tiff(image, once));
}

// A 16-bit PackBits image of rows of one value, made straight from replicate runs: a large image
// from a small file, quick to make.
std::string flat_packbits_image(const std::string& name, std::uint32_t width, std::uint32_t height) {
    const std::size_t row_bytes = std::size_t{width} * 2;
    Bytes row;
    for (std::size_t done = 0; done < row_bytes; done += 128) {
        const std::size_t run = std::min<std::size_t>(128, row_bytes - done);
        row.push_back(static_cast<std::uint8_t>(257 - run));
        row.push_back(0x21);
    }
    TiffWriter writer(false);
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t r = 0; r < height; ++r)
        offsets.push_back(writer.add_data(row));
    writer.add_entry(longs(256, {width}));
    writer.add_entry(longs(257, {height}));
    writer.add_entry(shorts(258, {16}));
    writer.add_entry(shorts(259, {32773}));
    writer.add_entry(shorts(262, {1}));
    writer.add_entry(longs(273, offsets));
    writer.add_entry(shorts(278, {1}));
    writer.add_entry(longs(279, std::vector<std::uint32_t>(height, static_cast<std::uint32_t>(row.size()))));
    return temp_file(name, writer.finish());
}

// A row of 2^30 samples cannot be had under a 256 MiB limit: refused at once, before any strip,
// and the refusal costs a few MiB.
TEST(MemoryGuard, RowThatCannotFitIsRefusedBeforeItsStrips) {
    if (!can_limit_memory()) GTEST_SKIP() << "no address-space limit under the address sanitizer";
    TiffWriter writer(false);
    writer.add_entry(longs(256, {1u << 30}));
    writer.add_entry(shorts(257, {1}));
    writer.add_entry(shorts(258, {8}));
    writer.add_entry(shorts(262, {1}));
    writer.add_entry(longs(273, {0x10000}));
    writer.add_entry(longs(279, {1u << 30}));
    const std::string wide = temp_file("wide.tif", writer.finish());
    const std::string out = temp_path("out.tif");
    unlink(out.c_str());
    const ToolRun run = run_limited<256 * mib>({wide, wide, out, "0"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, wide + " : cell memory allocation error.\n");
    EXPECT_LT(run.peak_kib, 16 * 1024);
    EXPECT_NE(access(out.c_str(), F_OK), 0);
}

// A run holds a few rows: 6000 x 6000 samples, three times what the limit allows as whole images,
// go through in 64 MiB, and a tall image takes no more memory than a short one of its width. On one
// thread, since threads add a window of their own, of the same size for any frame larger than it.
TEST(MemoryGuard, TallImageTakesTheMemoryOfAShortOne) {
    if (!can_limit_memory()) GTEST_SKIP() << "no address-space limit under the address sanitizer";
    const std::string big = flat_lzw_image("big.tif", 6000, 6000);
    const std::string short_one = flat_lzw_image("short.tif", 6000, 60);
    const std::string out = temp_path("out.tif");
    const ToolRun tall_run = run_limited<64 * mib>({"--threads=1", big, big, out, "3"});
    EXPECT_EQ(tall_run.err, "");
    EXPECT_EQ(tall_run.exit_status, 0);
    const ToolRun short_run = run_limited<64 * mib>({"--threads=1", short_one, short_one, out, "3"});
    EXPECT_EQ(short_run.exit_status, 0);
    EXPECT_LT(tall_run.peak_kib, short_run.peak_kib + 1024) << "a tall image takes more than a short one";
}

// Two rows of 45 million 16-bit samples fit under 256 MiB beside each other, but not with a
// result row beside them: both inputs are read to their ends, then the result's line.
TEST(MemoryGuard, ResultRowThatCannotFitIsTheResultsMessage) {
    if (!can_limit_memory()) GTEST_SKIP() << "no address-space limit under the address sanitizer";
    const std::string image = flat_packbits_image("three.tif", 45'000'000, 2);
    const std::string out = temp_path("out.tif");
    const ToolRun run = run_limited<256 * mib>({image, image, out, "0"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "cell memory allocation error (2).\n");
}

// A description that declares 4 GiB over a few stored bytes costs those bytes: under a 64 MiB
// limit the run succeeds and carries the text the file holds.
TEST(MemoryGuard, DescriptionCostsWhatTheFileHolds) {
    if (!can_limit_memory()) GTEST_SKIP() << "no address-space limit under the address sanitizer";
    TiffWriter writer(false);
    const std::uint32_t data = writer.add_data({5, 6});
    writer.add_entry(shorts(256, {2}));
    writer.add_entry(shorts(257, {1}));
    writer.add_entry(shorts(258, {8}));
    writer.add_entry(shorts(262, {1}));
    const std::uint32_t text = writer.add_data({'d', 'a', 'r', 'k'});
    writer.add_entry(raw_entry(270, field_type_ascii, 0xffffffff, text));
    writer.add_entry(longs(273, {data}));
    writer.add_entry(longs(279, {2}));
    Bytes file = writer.finish();
    const std::string in = temp_file("described.tif", file);
    const std::string out = temp_path("out.tif");
    const ToolRun run = run_limited<64 * mib>({in, in, out, "0"});
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(run.exit_status, 0);
    const std::string written = read_text(out);
    EXPECT_NE(written.find("dark"), std::string::npos);
}

}  // namespace
