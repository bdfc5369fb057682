// The built tool as a script sees it: exit status, the one line on stderr, nothing on stdout,
// and the exact bytes of the output file, which a failed run never creates or changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver.hpp"
#include "support/run_tool.hpp"
#include "support/samples.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace tiff_bytes;

// Runs the tool on small frames built in temporary files and checks what comes back: results
// sample by sample or byte by byte, faults by their exact line. Most tests go through the binary;
// the two on option grammar call the parser in this process and look at the command it fills in.
// Tests that expect no output first clear or fill the output path themselves, since a file left
// there would make the later check meaningless.
const std::string usage = "usage : pixdif input1.tif input2.tif output.tif offset\n";

// Writes a one-page TIFF and returns its path, ready to be an argument. Samples go in row by row,
// width * height of them, in 16-bit elements whatever the depth. Without a description the field
// stays unset, which is not the same as an empty string.
std::string frame(const std::string& name, std::uint32_t width, std::uint32_t height, std::uint32_t bits,
                  std::vector<std::uint16_t> samples, std::optional<std::string> description = std::nullopt) {
    Image image;
    image.width = width;
    image.height = height;
    image.bits_per_sample = bits;
    image.samples = std::move(samples);
    image.description = std::move(description);
    return temp_file(name, build_tiff(image));
}

// Every call uses the same stem, so the runs of a test go one after another, not side by side.
ToolRun run(const std::vector<std::string>& arguments) {
    return run_pixdif(arguments, temp_path("run"));
}

void expect_success(const std::vector<std::string>& arguments) {
    expect_silent_success(run(arguments));
}

