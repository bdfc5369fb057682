// Compressed results through the built tool: every compression at 1, 8, 12 and 16 bits, strips
// that do not divide the height, rows longer than a strip, rows of one byte, stacks; each result
// read back page by page by this tool's reader, by libtiff, by GDAL and, for Deflate at the depths
// it unpacks without imagecodecs (not 12), by tifffile; and written the same whatever the number
// of processors. peer_readers_test.cpp has ImageJ, vips and Pillow read 8 and 16-bit results. The batch form
// writes what single runs write; outputs that cannot seek are refused before anything is read; without the
// option, or with none, every byte is as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/libtiff_tools.hpp"
#include "support/numpy_peer.hpp"
#include "support/random.hpp"
#include "support/run_tool.hpp"
#include "support/samples.hpp"
#include "support/stack_builder.hpp"
#include "support/temp_files.hpp"
#include "support/tiff_parse.hpp"

namespace {

using namespace tiff_bytes;

struct Method {
    const char* option;  // --compression=...
    const char* name;    // for the case names
};

const Method methods[] = {
    {"--compression=lzw", "Lzw"},
    {"--compression=deflate", "Deflate"},
    {"--compression=zstd", "Zstd"},
};

// A smooth ramp under a little noise, as a camera's frame: the predictor and the codecs have
// something to find, at every depth.
std::vector<std::uint16_t> frame_samples(std::uint32_t width, std::uint32_t height, std::uint32_t bits,
                                         std::uint32_t seed) {
    std::vector<std::uint16_t> samples;
    const std::uint32_t mask = bits == 16 ? 0xffffu : (1u << bits) - 1;
    for (std::uint32_t r = 0; r < height; ++r) {
        for (std::uint32_t c = 0; c < width; ++c) {
            const std::uint32_t ramp = (r * 3 + c * 5) * (bits > 8 ? 37u : 1u) + seed * 101;
            samples.push_back(static_cast<std::uint16_t>((ramp + (next_random(seed) >> 29)) & mask));
        }
    }
    return samples;
}

std::vector<StackPage> frames(std::uint32_t width, std::uint32_t height, std::uint32_t bits,
                              const std::vector<std::optional<std::string>>& descriptions,
                              std::uint32_t seed) {
    std::vector<StackPage> pages;
    for (std::size_t k = 0; k < descriptions.size(); ++k) {
        StackPage& page = pages.emplace_back();
        page.image.width = width;
        page.image.height = height;
        page.image.bits_per_sample = bits;
        page.image.rows_per_strip = 7;
        page.image.samples = frame_samples(width, height, bits, seed + 31 * static_cast<std::uint32_t>(k));
        page.image.description = descriptions[k];
    }
    return pages;
}

const std::optional<std::string> none;

struct Shape {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t bits;
    std::vector<std::optional<std::string>> descriptions;  // one for each frame of the first input
    std::size_t second_frames;                             // 1, or as many as the first's
};

// Strips hold as many rows as fit in 64 KiB before compression.
const Shape shapes[] = {
    {"OneBit", 4000, 300, 1, {"a one-bit frame"}, 1},     // 500-byte rows, 131 a strip: 3 strips
    {"EightBits", 1000, 200, 8, {none}, 1},               // 65 rows a strip, the last strip 5
    {"TwelveBits", 301, 250, 12, {"twelve"}, 1},          // 452-byte rows, 144 a strip, the last 106
    {"SixteenBits", 700, 100, 16, {none}, 1},             // 46 rows a strip, the last 8
    {"RowsLongerThanAStrip", 33000, 3, 16, {"wide"}, 1},  // 66000-byte rows, a strip each
    {"RowsOfOneByte", 1, 70000, 8, {none}, 1},            // 65536 rows a strip, more than a SHORT
    {"StackMinusADarkFrame",
     64,
     48,
     16,
     {"ImageJ=1.11a\nimages=4\nslices=4\nloop=false\n", "ab", none, "the fourth frame, described"},
     1},
    {"StackMinusAStack", 300, 250, 8, {none, "second", none}, 3},
};

const Shape& shape_named(const std::string& name) {
    for (const Shape& shape : shapes) {
        if (name == shape.name) return shape;
    }
    throw std::out_of_range(name);
}

struct CompressionCase {
    std::string name;
    Method method;
    Shape shape;
};

void PrintTo(const CompressionCase& test, std::ostream* out) {
    *out << test.name;
}

std::vector<CompressionCase> compression_cases() {
    std::vector<CompressionCase> cases;
    for (const Method& method : methods) {
        for (const Shape& shape : shapes)
            cases.push_back({std::string(method.name) + shape.name, method, shape});
    }
    return cases;
}

// The case's inputs in a folder of their own; their frames, for what the result must hold.
struct Inputs {
    std::string first;
    std::string second;
    std::vector<SampleImage> first_frames;
    std::vector<SampleImage> second_frames;
};

Inputs write_inputs(const std::string& folder, const Shape& shape) {
    const std::vector<StackPage> first = frames(shape.width, shape.height, shape.bits, shape.descriptions, 1);
    const std::vector<StackPage> second =
        frames(shape.width, shape.height, shape.bits, std::vector(shape.second_frames, none), 2);
    Inputs inputs{folder + "/first.tif", folder + "/second.tif", {}, {}};
    write_file(inputs.first, build_stack(first, StackForm{}).bytes);
    write_file(inputs.second, build_stack(second, StackForm{}).bytes);
    for (const StackPage& page : first)
        inputs.first_frames.push_back(sample_image(page.image));
    for (const StackPage& page : second)
        inputs.second_frames.push_back(sample_image(page.image));
    return inputs;
}

std::vector<SampleImage> expected_pages(const Inputs& inputs, std::int32_t offset) {
    std::vector<SampleImage> pages;
    for (std::size_t k = 0; k < inputs.first_frames.size(); ++k) {
        const SampleImage& second = inputs.second_frames[inputs.second_frames.size() == 1 ? 0 : k];
        pages.push_back(expected_difference(inputs.first_frames[k], second, offset));
    }
    return pages;
}

::testing::AssertionResult same_pages(const std::vector<SampleImage>& expected,
                                      const std::vector<SampleImage>& found, bool descriptions) {
    if (found.size() != expected.size()) {
        return ::testing::AssertionFailure() << found.size() << " pages, " << expected.size() << " expected";
    }
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const ::testing::AssertionResult same = same_samples(expected[k], found[k]);
        if (!same) return ::testing::AssertionFailure() << "page " << k + 1 << ": " << same.message();
        if (descriptions && found[k].description != expected[k].description) {
            return ::testing::AssertionFailure() << "page " << k + 1 << "'s description differs";
        }
    }
    return ::testing::AssertionSuccess();
}

