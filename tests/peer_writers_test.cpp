// Deflate, Zstandard and tiled frames as other software writes them: libtiff's tiffcp in every
// compression, strips and tiles, Python's tifffile with zlib, the predictor and tiles, Pillow's
// Deflate (in its own byte order), vips's Deflate and Zstandard in strips and tiles (in the
// machine's byte order), ImageMagick's Zip in strips and tiles, and GDAL's Deflate and Zstandard
// with and without the predictor and in tiles. Each pair of frames, of an odd size so that edge
// tiles are padded, goes through the built tool, whose output must be byte for byte the output of
// the same pair after libtiff rewrote them plain (`tiffcp -c none`), and the tool's reader must
// find the samples the frames were made from.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <utility>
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

// Pillow stores 8-bit frames as L and 16-bit ones as I;16, little-endian.
const char* const pillow_script = R"(
import sys, tifffile
from PIL import Image
source, target, compression = sys.argv[1:]
Image.fromarray(tifffile.imread(source)).save(target, compression=compression)
)";

bool have_python_module(const std::string& module) {
    return run_program(python, {"-c", "import " + module}, temp_path(module)).exit_status == 0;
}

// ImageMagick by its full path: a `convert` earlier on PATH may be another program of that name.
const char* const imagemagick = "/usr/bin/convert";

struct WriterCase {
    std::string name;
    std::string writer;  // tiffcp, tifffile, pillow, vips, imagemagick or gdal
    // tifffile's compression, predictor and tile size; Pillow's compression; the others' own options
    std::vector<std::string> options;
    std::uint32_t bits;
    bool little_endian;
};

// The program of a case's writer, empty when this machine lacks it; missing says what to install.
struct WriterProgram {
    std::string path;
    std::string missing;
};

WriterProgram writer_program(const std::string& writer, const LibtiffTools& tools) {
    if (writer == "tiffcp") return {tools.tiffcp, ""};
    if (writer == "vips") return {find_program("vips"), "vips is missing (apt-get install libvips-tools)"};
    if (writer == "imagemagick") {
        return {is_executable_file(imagemagick) ? imagemagick : "",
                std::string(imagemagick) + " is missing (apt-get install imagemagick)"};
    }
    if (writer == "gdal")
        return {find_program("gdal_translate"), "gdal_translate is missing (apt-get install gdal-bin)"};
    return {python, ""};
}

