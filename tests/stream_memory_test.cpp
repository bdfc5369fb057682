// The memory that Deflate and Zstandard strips take is bounded by the frame's width, not by what a
// strip declares: a frame stored as one strip of 64 MiB decodes under a 64 MiB address-space limit,
// and a Zstandard frame that declares a window the process cannot have is refused with its line.
// A compressed result is written in the memory of its window of strips, whatever its height.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/deflate_encode.hpp"
#include "support/memory_limit.hpp"
#include "support/run_tool.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace tiff_bytes;

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// A 16-bit frame of width x height samples of one value, stored as the one strip given.
Bytes one_strip_frame(std::uint32_t width, std::uint32_t height, std::uint32_t compression,
                      const Bytes& strip) {
    TiffWriter writer(false);
    const std::uint32_t offset = writer.add_data(strip);
    writer.add_entry(longs(pixdif::tag_image_width, {width}));
    writer.add_entry(longs(pixdif::tag_image_length, {height}));
    writer.add_entry(shorts(pixdif::tag_bits_per_sample, {16}));
    writer.add_entry(shorts(pixdif::tag_compression, {compression}));
    writer.add_entry(shorts(pixdif::tag_photometric, {1}));
    writer.add_entry(longs(pixdif::tag_strip_offsets, {offset}));
    writer.add_entry(longs(pixdif::tag_strip_byte_counts, {static_cast<std::uint32_t>(strip.size())}));
    return writer.finish();
}

// A Zstandard frame without its content size, whose header declares a window of 2^window_log
// bytes: any window at least as wide as the encoder's decodes the same data.
Bytes zstd_with_window(const Bytes& bytes, std::uint32_t window_log) {
    Bytes out(ZSTD_compressBound(bytes.size()));
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
    out.resize(ZSTD_compress2(context, out.data(), out.size(), bytes.data(), bytes.size()));
    ZSTD_freeCCtx(context);
    // After the magic number, a frame header descriptor with no content size and no single
    // segment, so that the window descriptor follows: its exponent is the window's log less 10.
    EXPECT_EQ(out.at(4) & 0xe0, 0);
    out.at(5) = static_cast<std::uint8_t>((window_log - 10) << 3);
    return out;
}

TEST(StreamMemory, OneStripFramesDecodeInTheMemoryOfTheirRows) {
    if (!can_limit_memory()) GTEST_SKIP() << "no address-space limit under the address sanitizer";
    constexpr std::uint32_t width = 8192;
    constexpr std::uint32_t height = 4096;
    for (const std::uint32_t compression : {8u, 50000u}) {
        SCOPED_TRACE(compression);
        // Released before the run: a child's peak counts what the test held when it started it.
        const Bytes strip = [&] {
            const Bytes plain(std::size_t{width} * height * 2, 0x21);
            return compression == 8 ? deflate_encode(plain) : zstd_encode(plain);
        }();
        const std::string frame = temp_file("frame.tif", one_strip_frame(width, height, compression, strip));
        const std::string out = temp_path("out.tif");
        const ToolRun run = run_limited<64 * mib>({frame, frame, out, "3"});
        EXPECT_EQ(run.err, "");
        // Each input's strip decodes to 64 MiB: a run that held either would not fit.
        EXPECT_EQ(run.exit_status, 0);
    }
}

// The same frames into a compressed result of 64 MiB of samples, its threads' stacks and encoders
// included, under the same limit.
TEST(StreamMemory, CompressedResultsAreWrittenInTheMemoryOfAWindowOfStrips) {
    if (!can_limit_memory()) GTEST_SKIP() << "no address-space limit under the address sanitizer";
    const std::string frame = [&] {
        const Bytes plain(std::size_t{8192} * 4096 * 2, 0x21);
        return temp_file("frame.tif", one_strip_frame(8192, 4096, 8, deflate_encode(plain)));
    }();
    const std::string second = [&] {
        const Bytes plain(std::size_t{8192} * 4096 * 2, 0x20);
        return temp_file("second.tif", one_strip_frame(8192, 4096, 50000, zstd_encode(plain)));
    }();
    for (const char* compression : {"--compression=lzw", "--compression=deflate", "--compression=zstd"}) {
        SCOPED_TRACE(compression);
        const std::string out = temp_path("out.tif");
        const ToolRun run = run_limited<64 * mib>({compression, frame, second, out, "3"});
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exit_status, 0);
    }
}

// A few kilobytes that declare a 128 MiB window: under a 64 MiB limit the decoder is told the
// most it may take and the frame is refused, where the same data in a window of 1 MiB decodes.
TEST(StreamMemory, ZstandardWindowIsCappedByTheMemoryGuard) {
    if (!can_limit_memory()) GTEST_SKIP() << "no address-space limit under the address sanitizer";
    const Bytes plain(std::size_t{64} * 32 * 2, 0x44);
    const std::string wide =
        temp_file("wide.tif", one_strip_frame(64, 32, 50000, zstd_with_window(plain, 27)));
    const std::string narrow =
        temp_file("narrow.tif", one_strip_frame(64, 32, 50000, zstd_with_window(plain, 20)));
    const std::string out = temp_file("out.tif", bytes_of(earlier_output));
    const ToolRun run = run_limited<64 * mib>({wide, narrow, out, "3"});
    expect_one_line(run, wide + " : ZSTD memory allocation error.\n");
    EXPECT_EQ(read_text(out), earlier_output);
    const ToolRun narrow_run = run_limited<64 * mib>({narrow, narrow, out, "3"});
    EXPECT_EQ(narrow_run.err, "");
    EXPECT_EQ(narrow_run.exit_status, 0);
}

}  // namespace
