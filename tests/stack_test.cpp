// Stacks through the built tool: every frame of the first input minus the second's only frame or
// its frame of the same number, checked page by page against numpy; the pages a stack passes over;
// the result as tifffile, libtiff and vips read it; and the faults of a chain or of a page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/compression.hpp"
#include "support/memory_limit.hpp"
#include "support/numpy_peer.hpp"
#include "support/random.hpp"
#include "support/run_tool.hpp"
#include "support/stack_builder.hpp"
#include "support/temp_files.hpp"
#include "support/tiff_parse.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

// A frame of random samples within the depth.
Image stack_frame(std::uint32_t width, std::uint32_t height, std::uint32_t bits, std::uint32_t seed) {
    Image image;
    image.width = width;
    image.height = height;
    image.bits_per_sample = bits;
    image.rows_per_strip = 3;
    image.samples = random_samples(std::size_t{width} * height, seed);
    if (bits < 16) {
        for (auto& sample : image.samples)
            sample = static_cast<std::uint16_t>(sample & ((1u << bits) - 1));
    }
    return image;
}

std::vector<StackPage> stack_frames(std::uint32_t count, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t bits, std::uint32_t compression, std::uint32_t seed) {
    std::vector<StackPage> pages;
    for (std::uint32_t k = 0; k < count; ++k) {
        StackPage page;
        page.image = stack_frame(width, height, bits, seed + 7919 * k);
        page.image.compression = compression;
        if (k == 0) page.image.description = "a stack of " + std::to_string(count);
        if (k == 2) page.image.description = "the third frame";
        pages.push_back(page);
    }
    return pages;
}

// The pages uncompressed, in a classic file: what numpy's tifffile can read.
std::string twin_file(const std::string& name, std::vector<StackPage> pages) {
    for (auto& page : pages)
        page.image.compression = 1;
    return temp_file(name, build_stack(pages, StackForm{}).bytes);
}

std::string stack_file(const std::string& name, const std::vector<StackPage>& pages, const StackForm& form) {
    const std::uint32_t compression = pages.front().image.compression;
    return temp_file(name, build_stack(pages, form, compressor_for(compression)).bytes);
}

struct StackCase {
    const char* name;
    std::uint32_t frames;
    std::uint32_t second_frames;
    std::uint32_t compression;
    std::uint32_t bits;
    bool little_endian;
    bool big;
};

const StackCase stack_cases[] = {
    {"OneFrameEach", 1, 1, 1, 16, false, false},
    {"TwoMinusDarkLzw16LittleEndian", 2, 1, 5, 16, true, false},
    {"ThreeByThreePackBits8", 3, 3, 32773, 8, false, false},
    {"HundredMinusDark16", 100, 1, 1, 16, false, false},
    {"HundredByHundredLzw8LittleEndian", 100, 100, 5, 8, true, false},
    {"BigOneFrameEach8", 1, 1, 1, 8, true, true},
    {"BigThreeMinusDark16LittleEndian", 3, 1, 1, 16, true, true},
    {"BigTwoByTwoLzw16", 2, 2, 5, 16, false, true},
    {"BigThreeByThreePackBits8LittleEndian", 3, 3, 32773, 8, true, true},
    {"BigHundredMinusDarkPackBits16", 100, 1, 32773, 16, false, true},
};

class StackRun : public ::testing::TestWithParam<StackCase> {};

TEST_P(StackRun, EveryFrameAsNumpyComputesIt) {
    const StackCase& test = GetParam();
    const std::string stem = temp_path("run");
    if (!numpy_peer_ready(stem)) return;
    const StackForm form{test.big, test.little_endian, false, false};
    const auto first = stack_frames(test.frames, 19, 7, test.bits, test.compression, 1);
    const auto second = stack_frames(test.second_frames, 17, 7, test.bits, test.compression, 2);
    const std::string out = temp_path("out.tif");
    const ToolRun run = run_pixdif(
        {stack_file("first.tif", first, form), stack_file("second.tif", second, form), out, "1000"}, stem);
    expect_silent_success(run);
    EXPECT_TRUE(numpy_stack_difference(twin_file("first_twin.tif", first),
                                       twin_file("second_twin.tif", second), out, 1000, stem));
}

