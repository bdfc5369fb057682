// --clamp through the built tool against numpy's clip: every depth, both ends, offsets negative,
// past 16 bits and past 64, a pair, a stack and a batch; and without the option the wrap stays.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/numpy_peer.hpp"
#include "support/random.hpp"
#include "support/run_tool.hpp"
#include "support/samples.hpp"
#include "support/stack_builder.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

// Each result against np.clip(first + offset - second, 0, 2^bits - 1), the offset as the exact
// integer its text gives (Python's), over Python integers so that no sum wraps; the frames of the
// first input each minus the second's only one. Arguments: first, second, then pairs of result
// and offset. Debian's tifffile unpacks no depth but 1, 8 and 16 bits without imagecodecs: the
// others' uncompressed strips, most significant bit first, each row from a new byte, are unpacked
// here.
const char* const numpy_clip_script = R"(
import sys, numpy as np, tifffile as tf
def samples(tif, p):
    bits = p.bitspersample
    if bits in (1, 8, 16):
        return p.asarray()
    data = b''
    for offset, count in zip(p.dataoffsets, p.databytecounts):
        tif.filehandle.seek(offset)
        data += tif.filehandle.read(count)
    h, w = p.shape
    row = (w * bits + 7) // 8
    rows = np.unpackbits(np.frombuffer(data, np.uint8).reshape(h, row), axis=1)[:, :w * bits]
    return (rows.reshape(h, w, bits).astype(np.int64) << np.arange(bits - 1, -1, -1)).sum(axis=2)
def frames(path):
    with tf.TiffFile(path) as tif:
        return [samples(tif, p) for p in tif.pages], tif.pages[0].bitspersample
(a, _), ((b,), _) = frames(sys.argv[1]), frames(sys.argv[2])
for result, offset in zip(sys.argv[3::2], sys.argv[4::2]):
    r, bits = frames(result)
    if len(r) != len(a):
        sys.exit(f'{result}: {len(r)} pages, expected {len(a)}')
    h, w = b.shape
    for k, (x, z) in enumerate(zip(a, r)):
        expected = np.clip(x[:h, :w].astype(object) + int(offset) - b.astype(object), 0, (1 << bits) - 1)
        if z.shape != b.shape or not (z.astype(object) == expected).all():
            sys.exit(f'{result} offset {offset}: page {k + 1} differs')
)";

// Offsets that reach neither end, one of them, or past both; as text the wrap would read otherwise.
const std::vector<std::string> offsets = {"0",
                                          "1",
                                          "-1",
                                          "100",
                                          "-70000",
                                          "70000",
                                          "65535",
                                          "4294967295",
                                          "-4294967295",
                                          "99999999999999999999",
                                          "-99999999999999999999"};

// Samples at both ends of the depth and between, in another order for the second input.
std::vector<std::uint16_t> edge_samples(std::uint32_t bits, std::size_t count, std::uint32_t seed) {
    const std::uint32_t maximum = (1u << bits) - 1;
    std::vector<std::uint16_t> samples = random_samples(count, seed);
    for (std::size_t k = 0; k < count; ++k) {
        samples[k] = static_cast<std::uint16_t>(samples[k] & maximum);
        if (k % 5 == 0) samples[k] = static_cast<std::uint16_t>(maximum);
        if (k % 7 == 0) samples[k] = 0;
    }
    return samples;
}

struct ClampCase {
    std::string name;
    std::uint32_t first_bits;
    std::uint32_t second_bits;  // the result's
    std::uint32_t first_pages;
};

class Clamp : public ::testing::TestWithParam<ClampCase> {};

TEST_P(Clamp, LimitsToTheResultsDepthAsNumpyClips) {
    const ClampCase& test = GetParam();
    const std::string stem = temp_path("numpy");
    if (!numpy_peer_ready(stem)) return;
    constexpr std::uint32_t width = 16;
    constexpr std::uint32_t height = 4;
    Image like;
    like.width = width;
    like.height = height;
    like.bits_per_sample = test.first_bits;
    std::vector<std::vector<std::uint16_t>> pages;
    for (std::uint32_t p = 0; p < test.first_pages; ++p)
        pages.push_back(edge_samples(test.first_bits, width * height, 11 + p));
    const std::string first = temp_file("first.tif", build_stack(frames_of(like, pages), StackForm{}).bytes);
    Image dark = like;
    dark.bits_per_sample = test.second_bits;
    dark.samples = edge_samples(test.second_bits, width * height, 5);
    const std::string second = temp_file("second.tif", build_tiff(dark));

    std::vector<std::string> arguments = {"-c", numpy_clip_script, first, second};
    for (std::size_t k = 0; k < offsets.size(); ++k) {
        SCOPED_TRACE(offsets[k]);
        const std::string out = temp_path("out" + std::to_string(k) + ".tif");
        expect_silent_success(
            run_pixdif({"--clamp", "--", first, second, out, offsets[k]}, temp_path("run")));
        arguments.insert(arguments.end(), {out, offsets[k]});
        // The batch form gives the same bytes.
        const std::string folder = fresh_folder("batch" + std::to_string(k));
        expect_silent_success(
            run_pixdif({"--target-directory=" + folder, "--clamp", "--", first, second, offsets[k]},
                       temp_path("batch")));
        EXPECT_EQ(read_file(folder + "/first.tif"), read_file(out));
    }
    const ToolRun numpy = run_program(numpy_python(), arguments, stem);
    EXPECT_EQ(numpy.exit_status, 0) << numpy.err;
    EXPECT_EQ(numpy.err, "");
    // Without the option, the same inputs wrap as ever.
    const std::string wrapped = temp_path("wrapped.tif");
    expect_silent_success(run_pixdif({first, second, wrapped, "-70000"}, temp_path("wrap")));
    EXPECT_TRUE(same_samples(expected_difference(decode_image(first), decode_image(second), -70000),
                             decode_image(wrapped)));
}

const ClampCase clamp_cases[] = {
    {"OneBit", 1, 1, 1},
    {"EightBits", 8, 8, 1},
    {"TwelveBits", 12, 12, 1},
    {"SixteenBits", 16, 16, 1},
    {"EightBitsUnderSixteen", 16, 8, 1},
    {"SixteenBitsOverEight", 8, 16, 1},
    {"SixteenBitStack", 16, 16, 3},
    {"TwelveBitStackUnderSixteen", 16, 12, 3},
};

INSTANTIATE_TEST_SUITE_P(Clamp, Clamp, ::testing::ValuesIn(clamp_cases), CaseName{});

}  // namespace
