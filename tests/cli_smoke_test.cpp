// The built binary on a small pair: silent success, the exact bytes out.
#include <gtest/gtest.h>

#include "run_tool.hpp"
#include "tiff_bytes.hpp"

namespace {

using namespace tiff_bytes;

// Runs the built binary once on two small frames written to temporary files, then compares the
// whole output file with a byte table, so a change in layout, tag order or arithmetic shows up.
// Both inputs must be on disk before the run, and the output is read after the tool has ended.
TEST(Cli, SubtractsWithOffsetAndStaysSilent) {
    Image first;
    first.width = 2;
    first.samples = {10, 65535};
    first.bits_per_sample = 16;
    first.description = "dark";
    // The copy carries over the width and depth, so the two frames match in size; only the samples
    // and the description change.
    Image second = first;
    second.samples = {20, 0};
    // With no description here, the one in the output can come only from the first input.
    second.description.reset();
    const std::string a = temp_file("a.tif", build_tiff(first));
    const std::string b = temp_file("b.tif", build_tiff(second));
    const std::string out = temp_path("out.tif");
    const ToolRun run = run_pixdif({a, b, out, "1"}, temp_path("run"));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    // The offsets add up: 8 header bytes, 6 for the description with its NUL and pad byte, and 4
    // of samples put the directory at 18; its 2 + 12 * 12 + 4 bytes end the file at 168.
    const Bytes expected = {'M',  'M',  0,    42,   0, 0, 0, 18,  // header: IFD at 18
                            'd',  'a',  'r',  'k',  0, 0,         // description block, padded to even
                            0xff, 0xf7, 0x00, 0x00,               // 10 + 1 - 20 = 65527, 65535 + 1 - 0 = 0
                            0,    12,                             // entries
                            1,    0,    0,    3,    0, 0, 0, 1,  0,    2,  0, 0,   // ImageWidth 2
                            1,    1,    0,    3,    0, 0, 0, 1,  0,    1,  0, 0,   // ImageLength 1
                            1,    2,    0,    3,    0, 0, 0, 1,  0,    16, 0, 0,   // BitsPerSample 16
                            1,    3,    0,    3,    0, 0, 0, 1,  0,    1,  0, 0,   // Compression 1
                            1,    6,    0,    3,    0, 0, 0, 1,  0,    1,  0, 0,   // BlackIsZero
                            1,    10,   0,    3,    0, 0, 0, 1,  0,    1,  0, 0,   // FillOrder 1
                            1,    14,   0,    2,    0, 0, 0, 5,  0,    0,  0, 8,   // ImageDescription at 8
                            1,    17,   0,    4,    0, 0, 0, 1,  0,    0,  0, 14,  // StripOffsets
                            1,    21,   0,    3,    0, 0, 0, 1,  0,    1,  0, 0,   // SamplesPerPixel
                            1,    22,   0,    3,    0, 0, 0, 1,  0x08, 0,  0, 0,   // RowsPerStrip 2048
                            1,    23,   0,    4,    0, 0, 0, 1,  0,    0,  0, 4,   // StripByteCounts
                            1,    28,   0,    3,    0, 0, 0, 1,  0,    1,  0, 0,   // PlanarConfiguration
                            0,    0,    0,    0};
    EXPECT_EQ(read_file(out), expected);
}

}  // namespace
