// Results of stacks as users open them. Stacks written by ImageJ itself and by tifffile (as an
// ImageJ hyperstack of T or of T and Z, as OME, shaped or as plain pages), at 8 and 16 bits, of a
// size whose strips do not divide the height evenly and of rows longer than a strip, go through the
// built tool minus a dark frame and minus a stack of as many frames, uncompressed and with every
// compression. Each result is then read back by ImageJ, tifffile, libtiff, vips, Pillow, GDAL and
// this tool's own reader, every sample of every page against numpy's (first + offset - second)
// modulo 2^bits; ImageJ and tifffile must also see the result as the stack they see the input as,
// and tifffile must say nothing about it. ImageJ reads no Zstandard, and Debian's tifffile decodes
// neither LZW nor Zstandard (imagecodecs is not packaged): of those results tifffile is asked for
// the stack it sees, not its samples.
//
// ImageJ trusts the `images=` of an ImageJ description: it reads that many frames back to back from
// the first page's first strip, whatever the pages' own strips say. A result whose pixel data is not
// stored back to back shows there as right first slices and wrong later ones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/case_names.hpp"
#include "support/environment.hpp"
#include "support/libtiff_tools.hpp"
#include "support/numpy_peer.hpp"
#include "support/random.hpp"
#include "support/run_tool.hpp"
#include "support/samples.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

using Samples = std::vector<std::uint16_t>;

// Debian's ImageJ. Java's single-file source launcher compiles the peer inside the JVM, which only
// a JDK can: a bare runtime lacks the compiler.
const char* const imagej_jar = "/usr/share/java/ij.jar";
const char* const imagej_peer = PIXDIF_TEST_PEERS "/ImageJPeer.java";

// Java's program, empty when this machine cannot run the ImageJ peer; missing says what to install.
struct ImageJProgram {
    std::string java;
    std::string missing;
};

const ImageJProgram& imagej_program() {
    static const ImageJProgram program = [] {
        if (find_program("java").empty() || find_program("javac").empty())
            return ImageJProgram{"", "a JDK is missing (apt-get install default-jdk-headless)"};
        if (access(imagej_jar, R_OK) != 0)
            return ImageJProgram{"", std::string(imagej_jar) + " is missing (apt-get install imagej)"};
        return ImageJProgram{find_program("java"), ""};
    }();
    return program;
}

// One JVM for all the writing or all the reading of a case, as its start costs more than the work.
// Without a performance file in /tmp, which the JVM would otherwise leave there, and compiled
// quickly, which is all a short run needs.
ToolRun run_imagej(std::vector<std::string> arguments, const std::string& capture_stem) {
    arguments.insert(arguments.begin(), {"-XX:-UsePerfData", "-XX:TieredStopAtLevel=1",
                                         "-Djava.awt.headless=true", "-cp", imagej_jar, imagej_peer});
    return run_program(imagej_program().java, arguments, capture_stem);
}

bool have_pillow() {
    static const bool found =
        run_program(numpy_python(), {"-c", "import PIL"}, temp_path("pillow")).exit_status == 0;
    return found;
}

bool have_gdal() {
    static const bool found =
        run_program(numpy_python(), {"-c", "from osgeo import gdal"}, temp_path("gdal")).exit_status == 0;
    return found;
}

