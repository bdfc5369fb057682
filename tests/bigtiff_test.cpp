// BigTIFF both ways through the built tool: its header and its 64-bit values read by the classic
// rules and limits, and a result past 4 GiB written as a BigTIFF that libtiff and tifffile read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/libtiff_tools.hpp"
#include "support/numpy_peer.hpp"
#include "support/run_tool.hpp"
#include "support/stack_builder.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

const StackForm big{true, false, false, false};

Image small_frame() {
    Image image;
    image.width = 5;
    image.height = 3;
    image.bits_per_sample = 8;
    image.samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    return image;
}

StackFile big_file() {
    StackPage page;
    page.image = small_frame();
    return build_stack({page}, big);
}

Bytes big_frame() {
    return big_file().bytes;
}

// The first entry (ImageWidth) of the only IFD as a LONG8 of the value.
Bytes with_long8_width(std::uint64_t width) {
    StackFile file = big_file();
    const std::uint64_t entry = file.ifds[0] + 8;  // after the entry count
    file.bytes[entry + 3] = static_cast<std::uint8_t>(pixdif::field_type_long8);
    set_stack_field(file.bytes, entry + 12, big, width);
    return file.bytes;
}

struct BigHeaderCase {
    const char* name;
    Bytes bytes;
    const char* message;  // "" for a run that succeeds
};

const BigHeaderCase big_header_cases[] = {
    {"PositionSizeNotEight",
     [] {
         Bytes bytes = big_frame();
         bytes[5] = 4;
         return bytes;
     }(),
     "bad magic number."},
    {"ReservedNotZero",
     [] {
         Bytes bytes = big_frame();
         bytes[7] = 1;
         return bytes;
     }(),
     "bad magic number."},
    {"Long8WidthOfFive", with_long8_width(5), ""},
    // The same limits as a LONG's, and no 32-bit cut of the value: 2^33 is not 0.
    {"Long8WidthPast32Bits", with_long8_width(std::uint64_t{1} << 33), "too large image size."},
    {"Long8WidthOf2To31", with_long8_width(std::uint64_t{1} << 31), "too large image size."},
};

class BigHeader : public ::testing::TestWithParam<BigHeaderCase> {};

