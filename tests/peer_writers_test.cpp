// Deflate, Zstandard and tiled frames as other software writes them: libtiff's tiffcp in every
// compression, strips and tiles, and Python's tifffile with zlib, the predictor and tiles. Each
// pair of frames, of an odd size so that edge tiles are padded, goes through the built tool, whose
// output must be byte for byte the output of the same pair after libtiff rewrote them plain
// (`tiffcp -c none`), and the tool's reader must find the samples the frames were made from.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/environment.hpp"
#include "support/libtiff_tools.hpp"
#include "support/random.hpp"
#include "support/run_tool.hpp"
#include "support/samples.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

// Debian's interpreter, where python3-tifffile lands, not one earlier on PATH.
const char* const python = "/usr/bin/python3";

const char* const tifffile_script = R"(
import sys, tifffile
source, target, compression, predictor, tile, order = sys.argv[1:]
options = dict(photometric='minisblack', byteorder=order)
if compression != 'none':
    options['compression'] = compression
if predictor == '2':
    options['predictor'] = True
if tile != '0':
    options['tile'] = (int(tile), int(tile))
tifffile.imwrite(target, tifffile.imread(source), **options)
)";

bool have_tifffile() {
    static const bool found =
        run_program(python, {"-c", "import tifffile"}, temp_path("tifffile")).exit_status == 0;
    return found;
}

struct WriterCase {
    std::string name;
    bool tifffile;                     // else tiffcp
    std::vector<std::string> options;  // tiffcp's, or tifffile's compression, predictor and tile size
    std::uint32_t bits;
    bool little_endian;
};

Image source_frame(std::uint32_t bits, std::uint32_t seed) {
    Image image;
    image.width = 45;
    image.height = 37;
    image.bits_per_sample = bits;
    const std::uint32_t mask = bits == 16 ? 0xffffu : 0xffu;
    for (std::uint32_t r = 0; r < image.height; ++r) {
        for (std::uint32_t c = 0; c < image.width; ++c) {
            const std::uint32_t smooth = (r * 300 + c * 170) >> (bits == 16 ? 0 : 6);
            image.samples.push_back(static_cast<std::uint16_t>((smooth + (next_random(seed) >> 28)) & mask));
        }
    }
    return image;
}

class PeerWriter : public ::testing::TestWithParam<WriterCase> {};

TEST_P(PeerWriter, FramesGiveTheOutputOfTheirPlainCopies) {
    const LibtiffTools* tools = libtiff_tools();
    if (tools == nullptr) return;
    const WriterCase& test = GetParam();
    SKIP_UNLESS(!test.tifffile || have_tifffile(), "tifffile is missing (apt-get install python3-tifffile)");
    std::vector<std::string> written;
    std::vector<std::string> plain;
    for (const std::uint32_t seed : {1u, 2u}) {
        const Image image = source_frame(test.bits, seed);
        const std::string stem = temp_path("frame" + std::to_string(seed));
        const std::string source = temp_file("source" + std::to_string(seed) + ".tif", build_tiff(image));
        written.push_back(stem + ".written.tif");
        plain.push_back(stem + ".plain.tif");
        std::vector<std::string> arguments = test.options;
        ToolRun write;
        if (test.tifffile) {
            arguments.insert(arguments.begin(), {"-c", tifffile_script, source, written.back()});
            arguments.push_back(test.little_endian ? "<" : ">");
            write = run_program(python, arguments, stem + ".tifffile");
        } else {
            arguments.insert(arguments.end(), {test.little_endian ? "-L" : "-B", source, written.back()});
            write = run_program(tools->tiffcp, arguments, stem + ".tiffcp");
        }
        ASSERT_EQ(write.exit_status, 0) << write.err;
        const ToolRun copy =
            run_program(tools->tiffcp, {"-c", "none", written.back(), plain.back()}, stem + ".plain");
        ASSERT_EQ(copy.exit_status, 0) << copy.err;
        EXPECT_TRUE(same_samples(sample_image(image), decode_image(written.back()))) << written.back();
    }
    const std::string out = temp_path("out.tif");
    const std::string plain_out = temp_path("plain_out.tif");
    expect_silent_success(run_pixdif({written[0], written[1], out, "300"}, temp_path("run")));
    expect_silent_success(run_pixdif({plain[0], plain[1], plain_out, "300"}, temp_path("plain_run")));
    EXPECT_EQ(read_file(out), read_file(plain_out));
}

std::vector<WriterCase> writer_cases() {
    std::vector<WriterCase> cases;
    for (const std::uint32_t bits : {8u, 16u}) {
        for (const bool little_endian : {false, true}) {
            const std::string suffix = "_b" + std::to_string(bits) + (little_endian ? "_le" : "_be");
            for (const char* compression : {"zip", "zip:2", "zstd", "zstd:2"}) {
                std::string name = compression;
                if (name.back() == '2') name = name.substr(0, name.size() - 2) + "_predictor";
                cases.push_back({"tiffcp_" + name + suffix, false, {"-c", compression}, bits, little_endian});
            }
            for (const char* compression :
                 {"none", "lzw", "lzw:2", "packbits", "zip", "zip:2", "zstd", "zstd:2"}) {
                std::string name = compression;
                if (name.back() == '2') name = name.substr(0, name.size() - 2) + "_predictor";
                cases.push_back({"tiffcp_tiles_" + name + suffix,
                                 false,
                                 {"-c", compression, "-t", "-w", "16", "-l", "16"},
                                 bits,
                                 little_endian});
            }
            cases.push_back({"tifffile_zlib" + suffix, true, {"zlib", "1", "0"}, bits, little_endian});
            cases.push_back(
                {"tifffile_zlib_predictor" + suffix, true, {"zlib", "2", "0"}, bits, little_endian});
            cases.push_back({"tifffile_tiles" + suffix, true, {"none", "1", "16"}, bits, little_endian});
            cases.push_back({"tifffile_zlib_tiles" + suffix, true, {"zlib", "2", "16"}, bits, little_endian});
        }
    }
    // Strips of one row, and a whole frame in one strip.
    cases.push_back({"tiffcp_zip_rows_b16_le", false, {"-c", "zip", "-r", "1"}, 16, true});
    cases.push_back({"tiffcp_zstd_one_strip_b16_be", false, {"-c", "zstd", "-r", "37"}, 16, false});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Writers, PeerWriter, ::testing::ValuesIn(writer_cases()), CaseName());

}  // namespace