INSTANTIATE_TEST_SUITE_P(Stacks, StackRun, ::testing::ValuesIn(stack_cases), CaseName());

// A single frame stays a classic file whatever the input's form, byte for byte the same result.
TEST(Stack, SingleFrameOfABigTiffGivesTheClassicResult) {
    const auto first = stack_frames(1, 23, 9, 16, 5, 3);
    const auto second = stack_frames(1, 23, 9, 16, 1, 4);
    const std::string classic_out = temp_path("classic.tif");
    const std::string big_out = temp_path("big.tif");
    expect_silent_success(run_pixdif({stack_file("first.tif", first, StackForm{}),
                                      stack_file("second.tif", second, StackForm{}), classic_out, "5"},
                                     temp_path("run")));
    const StackForm big{true, true, false, false};
    expect_silent_success(run_pixdif(
        {stack_file("first_big.tif", first, big), stack_file("second_big.tif", second, big), big_out, "5"},
        temp_path("run")));
    EXPECT_EQ(read_file(big_out), read_file(classic_out));
}

// A thumbnail, a pyramid level or a mask between the frames is no frame: it is passed over, in
// either input, and the result holds the frames alone.
TEST(Stack, PassesOverReducedImagesAndMasks) {
    const std::string stem = temp_path("run");
    if (!numpy_peer_ready(stem)) return;
    auto first = stack_frames(5, 12, 6, 16, 1, 5);
    first[1].new_subfile_type = 1;  // reduced resolution
    first[1].image.width = 6;
    first[1].image.height = 3;
    first[1].image.samples.resize(18);
    first[3].new_subfile_type = 4;  // transparency mask
    first[3].image.bits_per_sample = 1;
    for (auto& sample : first[3].image.samples)
        sample &= 1;
    auto second = stack_frames(4, 12, 6, 16, 1, 6);
    second[2].subfile_type = 2;  // reduced resolution, in the old tag
    second[2].image.width = 1;   // smaller than the first's: it would be a size mismatch as a frame
    second[2].image.samples.resize(6);
    const std::string first_path = stack_file("first.tif", first, StackForm{});
    const std::string second_path = stack_file("second.tif", second, StackForm{});
    const std::string out = temp_path("out.tif");
    expect_silent_success(run_pixdif({first_path, second_path, out, "3"}, stem));
    EXPECT_TRUE(numpy_stack_difference(first_path, second_path, out, 3, stem));
}

// Pages that share one set of strips are a legal stack; each is read as a frame of its own.
TEST(Stack, PagesSharingOneStripSet) {
    const std::string stem = temp_path("run");
    if (!numpy_peer_ready(stem)) return;
    const auto first = stack_frames(4, 10, 5, 8, 32773, 7);
    const auto second = stack_frames(1, 10, 5, 8, 1, 8);
    const std::string first_path = stack_file("first.tif", first, StackForm{false, false, true, false});
    const std::string out = temp_path("out.tif");
    expect_silent_success(
        run_pixdif({first_path, stack_file("second.tif", second, StackForm{}), out, "0"}, stem));
    // Every page holds the first's samples.
    std::vector<StackPage> same(4, first[0]);
    EXPECT_TRUE(numpy_stack_difference(twin_file("first_twin.tif", same),
                                       twin_file("second_twin.tif", second), out, 0, stem));
}