// One processor only, as under taskset or a batch scheduler's allocation.
void on_one_processor() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) _exit(126);
    std::size_t first = 0;
    while (!CPU_ISSET(first, &set))
        ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
}

// Every page of each RESULT as GDAL and (when TIFFFILE is 1) tifffile read it, as 16-bit
// little-endian words with the pages back to back, into RESULT.gdal and RESULT.tifffile; groups
// of RESULT TIFFFILE. A reader that fails leaves no file, and says why.
const char* const python_read_script = R"(
import sys, numpy as np
from osgeo import gdal
gdal.UseExceptions()
gdal.PushErrorHandler('CPLQuietErrorHandler')
args = sys.argv[1:]
for k in range(0, len(args), 2):
    result, with_tifffile = args[k], args[k + 1] == '1'
    try:
        whole = gdal.Open(result)
        pages = [gdal.Open(name) for name, _ in whole.GetSubDatasets()] or [whole]
        np.stack([page.ReadAsArray() for page in pages]).astype('<u2').tofile(result + '.gdal')
    except Exception as e:
        print(f'{result}: GDAL failed: {e!r}')
    if with_tifffile:
        import tifffile
        try:
            with tifffile.TiffFile(result) as tif:
                np.stack([page.asarray() for page in tif.pages]).astype('<u2').tofile(result + '.tifffile')
        except Exception as e:
            print(f'{result}: tifffile failed: {e!r}')
)";