// The two samples wrap at opposite ends of the range: the first falls below 0, the second reaches
// 65536. Clamping would give 0 and 65535 instead.
TEST(Cli, SubtractsWithOffsetAndStaysSilent) {
    const std::string first = frame("first.tif", 2, 1, 16, {10, 65535}, "dark");
    const std::string second = frame("second.tif", 2, 1, 16, {20, 0});
    const std::string out = temp_path("out.tif");
    expect_success({first, second, out, "1"});
    // The file is compared whole, so the order of the blocks counts too: description at 8, samples
    // at 14, directory at 18. Entries stand in ascending tag order, as TIFF requires; the bytes 1,
    // 0 are tag 256.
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

TEST(Cli, UsageForAnyArgumentCountButFour) {
    const std::string first = frame("first.tif", 1, 1, 8, {1});
    const std::string out = temp_path("out.tif");
    // Removes any leftover, so that a file found after a run was made by that run.
    unlink(out.c_str());
    // What counts is the arguments left once the options are taken off: "--" before three paths
    // leaves three, and the --target-directory case leaves two. With a trailing --help there are
    // five, because option reading stopped at the first path.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {first},
        {first, first},
        {first, first, out},
        {first, first, out, "0", "0"},
        {first, first, out, "0", "0", "0"},
        {"--"},
        {"--", first, first, out},
        // A batch needs a first input, the second and the offset.
        {"--target-directory=" + temp_path(""), first, "0"},
        // Options come first: one after an argument is an argument.
        {first, "--version"},
        {first, first, out, "0", "--help"},
    };
    for (const auto& arguments : cases) {
        // The count in the trace is of everything passed, options included, so it can be four in a
        // case that still fails.
        std::string trace = std::to_string(arguments.size()) + " arguments:";
        for (const std::string& argument : arguments)
            trace += " '" + argument + "'";
        SCOPED_TRACE(trace);
        expect_one_line(run(arguments), usage);
        EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
}

// Compared byte for byte with standard output, final newline included, so any change to the tool's
// help has to be made here as well.
const char* const help_text =
    "usage : pixdif [OPTION]... input1.tif input2.tif output.tif offset\n"
    "        pixdif [OPTION]... --target-directory=DIR first.tif... second.tif offset\n"
    "Stores (first + offset - second) modulo 65536 per sample of two TIFF frames.\n"
    "  --target-directory=DIR  each first input minus the second, into DIR under its file name\n"
    "  --clamp                 limit each result to 0 and 2^depth - 1 instead of wrapping\n"
    "  --keep-metadata         keep each first-input page's resolution, GeoTIFF, camera and date tags\n"
    "  --compression=METHOD    compress the result: none (the default), lzw, deflate or zstd\n"
    "  --threads=N             decode, and run a batch's frames, on N threads (default: the processors)\n"
    "  --help                  print this text and end\n"
    "  --version               print the version and end\n"
    "See man pixdif (doc/pixdif.1 in the sources) and README.md in the sources.\n";

// The text is the run's whole result: where it cannot be written, the run fails as a lost output does.
void standard_output_to_full_device() {
    // Opening /dev/full succeeds and each write to it fails with ENOSPC, so the fault appears only
    // when the text is written. If the redirection itself fails, _exit ends the process at once
    // with 127, a status that cannot pass for the tool's own failure status of 1.
    const int full = open("/dev/full", O_WRONLY);
    if (full < 0 || dup2(full, 1) < 0) _exit(127);
}
void standard_output_closed() {
    // Writing to a closed descriptor fails with EBADF, a different error from the full device's,
    // yet the same line is expected for both.
    close(1);
}

TEST(Cli, HelpAndVersionFailWhenStandardOutputRefusesThem) {
    for (const char* option : {"--help", "--version"}) {
        // Both redirections have the same signature, so one loop can hand either to start_program;
        // run() has no parameter for it.
        for (void (*redirect)() : {standard_output_to_full_device, standard_output_closed}) {
            SCOPED_TRACE(std::string(option) + (redirect == standard_output_closed
                                                    ? " with standard output closed"
                                                    : " into /dev/full"));
            const std::string stem = temp_path("refused");
            // Start and finish get the same stem, which ties the captured output to this run. The
            // line must arrive on stderr, as stdout is the stream that fails.
            expect_one_line(finish_program(start_program(pixdif_binary(), {option}, stem, redirect), stem),
                            "standard output : write error.\n");
        }
    }
}

// --help and --version are options: among the others, before any argument, whatever follows.
TEST(Cli, HelpAndVersionGoToStandardOutput) {
    const std::string first = frame("first.tif", 1, 1, 8, {1});
    const std::string out = temp_path("out.tif");
    unlink(out.c_str());
    // PIXDIF_VERSION has to be a quoted string, since it is joined to its neighbours as adjacent
    // literals.
    const std::string version = "pixdif " PIXDIF_VERSION "\n";  // project()'s, which the package carries
    // A single path after --help would be a usage error by count, and a full set of four would be
    // a valid run; in both the option wins. Where --help and --version are both given, --help
    // comes first here and its text is the one printed.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--help"}, help_text},
        {{"--help", first}, help_text},
        {{"--help", first, first, out, "0"}, help_text},
        {{"--target-directory=x", "--help"}, help_text},
        {{"--clamp", "--keep-metadata", "--help", first, first, out, "0"}, help_text},
        {{"--help", "--version"}, help_text},
        {{"--version"}, version},
        {{"--version", first, out}, version},
    };
    for (const auto& [arguments, text] : cases) {
        // The second argument tells most cases apart; those with a single argument fall back to
        // it, which keeps the index in range.
        SCOPED_TRACE(arguments.size() > 1 ? arguments[1] : arguments[0]);
        // The underscore matters: a variable called run would hide the function in its own
        // initializer.
        const ToolRun run_ = run(arguments);
        EXPECT_EQ(run_.exit_status, 0);
        EXPECT_EQ(run_.out, text);
        EXPECT_EQ(run_.err, "");
        // Some cases name a complete pair and an output, so this shows that no subtraction ran
        // beside the printing.
        EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
}

// An option's fault names the option as written, without its value; nothing is read or written.
TEST(Cli, OptionFaultsNameTheOption) {
    const std::string first = frame("first.tif", 1, 1, 8, {1});
    const std::string out = temp_path("out.tif");
    unlink(out.c_str());
    // Most cases carry enough arguments for a real run, so the option is the only thing wrong. The
    // ones without, such as --threads=0 alone, show that an option's fault is reported ahead of a
    // wrong argument count. A repeated option is refused even when both values agree, as with lzw
    // twice.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--frobnicate", first, first, out, "0"}, "--frobnicate : unknown option.\n"},
        {{"--Help"}, "--Help : unknown option.\n"},
        {{"--help=yes"}, "--help : option takes no value.\n"},
        {{"--version="}, "--version : option takes no value.\n"},
        {{"--target-directory", first, first, "0"}, "--target-directory : option needs a value.\n"},
        {{"--target-directory=", first, first, "0"}, "--target-directory : option needs a value.\n"},
        {{"--target-directory=a", "--target-directory=b", first, first, "0"},
         "--target-directory : option given twice.\n"},
        {{"--help", "--help"}, "--help : option given twice.\n"},
        {{"--clamp=yes", first, first, out, "0"}, "--clamp : option takes no value.\n"},
        {{"--keep-metadata=", first, first, out, "0"}, "--keep-metadata : option takes no value.\n"},
        {{"--clamp", "--keep-metadata", "--clamp", first, first, out, "0"},
         "--clamp : option given twice.\n"},
        {{"--keep-metadata", "--keep-metadata", first, first, out, "0"},
         "--keep-metadata : option given twice.\n"},
        // A name is whole or unknown: no abbreviations, no other case.
        {{"--keep", first, first, out, "0"}, "--keep : unknown option.\n"},
        {{"--Clamp", first, first, out, "0"}, "--Clamp : unknown option.\n"},
        {{"--compression=gzip", first, first, out, "0"},
         "--compression : unknown compression; use none, lzw, deflate or zstd.\n"},
        // Names as written, in lower case only, and a value that is checked before --help is seen.
        {{"--compression=ZSTD", first, first, out, "0"},
         "--compression : unknown compression; use none, lzw, deflate or zstd.\n"},
        {{"--compression=zstd ", first, first, out, "0"},
         "--compression : unknown compression; use none, lzw, deflate or zstd.\n"},
        {{"--compression=lzw2", "--help"},
         "--compression : unknown compression; use none, lzw, deflate or zstd.\n"},
        {{"--compression=", first, first, out, "0"}, "--compression : option needs a value.\n"},
        {{"--compression", first, first, out, "0"}, "--compression : option needs a value.\n"},
        {{"--compression=lzw", "--compression=lzw", first, first, out, "0"},
         "--compression : option given twice.\n"},
        {{"--compression=none", "--compression=zstd", first, first, out, "0"},
         "--compression : option given twice.\n"},
        // A count of threads is digits alone, from 1 to 1024; nothing is read with any other.
        {{"--threads=0", first, first, out, "0"}, "--threads : bad number of threads.\n"},
        {{"--threads=-1", first, first, out, "0"}, "--threads : bad number of threads.\n"},
        {{"--threads=abc", first, first, out, "0"}, "--threads : bad number of threads.\n"},
        {{"--threads=4x", first, first, out, "0"}, "--threads : bad number of threads.\n"},
        {{"--threads=+4", first, first, out, "0"}, "--threads : bad number of threads.\n"},
        {{"--threads=1025", first, first, out, "0"}, "--threads : bad number of threads.\n"},
        {{"--threads=99999999999999999999", first, first, out, "0"}, "--threads : bad number of threads.\n"},
        {{"--threads=", first, first, out, "0"}, "--threads : option needs a value.\n"},
        {{"--threads", first, first, out, "0"}, "--threads : option needs a value.\n"},
        {{"--threads=2", "--threads=3", first, first, out, "0"}, "--threads : option given twice.\n"},
        {{"--threads=0"}, "--threads : bad number of threads.\n"},
        // Four arguments whose first starts with -- are options, not paths.
        {{"--" + first, first, out, "0"}, "--" + first + " : unknown option.\n"},
    };
    for (const auto& [arguments, line] : cases) {
        SCOPED_TRACE(line);
        expect_one_line(run(arguments), line);
        // The output path is checked after each case, because many of them would have written it
        // had the option been accepted or ignored.
        EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
}

// "--" ends the options, so a path that starts with two dashes is an argument; a single dash never
// starts an option, so a negative offset needs nothing.
TEST(Cli, DoubleDashEndsTheOptions) {
    // One command line and what the parser should make of it. The two flags default to false, so a
    // row lists them only when it expects one to be set.
    struct GrammarCase {
        // Laid out as main receives it, with the program name at index 0; the length is passed
        // separately at the call.
        std::vector<const char*> argv;
        pixdif::CommandKind kind;
        const char* first;
        const char* offset;
        bool clamp = false;
        bool keep_metadata = false;
    };
    // The same word changes meaning with its place: --clamp before "--" sets the flag, while after
    // it the word is the first input's path and the flag stays false. The last row checks exactly
    // that, with --keep-metadata still taking effect.
    const GrammarCase cases[] = {
        {{"pixdif", "--", "--a.tif", "b.tif", "c.tif", "-5"}, pixdif::CommandKind::pair, "--a.tif", "-5"},
        {{"pixdif", "-a.tif", "b.tif", "c.tif", "-5"}, pixdif::CommandKind::pair, "-a.tif", "-5"},
        {{"pixdif", "--", "--help", "b.tif", "c.tif", "0"}, pixdif::CommandKind::pair, "--help", "0"},
        {{"pixdif", "--target-directory=d", "--", "--a.tif", "b.tif", "-1"},
         pixdif::CommandKind::batch,
         "--a.tif",
         "-1"},
        {{"pixdif", "--clamp", "a.tif", "b.tif", "c.tif", "-1"},
         pixdif::CommandKind::pair,
         "a.tif",
         "-1",
         true},
        {{"pixdif", "--keep-metadata", "--target-directory=d", "--clamp", "a.tif", "b.tif", "-1"},
         pixdif::CommandKind::batch,
         "a.tif",
         "-1",
         true,
         true},
        {{"pixdif", "--keep-metadata", "--", "--clamp", "b.tif", "c.tif", "0"},
         pixdif::CommandKind::pair,
         "--clamp",
         "0",
         false,
         true},
    };
    for (const GrammarCase& test : cases) {
        // Index 2 exists in every row, as the shortest has five entries.
        SCOPED_TRACE(test.argv[2]);
        pixdif::Command command;
        // A false result means the line was accepted. ASSERT stops the test otherwise, since the
        // fields read below would not hold a parsed command.
        ASSERT_FALSE(
            pixdif::parse_command_line(static_cast<int>(test.argv.size()), test.argv.data(), command));
        EXPECT_EQ(command.kind, test.kind);
        // A batch keeps its first inputs in a list and a pair keeps its one in a field, so the
        // kind decides where to look. The kind is checked just above, but by EXPECT, so the
        // expected kind is used here.
        const char* first = test.kind == pixdif::CommandKind::batch ? command.firsts[0] : command.first;
        // Compares the characters; EXPECT_EQ on two char pointers would compare addresses.
        EXPECT_STREQ(first, test.first);
        EXPECT_STREQ(command.offset, test.offset);
        EXPECT_EQ(command.options.clamp, test.clamp);
        EXPECT_EQ(command.options.keep_metadata, test.keep_metadata);
    }
}

// --compression takes its method in either form of run, with the other options in any order.
TEST(Cli, CompressionIsAnOptionOfPairsAndBatches) {
    // Only the kind and the method are checked here; where paths and the offset end up is covered
    // by the grammar cases.
    struct CompressionCase {
        std::vector<const char*> argv;
        pixdif::CommandKind kind;
        pixdif::TiffCompression compression;
    };
    // The first row has no option and expects none, which pins the default. The batch rows put
    // --compression once after and once before --target-directory, so neither order is special.
    const CompressionCase cases[] = {
        {{"pixdif", "a.tif", "b.tif", "c.tif", "5"},
         pixdif::CommandKind::pair,
         pixdif::TiffCompression::none},
        {{"pixdif", "--compression=none", "a.tif", "b.tif", "c.tif", "5"},
         pixdif::CommandKind::pair,
         pixdif::TiffCompression::none},
        {{"pixdif", "--compression=lzw", "a.tif", "b.tif", "c.tif", "5"},
         pixdif::CommandKind::pair,
         pixdif::TiffCompression::lzw},
        {{"pixdif", "--compression=deflate", "--", "a.tif", "b.tif", "c.tif", "5"},
         pixdif::CommandKind::pair,
         pixdif::TiffCompression::deflate},
        {{"pixdif", "--target-directory=d", "--compression=zstd", "a.tif", "b.tif", "5"},
         pixdif::CommandKind::batch,
         pixdif::TiffCompression::zstd},
        {{"pixdif", "--compression=deflate", "--target-directory=d", "a.tif", "b.tif", "5"},
         pixdif::CommandKind::batch,
         pixdif::TiffCompression::deflate},
    };
    for (const CompressionCase& test : cases) {
        // Shows the first option, or the first path in the row that has no options.
        SCOPED_TRACE(test.argv[1]);
        pixdif::Command command;
        ASSERT_FALSE(
            pixdif::parse_command_line(static_cast<int>(test.argv.size()), test.argv.data(), command));
        EXPECT_EQ(command.kind, test.kind);
        EXPECT_EQ(command.options.compression, test.compression);
    }
}

// Every failure: status 1, exactly its line, and the output path neither created nor changed.
TEST(Cli, FailuresNameTheRightFile) {
    // The valid partner in the failing pairs: 2 by 2, so a frame one sample narrower or one row
    // shorter is too small to be a first input for it.
    const std::string good = frame("good.tif", 2, 2, 8, {1, 2, 3, 4});
    const std::string narrow = frame("narrow.tif", 1, 2, 8, {1, 2});
    const std::string short_frame = frame("short.tif", 2, 1, 8, {1, 2});
    const std::string zero_bits = frame("zero bits.tif", 2, 2, 0, {0, 0, 0, 0});
    // A TIFF starts with II or MM; this mix is neither, and the file ends after four bytes.
    const std::string bad_magic = temp_file("bad magic.tif", {'M', 'I', 0, 42});
    // A copy of the good file with one byte changed. The last four bytes are the offset of the
    // next directory, so size - 5 is the low byte of the last entry's big-endian value.
    Bytes cut_strips = read_file(good);
    cut_strips[cut_strips.size() - 5] = 3;  // StripByteCounts, the last entry: 3 of the 4 bytes the rows take
    const std::string too_few = temp_file("too few.tif", cut_strips);
    // The folder is never created, and the blanks in the path check that the message gives it
    // whole and unquoted.
    const std::string blanks = temp_path("no such dir") + "/first frame.tif";
    const std::string missing = temp_path("missing.tif");
    const std::string out = temp_path("out.tif");

    struct FailureCase {
        std::string first;
        std::string second;
        std::string line;
    };
    // Faulty files are tried in both positions, so that a message naming the wrong input is
    // caught. A size mismatch belongs to neither file and has no name in its line; the writer's
    // refusal names the output, although the second input is the cause.
    const FailureCase cases[] = {
        {missing, blanks, missing + " : file not found.\n"},  // only the first is reported
        {good, blanks, blanks + " : file not found.\n"},
        {blanks, good, blanks + " : file not found.\n"},
        {bad_magic, good, bad_magic + " : bad magic number.\n"},
        {good, bad_magic, bad_magic + " : bad magic number.\n"},
        {good, too_few, too_few + " : too few codes.\n"},
        {too_few, good, too_few + " : too few codes.\n"},
        {narrow, good, "image size mismatch.\n"},
        {short_frame, good, "image size mismatch.\n"},
        {good, zero_bits, out + " : file not stored.\n"},  // read, then refused by the writer
    };
    for (const FailureCase& test : cases) {
        SCOPED_TRACE(test.line);
        // Each fault runs twice, since creating a new file and damaging an old one are separate
        // mistakes: a tool that opened the output too early would fail one pass or both.
        for (const bool existing : {false, true}) {
            if (existing) {
                // Four known bytes that are no TIFF, so a truncated or rewritten file cannot match
                // them by chance.
                write_file(out, {'k', 'e', 'e', 'p'});
            } else {
                // The pass before, or the previous case, leaves its file here; it must go before
                // absence can be tested.
                unlink(out.c_str());
            }
            expect_one_line(run({test.first, test.second, out, "0"}), test.line);
            if (existing) {
                EXPECT_EQ(read_file(out), (Bytes{'k', 'e', 'e', 'p'}));
            } else {
                EXPECT_NE(access(out.c_str(), F_OK), 0);
            }
        }
    }
}

TEST(Cli, LargerFirstInputGivesItsTopLeftPart) {
    // The first input's rows are 3 samples long and the result's 2, so the rows must be stepped by
    // their own widths: the second result row is 400 - 3 and 500 - 4. Reading on without the skip
    // would take 300 and give 297.
    const std::string first = frame("first.tif", 3, 3, 16, {100, 200, 300, 400, 500, 600, 700, 800, 900});
    const std::string second = frame("second.tif", 2, 2, 16, {1, 2, 3, 4});
    const std::string out = temp_path("out.tif");
    expect_success({first, second, out, "0"});
    const SampleImage result = decode_image(out);
    EXPECT_EQ(result.width, 2u);
    EXPECT_EQ(result.height, 2u);
    EXPECT_EQ(result.samples, (std::vector<std::uint16_t>{99, 198, 397, 496}));
}

// The output takes the second input's size and depth; only the first input's description.
TEST(Cli, OutputTakesTheSecondDepthAndTheFirstDescription) {
    // A one-sample pair for each mix of depths. The first sample is 200 in every case, so the
    // offset, the second sample and the second depth decide the result.
    struct DepthCase {
        const char* name;
        std::uint32_t first_bits;
        // Unset and empty are separate cases: EightOverSixteen expects an empty description to
        // come back as empty, not as missing.
        std::optional<std::string> first_description;
        std::uint32_t second_bits;
        std::uint16_t second_sample;
        std::optional<std::string> second_description;
        // Kept as text because it is a command argument, and one value does not fit in 32 bits.
        std::string offset;
        std::uint16_t stored;  // the output sample, at the second input's depth
    };
    // The difference is reduced to the second input's depth: 1150 - 4 * 256 = 126 at 8 bits, but
    // 1150 stays whole at 16. In the last case 4294968296 - 4294967296 = 1000, so it gives the
    // same 1150 as a plain offset of 1000.
    const DepthCase cases[] = {
        {"EightBits", 8, "first", 8, 50, "second", "1000", 126},  // 200 + 1000 - 50 = 1150, low byte 126
        {"SixteenOverEight", 16, std::nullopt, 8, 50, "second", "1000", 126},
        {"EightOverSixteen", 8, "", 16, 50, std::nullopt, "1000", 1150},
        {"FourBits", 8, "a", 4, 5, std::nullopt, "-134", 13},  // 200 - 134 - 5 = 61, low four bits 13
        {"OffsetModulo2To32", 8, std::nullopt, 16, 50, std::nullopt, "4294968296", 1150},
    };
    for (const DepthCase& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string first = frame("first.tif", 1, 1, test.first_bits, {200}, test.first_description);
        const std::string second =
            frame("second.tif", 1, 1, test.second_bits, {test.second_sample}, test.second_description);
        const std::string out = temp_path("out.tif");
        expect_success({first, second, out, test.offset});
        const SampleImage result = decode_image(out);
        EXPECT_EQ(result.bits_per_sample, test.second_bits);
        EXPECT_EQ(result.samples, (std::vector<std::uint16_t>{test.stored}));
        // Compares the optionals themselves, so a description taken from the second input fails
        // even where the first has none.
        EXPECT_EQ(result.description, test.first_description);
    }
}

TEST(Cli, OutputMayReplaceAnInput) {
    for (const int replaced : {0, 1}) {
        SCOPED_TRACE(replaced);
        // Both inputs are written again in each pass, because the run before has overwritten one
        // of them with its result.
        const std::string first = frame("first.tif", 2, 1, 8, {10, 20});
        const std::string second = frame("second.tif", 2, 1, 8, {1, 2});
        // The output is the very path of an input, so the right samples come out only if the tool
        // has read what it needs before it changes that file.
        const std::string& out = replaced == 0 ? first : second;
        expect_success({first, second, out, "5"});
        // 10 + 5 - 1 = 14 and 20 + 5 - 2 = 23, whichever input is replaced.
        EXPECT_EQ(decode_image(out).samples, (std::vector<std::uint16_t>{14, 23}));
    }
}

TEST(Cli, WriteFailureIsReported) {
    const std::string first = frame("first.tif", 2, 1, 8, {10, 20});
    const std::string link = temp_path("full.tif");
    // symlink fails with EEXIST if the name is taken, so a leftover link has to go first.
    unlink(link.c_str());
    ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
    // The inputs are the same valid frame, so only the writing can fail. The line names the link
    // as given on the command line, not the device it leads to.
    expect_one_line(run({first, first, link, "0"}), link + " : file not stored.\n");
    // The failed run must leave the link in place, neither removing it nor putting a file there
    // instead.
    EXPECT_TRUE(link_to_full_device_kept(link));
}

}  // namespace