// Groups of FORM WIDTH HEIGHT PAGES BITS SAMPLES OUT: the samples, 16-bit little-endian words with
// the pages back to back, as tifffile stores them in the form.
const char* const tifffile_write_script = R"(
import sys, numpy as np, tifffile as tf
args = sys.argv[1:]
for k in range(0, len(args), 7):
    form, out = args[k], args[k + 6]
    w, h, n, bits = map(int, args[k + 1:k + 5])
    a = np.fromfile(args[k + 5], '<u2').reshape(n, h, w).astype(np.uint8 if bits == 8 else np.uint16)
    # Three pages would otherwise be taken for the planes of an RGB image.
    grey = dict(photometric='minisblack')
    if form == 'imagej_tyx':
        tf.imwrite(out, a, imagej=True, metadata={'axes': 'TYX'}, **grey)
    elif form == 'imagej_tzcyx':
        t = 2 if n > 1 else 1
        tf.imwrite(out, a.reshape(t, n // t, 1, h, w), imagej=True, metadata={'axes': 'TZCYX'}, **grey)
    elif form == 'ome':
        tf.imwrite(out, a, ome=True, metadata={'axes': 'TYX'}, **grey)
    elif form == 'shaped':
        tf.imwrite(out, a, **grey)
    else:
        tf.imwrite(out, a, metadata=None, **grey)
)";

// Groups of RESULT FIRST FIRST_SAMPLES SECOND_SAMPLES WIDTH HEIGHT BITS OFFSET STEM DECODE. Writes
// numpy's result as STEM.expected, and what tifffile (when DECODE is 1), Pillow and GDAL read of
// RESULT as STEM.tifffile, STEM.pillow and STEM.gdal, all as 16-bit little-endian words;
// STEM.tifffile.txt and STEM.first.tifffile.txt say the series tifffile makes of RESULT and of
// FIRST, followed by whatever it logged or warned of. A reader that fails says so in its text, or
// leaves no samples.
const char* const numpy_read_script = R"(
import sys, logging, warnings, numpy as np, tifffile as tf
try:
    from PIL import Image
except ImportError:
    Image = None
try:
    from osgeo import gdal
    gdal.UseExceptions()
    gdal.PushErrorHandler('CPLQuietErrorHandler')
except ImportError:
    gdal = None
said = []
class Said(logging.Handler):
    def emit(self, record):
        said.append(record.getMessage())
logging.getLogger().addHandler(Said(logging.WARNING))
def series(path, samples=None):
    del said[:]
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter('always')
            with tf.TiffFile(path) as tif:
                s = tif.series[0]
                text = f'{s.kind} {s.shape} {s.axes}\n'
                if samples:
                    s.asarray().astype('<u2').tofile(samples)
        said.extend(str(w.message) for w in caught)
    except Exception as e:
        text = f'failed: {e!r}\n'
    return text + ''.join(f'said: {m}\n' for m in said)
args = sys.argv[1:]
for k in range(0, len(args), 10):
    result, first, first_samples, second_samples = args[k:k + 4]
    w, h, bits, offset = map(int, args[k + 4:k + 8])
    stem, decode = args[k + 8], args[k + 9] == '1'
    a = np.fromfile(first_samples, '<u2').astype(np.int64).reshape(-1, h, w)
    b = np.fromfile(second_samples, '<u2').astype(np.int64).reshape(-1, h, w)
    ((a + offset - b) % (1 << bits)).astype('<u2').tofile(stem + '.expected')
    open(stem + '.first.tifffile.txt', 'w').write(series(first))
    open(stem + '.tifffile.txt', 'w').write(series(result, stem + '.tifffile' if decode else None))
    if gdal:
        try:
            whole = gdal.Open(result)
            pages = [gdal.Open(name) for name, _ in whole.GetSubDatasets()] or [whole]
            np.stack([page.ReadAsArray() for page in pages]).astype('<u2').tofile(stem + '.gdal')
        except Exception as e:
            print(f'{result}: GDAL failed: {e!r}')
    if Image:
        try:
            frames = []
            with Image.open(result) as image:
                for n in range(image.n_frames):
                    image.seek(n)
                    frames.append(np.asarray(image).astype('<u2'))
            np.stack(frames).tofile(stem + '.pillow')
        except Exception as e:
            print(f'{result}: Pillow failed: {e!r}')
)";

struct ReaderCase {
    const char* name;
    const char* writer;  // imagej, or the form tifffile writes (see tifffile_write_script)
    std::uint32_t pages;
};