// The samples of every expected page, one after another, as words_of gives a reader's file.
std::vector<std::uint16_t> all_samples(const std::vector<SampleImage>& pages) {
    std::vector<std::uint16_t> samples;
    for (const SampleImage& page : pages)
        samples.insert(samples.end(), page.samples.begin(), page.samples.end());
    return samples;
}

std::vector<std::uint16_t> words_of(const Bytes& bytes) {
    std::vector<std::uint16_t> words;
    for (std::size_t k = 0; k + 1 < bytes.size(); k += 2)
        words.push_back(static_cast<std::uint16_t>(bytes[k] | bytes[k + 1] << 8));
    return words;
}

class CompressedRun : public ::testing::TestWithParam<CompressionCase> {};

TEST_P(CompressedRun, EveryPageReadsBackAndNoProcessorCountChangesABit) {
    const CompressionCase& test = GetParam();
    const std::string folder = fresh_folder("run");
    const Inputs inputs = write_inputs(folder, test.shape);
    const std::string out = folder + "/out.tif";
    const std::vector<std::string> arguments = {test.method.option, inputs.first, inputs.second, out, "-7"};
    expect_silent_success(run_pixdif(arguments, temp_path("run")));
    const std::vector<SampleImage> expected = expected_pages(inputs, -7);
    EXPECT_TRUE(same_pages(expected, decode_pages(out), true)) << "this tool's reader";

    const Bytes written = read_file(out);
    const std::string alone = folder + "/alone.tif";
    const std::string stem = temp_path("one-processor");
    const ToolRun one = finish_program(
        start_program(pixdif_binary(), {test.method.option, inputs.first, inputs.second, alone, "-7"}, stem,
                      on_one_processor),
        stem);
    expect_silent_success(one);
    EXPECT_TRUE(read_file(alone) == written) << "another result on one processor";

    const LibtiffTools* tools = libtiff_tools();
    if (tools == nullptr) return;
    std::vector<SampleImage> by_libtiff;
    ASSERT_TRUE(libtiff_pages(*tools, out, temp_path("libtiff"), by_libtiff));
    EXPECT_TRUE(same_pages(expected, by_libtiff, false)) << "libtiff";

    const bool with_tifffile = std::string(test.method.name) == "Deflate" && test.shape.bits != 12;
    const ToolRun gdal_ready = run_program(
        numpy_python(), {"-c", "import numpy, tifffile\nfrom osgeo import gdal"}, temp_path("ready"));
    SKIP_UNLESS(
        gdal_ready.exit_status == 0,
        "numpy, tifffile or GDAL's Python module is missing (apt-get install python3-numpy python3-tifffile "
        "python3-gdal)");
    const ToolRun read = run_program(
        numpy_python(), {"-c", python_read_script, out, with_tifffile ? "1" : "0"}, temp_path("python"));
    EXPECT_EQ(read.exit_status, 0) << read.err;
    EXPECT_EQ(read.out, "");
    const std::vector<std::uint16_t> samples = all_samples(expected);
    EXPECT_TRUE(words_of(read_file(out + ".gdal")) == samples) << "GDAL";
    if (with_tifffile) {
        EXPECT_TRUE(words_of(read_file(out + ".tifffile")) == samples) << "tifffile";
    }
}

INSTANTIATE_TEST_SUITE_P(Compression, CompressedRun, ::testing::ValuesIn(compression_cases()), CaseName());