// What has the case's writer store source as target, in the case's byte order where it has a say.
std::vector<std::string> write_arguments(const WriterCase& test, const std::string& source,
                                         const std::string& target) {
    const bool le = test.little_endian;
    std::vector<std::string> arguments;
    const auto append = [&arguments](const std::vector<std::string>& more) {
        arguments.insert(arguments.end(), more.begin(), more.end());
    };
    if (test.writer == "tiffcp") {
        append(test.options);
        append({le ? "-L" : "-B", source, target});
    } else if (test.writer == "tifffile") {
        append({"-c", tifffile_script, source, target});
        append(test.options);
        append({le ? "<" : ">"});
    } else if (test.writer == "pillow") {
        append({"-c", pillow_script, source, target});
        append(test.options);
    } else if (test.writer == "vips") {
        append({"tiffsave", source, target});
        append(test.options);
    } else if (test.writer == "imagemagick") {
        // Told no type and depth, ImageMagick may store a frame as bilevel or at another depth.
        append({source, "-type", "Grayscale", "-depth", std::to_string(test.bits)});
        append(test.options);
        append({"-define", le ? "tiff:endian=lsb" : "tiff:endian=msb", target});
    } else {
        // GDAL keeps what a TIFF cannot hold in an .aux.xml beside it; with that off it leaves
        // nothing beside the frames.
        append({"-q", "--config", "GDAL_PAM_ENABLED", "NO"});
        append(test.options);
        append({"-co", le ? "ENDIANNESS=LITTLE" : "ENDIANNESS=BIG", source, target});
    }
    return arguments;
}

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
    const bool in_python = test.writer == "tifffile" || test.writer == "pillow";
    SKIP_UNLESS(!in_python || have_python_module("tifffile"),
                "tifffile is missing (apt-get install python3-tifffile)");
    SKIP_UNLESS(test.writer != "pillow" || have_python_module("PIL"),
                "Pillow is missing (apt-get install python3-pil)");
    const WriterProgram writer = writer_program(test.writer, *tools);
    SKIP_UNLESS(!writer.path.empty(), writer.missing);
    std::vector<std::string> written;
    std::vector<std::string> plain;
    for (const std::uint32_t seed : {1u, 2u}) {
        const Image image = source_frame(test.bits, seed);
        const std::string stem = temp_path("frame" + std::to_string(seed));
        const std::string source = temp_file("source" + std::to_string(seed) + ".tif", build_tiff(image));
        written.push_back(stem + ".written.tif");
        plain.push_back(stem + ".plain.tif");
        const ToolRun write =
            run_program(writer.path, write_arguments(test, source, written.back()), stem + "." + test.writer);
        ASSERT_EQ(write.exit_status, 0) << write.err;
        // The case's name says the byte order: hold the writer to it.
        const Bytes header = read_file(written.back());
        ASSERT_GE(header.size(), 2u);
        EXPECT_EQ(header[0], test.little_endian ? 'I' : 'M') << written.back();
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
    const auto name_of = [](std::string compression) {
        if (compression.back() == '2')
            compression = compression.substr(0, compression.size() - 2) + "_predictor";
        return compression;
    };
    for (const std::uint32_t bits : {8u, 16u}) {
        for (const bool little_endian : {false, true}) {
            const std::string suffix = "_b" + std::to_string(bits) + (little_endian ? "_le" : "_be");
            const auto add = [&](const std::string& name, const std::string& writer,
                                 std::vector<std::string> options) {
                cases.push_back({name + suffix, writer, std::move(options), bits, little_endian});
            };
            for (const char* compression : {"zip", "zip:2", "zstd", "zstd:2"})
                add("tiffcp_" + name_of(compression), "tiffcp", {"-c", compression});
            for (const char* compression :
                 {"none", "lzw", "lzw:2", "packbits", "zip", "zip:2", "zstd", "zstd:2"})
                add("tiffcp_tiles_" + name_of(compression), "tiffcp",
                    {"-c", compression, "-t", "-w", "16", "-l", "16"});
            add("tifffile_zlib", "tifffile", {"zlib", "1", "0"});
            add("tifffile_zlib_predictor", "tifffile", {"zlib", "2", "0"});
            add("tifffile_tiles", "tifffile", {"none", "1", "16"});
            add("tifffile_zlib_tiles", "tifffile", {"zlib", "2", "16"});
            if (little_endian) add("pillow_adobe_deflate", "pillow", {"tiff_adobe_deflate"});
            // vips has no byte order option: it writes the machine's. Its predictor is on unless
            // told otherwise.
            if (little_endian == (std::endian::native == std::endian::little)) {
                add("vips_deflate", "vips", {"--compression", "deflate", "--predictor", "none"});
                add("vips_deflate_predictor", "vips", {"--compression", "deflate"});
                add("vips_zstd_predictor", "vips", {"--compression", "zstd"});
                add("vips_tiles_deflate_predictor", "vips",
                    {"--compression", "deflate", "--tile", "--tile-width", "16", "--tile-height", "16"});
            }
            // ImageMagick's Zip comes with the predictor.
            add("imagemagick_zip_predictor", "imagemagick", {"-compress", "zip"});
            add("imagemagick_tiles_zip_predictor", "imagemagick",
                {"-compress", "zip", "-define", "tiff:tile-geometry=16x16"});
            for (const auto& [compression, option] :
                 {std::pair{"deflate", "COMPRESS=DEFLATE"}, std::pair{"zstd", "COMPRESS=ZSTD"}}) {
                add(std::string("gdal_") + compression, "gdal", {"-co", option});
                add(std::string("gdal_") + compression + "_predictor", "gdal",
                    {"-co", option, "-co", "PREDICTOR=2"});
            }
            add("gdal_tiles_deflate_predictor", "gdal",
                {"-co", "COMPRESS=DEFLATE", "-co", "PREDICTOR=2", "-co", "TILED=YES", "-co", "BLOCKXSIZE=16",
                 "-co", "BLOCKYSIZE=16"});
        }
    }
    // Strips of one row, and a whole frame in one strip.
    cases.push_back({"tiffcp_zip_rows_b16_le", "tiffcp", {"-c", "zip", "-r", "1"}, 16, true});
    cases.push_back({"tiffcp_zstd_one_strip_b16_be", "tiffcp", {"-c", "zstd", "-r", "37"}, 16, false});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Writers, PeerWriter, ::testing::ValuesIn(writer_cases()), CaseName());

}  // namespace