const ReaderCase reader_cases[] = {
    {"imagej", "imagej", 4},
    {"tifffile_imagej_tyx", "imagej_tyx", 5},
    {"tifffile_imagej_tzcyx", "imagej_tzcyx", 6},  // T 2, Z 3, one channel
    {"tifffile_ome", "ome", 3},
    {"tifffile_shaped", "shaped", 4},
    {"tifffile_plain", "plain", 3},
};

// One pair of inputs and its result, stored with a compression.
struct Pair {
    std::string name;
    std::uint32_t bits;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t second_pages;
    int offset;
    std::string stem;         // of the pair's files in the test's folder
    std::string compression;  // none, lzw, deflate or zstd
    std::size_t page_samples() const { return std::size_t{width} * height; }
    std::string first() const { return stem + ".first.tif"; }
    std::string second() const { return stem + ".second.tif"; }
    std::string result() const { return stem + ".result.tif"; }
    // libtiff's own Deflate of the result, for the readers that read Deflate as they may.
    std::string libtiff_deflate() const { return stem + ".libtiff-deflate.tif"; }
};

// 37 wide, the results' strips of 110 rows at 16 bits and of 221 at 8 leave a shorter last one
// (compressed, of 885 and 1771 rows: one strip); 4099 wide at 16 bits, each row is a strip of its
// own uncompressed, and 8 rows a strip compressed, the last of 3.
std::vector<Pair> pairs_of(const ReaderCase& test) {
    struct Size {
        std::uint32_t bits;
        std::uint32_t width;
        std::uint32_t height;
    };
    std::vector<Pair> pairs;
    for (const char* compression : {"none", "lzw", "deflate", "zstd"}) {
        for (const Size size : {Size{8, 37, 229}, Size{16, 37, 229}, Size{16, 4099, 11}}) {
            for (const bool dark_frame : {true, false}) {
                const std::string name = "b" + std::to_string(size.bits) + "_" + std::to_string(size.width) +
                                         "x" + std::to_string(size.height) +
                                         (dark_frame ? "_minus_frame" : "_minus_stack") + "_" + compression;
                pairs.push_back({name, size.bits, size.width, size.height, dark_frame ? 1 : test.pages,
                                 dark_frame ? 300 : -7, temp_path(name), compression});
            }
        }
    }
    return pairs;
}

// The compressions of the peers that do not decode them all. Debian 12's ImageJ (1.53t) reads
// Deflate with the horizontal predictor, libtiff's as the tool's, without undoing the predictor.
bool imagej_decodes(const Pair& pair) {
    return pair.compression != "zstd";
}

bool imagej_undoes_predictor(const Pair& pair) {
    return pair.compression != "deflate";
}

bool tifffile_decodes(const Pair& pair) {
    return pair.compression == "none" || pair.compression == "deflate";
}

// Random samples within the depth, as 16-bit little-endian words with the pages back to back.
std::string write_samples(const std::string& path, std::size_t count, std::uint32_t bits,
                          std::uint32_t seed) {
    Bytes bytes;
    for (const std::uint16_t sample : random_samples(count, seed)) {
        const std::uint16_t kept = bits == 8 ? sample & 0xffu : sample;
        bytes.push_back(static_cast<std::uint8_t>(kept & 0xffu));
        bytes.push_back(static_cast<std::uint8_t>(kept >> 8));
    }
    write_file(path, bytes);
    return path;
}

Samples words_of(const Bytes& bytes) {
    Samples samples;
    for (std::size_t k = 0; k + 1 < bytes.size(); k += 2)
        samples.push_back(static_cast<std::uint16_t>(bytes[k] | bytes[k + 1] << 8));
    return samples;
}