TEST_P(BigHeader, ReadByTheClassicRules) {
    const BigHeaderCase& test = GetParam();
    const std::string input = temp_file("big.tif", test.bytes);
    StackPage page;
    page.image = small_frame();
    const std::string dark = temp_file("dark.tif", build_stack({page}, StackForm{}).bytes);
    const std::string out = temp_path("out.tif");
    unlink(out.c_str());
    const ToolRun run = run_pixdif({input, dark, out, "0"}, temp_path("run"));
    if (*test.message == '\0') {
        expect_silent_success(run);
    } else {
        expect_one_line(run, input + " : " + test.message + "\n");
        EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(BigTiff, BigHeader, ::testing::ValuesIn(big_header_cases), CaseName());

// One PackBits strip of the frame whose row r holds (r + c / 4096) & 0xff at column c: runs of 128
// bytes, so a 256 MiB frame is stored in 4 MiB.
Bytes run_strip(std::uint32_t width, std::uint32_t height, bool constant) {
    Bytes strip;
    for (std::uint32_t r = 0; r < height; ++r) {
        for (std::uint32_t c = 0; c < width; c += 128) {
            strip.push_back(0x81);  // the next byte, 128 times
            strip.push_back(static_cast<std::uint8_t>(constant ? 3 : (r + c / 4096) & 0xff));
        }
    }
    return strip;
}

// 17 pages of 16384 x 16384 bytes make a result of 4.25 GiB; the pages share one strip set, so
// the input stays at 4 MiB. A tagged first input is a BigTIFF whose first and last pages carry
// tags a result keeps, a LONG8 among them.
struct Past4GiB {
    std::string first;
    std::string dark;
};
Past4GiB past_4gib_inputs(bool tagged) {
    constexpr std::uint32_t side = 16384;
    constexpr std::uint32_t pages = 17;
    StackPage page;
    page.image.width = side;
    page.image.height = side;
    page.image.bits_per_sample = 8;
    page.image.compression = 32773;
    page.stored_strips = {run_strip(side, side, false)};
    std::vector<StackPage> stack(pages, page);
    stack[0].image.description = "a long series";
    for (const std::size_t p : {std::size_t{0}, std::size_t{pages - 1}}) {
        if (!tagged) break;
        stack[p].extra_tags = {
            ascii_tag(271, "far"),
            ascii_tag(272, "a model name longer than eight"),
            {282, pixdif::field_type_rational, 1, {7 + p, 2}},
            {287, pixdif::field_type_long8, 1, {0x0102030405060708u}},
            {33550, pixdif::field_type_double, 3, {0x3fe0000000000000u, 0x3fe0000000000000u, 0}}};
    }
    Past4GiB inputs;
    inputs.first = temp_file("first.tif", build_stack(stack, StackForm{tagged, false, true, false}).bytes);
    page.stored_strips = {run_strip(side, side, true)};
    inputs.dark = temp_file("dark.tif", build_stack({page}, StackForm{}).bytes);
    return inputs;
}

// The result is written beside the test's other files and removed.
TEST(BigTiff, WritesAResultPast4GiB) {
    const std::string stem = temp_path("run");
    if (!numpy_peer_ready(stem)) return;
    const LibtiffTools* tools = libtiff_tools();
    if (tools == nullptr) return;
    const auto [first, dark] = past_4gib_inputs(false);
    const std::string out = temp_path("out.tif");
    const ToolRun run = run_program(pixdif_binary(), {first, dark, out, "10"}, stem, 1800);
    expect_silent_success(run);

    const ToolRun info = run_program(tools->tiffinfo, {out}, stem + ".tiffinfo");
    EXPECT_EQ(info.exit_status, 0);
    EXPECT_EQ(info.err, "");
    EXPECT_NE(info.out.find("=== TIFF directory 16 ==="), std::string::npos);
    EXPECT_EQ(info.out.find("=== TIFF directory 17 ==="), std::string::npos);
    const ToolRun last =
        run_program(numpy_python(),
                    {"-c",
                     "import sys, numpy as np, tifffile as tf\n"
                     "with tf.TiffFile(sys.argv[1]) as t:\n"
                     "    p = t.pages[-1]\n"
                     "    a = p.asarray()\n"
                     // A band of rows at a time, so that the check takes megabytes, not the
                     // gigabytes of a whole page's indices, beside the other tests.
                     "    c = np.arange(a.shape[1], dtype=np.int64)[None, :] // 4096\n"
                     "    ok = all((((np.arange(k, k + 1024, dtype=np.int64)[:, None] + c + 10 - 3) % 256)\n"
                     "              == a[k:k + 1024]).all() for k in range(0, a.shape[0], 1024))\n"
                     "    print(t.is_bigtiff, len(t.pages), a.shape, ok, t.pages[0].description)\n",
                     out},
                    stem + ".last");
    EXPECT_EQ(last.err, "");
    EXPECT_EQ(last.out, "True 17 (16384, 16384) True a long series\n");
    unlink(out.c_str());
}

// With --keep-metadata, a BigTIFF result holds the kept tags in its entries when they fit in 8
// bytes and before the IFD otherwise, a LONG8 among them, on the pages that have them.
TEST(BigTiff, KeepsTagsPast4GiB) {
    const std::string stem = temp_path("run");
    if (!numpy_peer_ready(stem)) return;
    const auto [first, dark] = past_4gib_inputs(true);
    const std::string out = temp_path("out.tif");
    const ToolRun run = run_program(pixdif_binary(), {"--keep-metadata", first, dark, out, "10"}, stem, 1800);
    expect_silent_success(run);
    const ToolRun tags =
        run_program(numpy_python(),
                    {"-c",
                     "import sys, tifffile as tf\n"
                     "with tf.TiffFile(sys.argv[1]) as t:\n"
                     "    print(t.is_bigtiff, len(t.pages), [271 in p.tags for p in t.pages].count(True))\n"
                     "    for p in (t.pages[0], t.pages[-1]):\n"
                     "        print([p.tags[k].value for k in (271, 272, 282, 287, 33550)], 305 in p.tags)\n",
                     out},
                    stem + ".tags");
    EXPECT_EQ(tags.err, "");
    EXPECT_EQ(
        tags.out,
        "True 17 2\n"
        "['far', 'a model name longer than eight', (7, 2), 72623859790382856, (0.5, 0.5, 0.0)] False\n"
        "['far', 'a model name longer than eight', (23, 2), 72623859790382856, (0.5, 0.5, 0.0)] False\n");
    unlink(out.c_str());
}

}  // namespace