// The result of an ImageJ stack keeps the stack's description, which is then true of it: tifffile
// reads it back as a series of the stack's shape, without a warning; the frames lie one after
// another from the first page's first strip, where ImageJ reads images=3 frames in a row; libtiff
// lists and copies every page; vips reads the last.
TEST(Stack, ResultReadsBackAsTheStack) {
    const std::string stem = temp_path("run");
    if (!numpy_peer_ready(stem)) return;
    auto first = stack_frames(3, 16, 8, 16, 5, 9);
    for (auto& page : first)
        page.image.description.reset();
    first[0].image.description = "ImageJ=1.11a\nimages=3\nslices=3\nloop=false\n";
    const auto dark = stack_frames(1, 16, 8, 16, 1, 10);
    const std::string out = temp_path("out.tif");
    expect_silent_success(run_pixdif({stack_file("first.tif", first, StackForm{true, true, false, false}),
                                      stack_file("dark.tif", dark, StackForm{}), out, "100"},
                                     stem));
    const ToolRun series =
        run_program(numpy_python(),
                    {"-c",
                     "import sys, logging, numpy as np, tifffile as tf\n"
                     "logging.basicConfig(level=logging.WARNING)\n"
                     "with tf.TiffFile(sys.argv[1]) as t:\n"
                     "    s = t.series[0]\n"
                     "    print(t.is_imagej, len(t.pages), s.shape, s.asarray().shape)\n"
                     "    pages = np.stack([p.asarray() for p in t.pages])\n"
                     "    start = t.pages[0].dataoffsets[0]\n"
                     "    in_a_row = np.fromfile(sys.argv[1], '>u2', pages.size, offset=start)\n"
                     "    print((in_a_row.reshape(pages.shape) == pages).all())\n",
                     out},
                    stem + ".series");
    EXPECT_EQ(series.exit_status, 0);
    EXPECT_EQ(series.err, "");
    EXPECT_EQ(series.out, "True 3 (3, 8, 16) (3, 8, 16)\nTrue\n");

    const LibtiffTools* tools = libtiff_tools();
    if (tools == nullptr) return;
    const ToolRun info = run_program(tools->tiffinfo, {out}, stem + ".tiffinfo");
    std::size_t directories = 0;
    for (std::size_t at = info.out.find("=== TIFF directory"); at != std::string::npos;
         at = info.out.find("=== TIFF directory", at + 1)) {
        ++directories;
    }
    EXPECT_EQ(directories, 3u);
    const std::string vips = find_program("vips");
    if (vips.empty()) {
        skip_or_fail("vips is missing (apt-get install libvips-tools)");
        return;
    }
    const ToolRun average = run_program(vips, {"avg", out + "[page=2]"}, stem + ".vips");
    EXPECT_EQ(average.exit_status, 0) << average.err;
    const ToolRun pages =
        run_program(find_program("vipsheader"), {"-f", "n-pages", out}, stem + ".vipsheader");
    EXPECT_EQ(pages.out, "3\n") << pages.err;
}

// The descriptions of the pages after the first are written after all pixel data, so the writer
// keeps them to the end, in room it asks the memory guard for before the output is opened. Here
// 16 pages share one description of 4 MiB, which the reader holds one at a time: under a 64 MiB
// limit the writer's 64 MiB are refused with its line, naming the output, and nothing is written;
// without the limit the run succeeds.
TEST(Stack, DescriptionsKeptToTheEndAreAskedOfTheMemoryGuard) {
    if (!can_limit_memory()) GTEST_SKIP() << "no address-space limit under the address sanitizer";
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    auto first = stack_frames(17, 1, 1, 8, 1, 11);
    const std::string text(4 * mib, 'd');
    first[0].image.description = text;
    for (std::size_t k = 1; k < first.size(); ++k)
        first[k].image.description = "x";
    Bytes bytes = build_stack(first, StackForm{}).bytes;
    // Every later page's two-byte description in its entry becomes page 1's text.
    const std::vector<ChainDirectory> chain = directory_chain(bytes);
    const std::uint64_t shared = chain[0].entry(pixdif::tag_image_description).values_position;
    for (std::size_t k = 1; k < chain.size(); ++k) {
        const std::uint64_t entry = chain[k].entry(pixdif::tag_image_description).position;
        set_number(bytes, entry + 4, 4, false, static_cast<std::uint32_t>(text.size() + 1));
        set_number(bytes, entry + 8, 4, false, static_cast<std::uint32_t>(shared));
    }
    const std::string input = temp_file("first.tif", bytes);
    const std::string dark = stack_file("dark.tif", stack_frames(1, 1, 1, 8, 1, 12), StackForm{});
    const std::string out = temp_path("out.tif");
    expect_one_line(run_limited<64 * mib>({input, dark, out, "0"}),
                    out + " : TIFF work memory allocation error.\n");
    EXPECT_NE(access(out.c_str(), F_OK), 0);
    expect_silent_success(run_program(pixdif_binary(), {input, dark, out, "0"}, temp_path("run")));
}

}  // namespace