// vips stores a byte for each 8-bit sample and 16-bit samples in the machine's order.
Samples vips_samples(const Bytes& bytes, std::uint32_t bits) {
    if (bits == 8) return Samples(bytes.begin(), bytes.end());
    Samples samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// The pages a reader found against numpy's; every page that differs is named, and the first
// sample that does in the first of them.
::testing::AssertionResult same_pages(const Samples& expected, const Samples& found,
                                      std::size_t page_samples) {
    const std::size_t pages = expected.size() / page_samples;
    if (found.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << found.size() << " samples found (" << found.size() / page_samples << " pages), "
               << expected.size() << " expected (" << pages << " pages)";
    }
    std::ostringstream differing;
    std::ostringstream first;
    for (std::size_t page = 0; page < pages; ++page) {
        for (std::size_t k = page * page_samples; k < (page + 1) * page_samples; ++k) {
            if (found[k] == expected[k]) continue;
            if (differing.tellp() == 0) {
                first << "; page " << page + 1 << "'s sample " << k - page * page_samples << " is "
                      << found[k] << ", expected " << expected[k];
            }
            differing << (differing.tellp() == 0 ? "" : ", ") << page + 1;
            break;
        }
    }
    if (differing.tellp() == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "pages " << differing.str() << " of " << pages << " differ" << first.str();
}

// What one reader made of one result, beside what it made of the first input.
::testing::AssertionResult same_stack(const std::string& found, const std::string& of_first) {
    if (!found.empty() && found == of_first) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the result read as\n"
                                         << found << "the first input as\n"
                                         << of_first;
}

const char* const readers[] = {"ImageJ", "tifffile", "libtiff", "vips", "Pillow", "GDAL", "pixdif"};

// Every pair's verdict by each reader: "ok", "FAIL", or "-" where the reader is missing. Printed
// when a case fails, as the table of what read its results right.
struct Verdicts {
    std::map<std::string, std::map<std::string, std::string>> of_pair;

    void record(const Pair& pair, const std::string& reader, const ::testing::AssertionResult& verdict) {
        of_pair[pair.name][reader] = verdict ? "ok" : "FAIL";
        EXPECT_TRUE(verdict) << reader << " on " << pair.result();
    }

    void print(const std::vector<Pair>& pairs) const {
        std::printf("%-32s", "");
        for (const char* reader : readers)
            std::printf("%-10s", reader);
        std::printf("\n");
        for (const Pair& pair : pairs) {
            std::printf("%-32s", pair.name.c_str());
            for (const char* reader : readers) {
                const auto& verdicts = of_pair.at(pair.name);
                const auto found = verdicts.find(reader);
                std::printf("%-10s", found == verdicts.end() ? "-" : found->second.c_str());
            }
            std::printf("\n");
        }
    }
};

// The case's inputs, each pair's two written by the case's writer from their samples, and the
// tool's result of each pair; false when one is missing. A result that the tool made but libtiff
// refuses is left for every reader to judge.
bool write_inputs_and_results(const ReaderCase& test, const std::vector<Pair>& pairs,
                              const std::string& stem) {
    const bool by_imagej = std::string(test.writer) == "imagej";
    std::vector<std::string> writes;
    for (const Pair& pair : pairs) {
        const std::size_t samples = pair.page_samples();
        const std::string first = write_samples(pair.stem + ".first.raw", samples * test.pages, pair.bits, 1);
        const std::string second =
            write_samples(pair.stem + ".second.raw", samples * pair.second_pages, pair.bits, 2);
        for (const auto& [raw, pages, tif] : {std::tuple{first, test.pages, pair.first()},
                                              std::tuple{second, pair.second_pages, pair.second()}}) {
            if (!by_imagej) writes.push_back(test.writer);
            writes.insert(writes.end(), {std::to_string(pair.width), std::to_string(pair.height),
                                         std::to_string(pages), std::to_string(pair.bits), raw, tif});
        }
    }
    if (by_imagej) {
        writes.insert(writes.begin(), "write");
        const ToolRun write = run_imagej(writes, stem + ".imagej-write");
        EXPECT_EQ(write.exit_status, 0) << write.out << write.err;
        if (write.exit_status != 0) return false;
    } else {
        writes.insert(writes.begin(), {"-c", tifffile_write_script});
        const ToolRun write = run_program(numpy_python(), writes, stem + ".tifffile-write");
        EXPECT_EQ(write.exit_status, 0) << write.err;
        if (write.exit_status != 0) return false;
    }
    for (const Pair& pair : pairs) {
        const ToolRun run = run_pixdif({"--compression=" + pair.compression, pair.first(), pair.second(),
                                        pair.result(), std::to_string(pair.offset)},
                                       pair.stem + ".run");
        expect_silent_success(run);
        if (run.exit_status != 0) return false;
        if (imagej_undoes_predictor(pair)) continue;
        const ToolRun copy =
            run_program(find_program("tiffcp"), {"-c", "zip:2", pair.result(), pair.libtiff_deflate()},
                        pair.stem + ".tiffcp");
        EXPECT_EQ(copy.exit_status, 0) << copy.err;
        if (copy.exit_status != 0) return false;
    }
    return true;
}

// numpy's expectation and what tifffile and Pillow read, for every pair; then what ImageJ reads of
// every first input and result, when it is there.
void read_in_python_and_imagej(const std::vector<Pair>& pairs, const std::string& stem) {
    std::vector<std::string> reads = {"-c", numpy_read_script};
    for (const Pair& pair : pairs) {
        reads.insert(reads.end(),
                     {pair.result(), pair.first(), pair.stem + ".first.raw", pair.stem + ".second.raw",
                      std::to_string(pair.width), std::to_string(pair.height), std::to_string(pair.bits),
                      std::to_string(pair.offset), pair.stem, tifffile_decodes(pair) ? "1" : "0"});
    }
    const ToolRun numpy = run_program(numpy_python(), reads, stem + ".numpy");
    ASSERT_EQ(numpy.exit_status, 0) << numpy.err;
    EXPECT_EQ(numpy.out, "");
    EXPECT_EQ(numpy.err, "");
    if (imagej_program().java.empty()) return;
    std::vector<std::string> imagej_reads = {"read"};
    for (const Pair& pair : pairs) {
        if (!imagej_decodes(pair)) continue;
        imagej_reads.insert(imagej_reads.end(), {pair.first(), pair.stem + ".first.imagej", pair.result(),
                                                 pair.stem + ".imagej"});
        if (!imagej_undoes_predictor(pair))
            imagej_reads.insert(imagej_reads.end(),
                                {pair.libtiff_deflate(), pair.stem + ".libtiff-deflate.imagej"});
    }
    const ToolRun read = run_imagej(imagej_reads, stem + ".imagej-read");
    EXPECT_EQ(read.exit_status, 0);
    EXPECT_EQ(read.out, "");
    EXPECT_EQ(read.err, "");
}

// Every page of the result as libtiff decodes it, each of the pair's size and depth.
::testing::AssertionResult libtiff_reads(const LibtiffTools& tools, const Pair& pair,
                                         const Samples& expected) {
    std::vector<SampleImage> pages;
    const ::testing::AssertionResult read =
        libtiff_pages(tools, pair.result(), pair.stem + ".libtiff", pages);
    if (!read) return read;
    Samples samples;
    for (const SampleImage& page : pages) {
        if (page.width != pair.width || page.height != pair.height || page.bits_per_sample != pair.bits) {
            return ::testing::AssertionFailure() << "a page of " << page.width << " x " << page.height
                                                 << " at " << page.bits_per_sample << " bits";
        }
        samples.insert(samples.end(), page.samples.begin(), page.samples.end());
    }
    return same_pages(expected, samples, pair.page_samples());
}

// Every page of the result as this tool's own reader reads it.
::testing::AssertionResult pixdif_reads(const Pair& pair, const Samples& expected) {
    Samples samples;
    for (const SampleImage& page : decode_pages(pair.result())) {
        if (page.width != pair.width || page.height != pair.height || page.bits_per_sample != pair.bits) {
            return ::testing::AssertionFailure() << "a page of " << page.width << " x " << page.height
                                                 << " at " << page.bits_per_sample << " bits";
        }
        samples.insert(samples.end(), page.samples.begin(), page.samples.end());
    }
    return same_pages(expected, samples, pair.page_samples());
}

// Every page of the result at once, one below the other, as vips loads them.
::testing::AssertionResult vips_reads(const std::string& vips, const Pair& pair, const Samples& expected) {
    const ToolRun save =
        run_program(vips, {"rawsave", pair.result() + "[n=-1]", pair.stem + ".vips"}, pair.stem + ".vips");
    if (save.exit_status != 0 || !save.err.empty())
        return ::testing::AssertionFailure()
               << "vips rawsave: status " << save.exit_status << ", " << save.err;
    return same_pages(expected, vips_samples(read_file(pair.stem + ".vips"), pair.bits), pair.page_samples());
}

class PeerReaders : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(PeerReaders, EveryPageOfTheResultsAsNumpyComputesIt) {
    const ReaderCase& test = GetParam();
    const std::string stem = temp_path("peers");
    if (!numpy_peer_ready(stem)) return;
    const LibtiffTools* tools = libtiff_tools();
    if (tools == nullptr) return;
    const bool imagej = !imagej_program().java.empty();
    SKIP_UNLESS(imagej || std::string(test.writer) != "imagej", imagej_program().missing);
    const std::vector<Pair> pairs = pairs_of(test);
    if (!write_inputs_and_results(test, pairs, stem)) return;
    ASSERT_NO_FATAL_FAILURE(read_in_python_and_imagej(pairs, stem));
    if (!imagej) skip_or_fail(imagej_program().missing);
    const std::string vips = find_program("vips");
    if (vips.empty()) skip_or_fail("vips is missing (apt-get install libvips-tools)");
    if (!have_pillow()) skip_or_fail("Pillow is missing (apt-get install python3-pil)");
    if (!have_gdal()) skip_or_fail("GDAL's Python module is missing (apt-get install python3-gdal)");

    Verdicts verdicts;
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        const Samples expected = words_of(read_file(pair.stem + ".expected"));
        ASSERT_EQ(expected.size(), pair.page_samples() * test.pages);
        const auto pages_read = [&](const std::string& dump) {
            return same_pages(expected, words_of(read_file(pair.stem + dump)), pair.page_samples());
        };
        if (imagej && imagej_decodes(pair)) {
            const ::testing::AssertionResult stack =
                same_stack(read_text(pair.stem + ".imagej.txt"), read_text(pair.stem + ".first.imagej.txt"));
            ::testing::AssertionResult read = pages_read(".imagej");
            if (!read && !imagej_undoes_predictor(pair)) {
                read = same_pages(words_of(read_file(pair.stem + ".libtiff-deflate.imagej")),
                                  words_of(read_file(pair.stem + ".imagej")), pair.page_samples());
            }
            verdicts.record(pair, "ImageJ", stack ? read : stack);
        }
        const ::testing::AssertionResult series =
            same_stack(read_text(pair.stem + ".tifffile.txt"), read_text(pair.stem + ".first.tifffile.txt"));
        verdicts.record(pair, "tifffile",
                        series && tifffile_decodes(pair) ? pages_read(".tifffile") : series);
        verdicts.record(pair, "libtiff", libtiff_reads(*tools, pair, expected));
        if (!vips.empty()) verdicts.record(pair, "vips", vips_reads(vips, pair, expected));
        if (have_pillow()) verdicts.record(pair, "Pillow", pages_read(".pillow"));
        if (have_gdal()) verdicts.record(pair, "GDAL", pages_read(".gdal"));
        verdicts.record(pair, "pixdif", pixdif_reads(pair, expected));
    }
    if (HasFailure()) {
        std::printf("What each reader made of the results of the %s stack:\n", test.name);
        verdicts.print(pairs);
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, PeerReaders, ::testing::ValuesIn(reader_cases), CaseName());

}  // namespace