// The default stores the strips as they are, byte for byte as --compression=none does.
TEST(Compression, NoneIsTheDefault) {
    const std::string folder = fresh_folder("none");
    const Inputs inputs = write_inputs(folder, shape_named("StackMinusADarkFrame"));
    const std::string plain = folder + "/plain.tif";
    const std::string none_out = folder + "/none.tif";
    expect_silent_success(run_pixdif({inputs.first, inputs.second, plain, "3"}, temp_path("plain")));
    expect_silent_success(
        run_pixdif({"--compression=none", inputs.first, inputs.second, none_out, "3"}, temp_path("none")));
    EXPECT_TRUE(read_file(none_out) == read_file(plain));
    EXPECT_EQ(directory_chain(read_file(plain)).at(0).entry(259).values, std::vector<std::uint64_t>{1});
}

// Each first input minus the second into the folder, every result the bytes of its single run.
TEST(Compression, BatchWritesWhatSingleRunsWrite) {
    for (const Method& method : methods) {
        SCOPED_TRACE(method.name);
        const std::string folder = fresh_folder(std::string("batch-") + method.name);
        const Inputs one = write_inputs(folder, shape_named("StackMinusADarkFrame"));
        const std::string other = folder + "/other.tif";
        write_file(other, build_stack(frames(64, 48, 16, {none, none, none, "d"}, 9), StackForm{}).bytes);
        const std::string target = folder + "/target";
        ASSERT_EQ(mkdir(target.c_str(), 0777), 0);
        expect_silent_success(
            run_pixdif({method.option, "--target-directory=" + target, one.first, other, one.second, "5"},
                       temp_path("batch")));
        for (const std::string& first : {one.first, other}) {
            const std::string single = folder + "/single.tif";
            expect_silent_success(
                run_pixdif({method.option, first, one.second, single, "5"}, temp_path("single")));
            EXPECT_TRUE(read_file(target + first.substr(first.rfind('/'))) == read_file(single)) << first;
        }
    }
}

// A compressed result's header is written last, which a FIFO, a pipe or a device cannot take:
// refused with the output's line before any input is read (a first input that is not there is not
// named), the FIFO never opened (no reader is waiting, so opening it would hang the run). The
// batch form refuses such an output among the others and writes the rest.
TEST(Compression, OutputsThatCannotSeekAreRefusedBeforeAnythingIsRead) {
    const std::string folder = fresh_folder("unseekable");
    const Inputs inputs = write_inputs(folder, shape_named("SixteenBits"));
    const std::string fifo = folder + "/fifo.tif";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const std::string missing = folder + "/missing.tif";
    for (const Method& method : methods) {
        SCOPED_TRACE(method.name);
        for (const std::string& output : {fifo, std::string("/dev/null")}) {
            expect_one_line(
                run_pixdif({method.option, missing, inputs.second, output, "0"}, temp_path("run"), 60),
                output + " : compression needs a seekable output.\n");
        }
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        const std::string stem = temp_path("pipe");
        const pid_t child =
            start_program(pixdif_binary(), {method.option, missing, inputs.second, "/dev/stdout", "0"}, stem,
                          nullptr, ends[1]);
        close(ends[1]);
        char byte = 0;
        EXPECT_EQ(read(ends[0], &byte, 1), 0) << "a byte went into the pipe";
        close(ends[0]);
        const ToolRun piped = finish_program(child, stem, 60);
        EXPECT_EQ(piped.exit_status, 1);
        EXPECT_EQ(piped.err, "/dev/stdout : compression needs a seekable output.\n");
    }

    const std::string target = folder + "/target";
    ASSERT_EQ(mkdir(target.c_str(), 0777), 0);
    const std::string blocked = target + "/first.tif";
    ASSERT_EQ(mkfifo(blocked.c_str(), 0666), 0);
    const std::string other = folder + "/other.tif";
    write_file(other, read_file(inputs.first));
    expect_one_line(run_pixdif({"--compression=zstd", "--target-directory=" + target, inputs.first, other,
                                inputs.second, "0"},
                               temp_path("batch"), 60),
                    blocked + " : compression needs a seekable output.\n");
    EXPECT_EQ(folder_names(target), (std::set<std::string>{"first.tif", "other.tif"}));
    EXPECT_TRUE(same_pages(expected_pages(inputs, 0), decode_pages(target + "/other.tif"), true));
}

}  // namespace
