// Which line a run with two faults prints. The tool reads its inputs side by side, a row of each
// in turn, but answers as if it read the first whole, then the second, then wrote: a fault of the
// first input wins over everything after it, one of the second over the size check, the size check
// over every fault of the output. Each pair runs through the built tool, and the output path holds
// afterwards what it held before.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/run_tool.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

enum Fault : unsigned {
    first_early = 1u << 0,        // not a TIFF file
    first_late = 1u << 1,         // cut inside its last strip
    second_missing = 1u << 2,     // cannot be opened
    second_early = 1u << 3,       // its first strip holds a byte too many
    second_late = 1u << 4,        // cut inside its last strip
    first_narrower = 1u << 5,     // size mismatch: the first input is narrower
    first_shorter = 1u << 6,      // size mismatch: the first input is shorter
    output_unopenable = 1u << 7,  // in a folder that does not exist
    output_disk_full = 1u << 8,   // a file-size limit stops the write
};

Image frame(std::uint32_t width, std::uint32_t height, std::uint16_t base) {
    Image image;
    image.width = width;
    image.height = height;
    image.bits_per_sample = 16;
    image.rows_per_strip = 4;
    image.strips_last = true;
    for (std::uint32_t k = 0; k < width * height; ++k)
        image.samples.push_back(static_cast<std::uint16_t>(base + 37 * k));
    return image;
}

// The first strip of the file with one stored byte more than its rows take.
Bytes with_long_first_strip(const Image& image) {
    bool first = true;
    return build_tiff(image, [&first](const Bytes& bytes) {
        Bytes strip = bytes;
        if (first) strip.push_back(0);
        first = false;
        return strip;
    });
}

struct OrderCase {
    std::string name;
    unsigned faults;
    std::string winner;  // the line, with FIRST, SECOND and OUT for the paths
};

void limit_file_size() {
    const rlimit limit{600, 600};
    setrlimit(RLIMIT_FSIZE, &limit);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class FaultOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(FaultOrder, TheFaultThatComesFirstInReadingOrderWins) {
    const OrderCase& test = GetParam();
    const std::uint32_t first_width = (test.faults & first_narrower) != 0 ? 9 : 10;
    const std::uint32_t first_height = (test.faults & first_shorter) != 0 ? 36 : 40;
    Bytes first = build_tiff(frame(first_width, first_height, 1000));
    if ((test.faults & first_early) != 0) first[0] = 'X';
    if ((test.faults & first_late) != 0) first.resize(first.size() - 7);
    const Image second_image = frame(10, 40, 20);
    Bytes second =
        (test.faults & second_early) != 0 ? with_long_first_strip(second_image) : build_tiff(second_image);
    if ((test.faults & second_late) != 0) second.resize(second.size() - 7);

    const std::string folder = fresh_folder("order");
    const std::string first_path = folder + "/first.tif";
    write_file(first_path, first);
    const std::string second_path = folder + "/second.tif";
    if ((test.faults & second_missing) == 0) write_file(second_path, second);
    const std::string out =
        (test.faults & output_unopenable) != 0 ? folder + "/no such folder/out.tif" : folder + "/out.tif";
    if ((test.faults & output_unopenable) == 0) write_file(out, bytes_of(earlier_output));
    const auto before = folder_contents(folder);

    const pid_t child = start_program(pixdif_binary(), {first_path, second_path, out, "5"}, temp_path("run"),
                                      (test.faults & output_disk_full) != 0 ? limit_file_size : nullptr);
    const ToolRun run = finish_program(child, temp_path("run"), 20);
    const std::string line = replace_all(
        replace_all(replace_all(test.winner, "FIRST", first_path), "SECOND", second_path), "OUT", out);
    expect_one_line(run, line + "\n");
    EXPECT_EQ(folder_contents(folder), before);
}

const std::string first_magic = "FIRST : bad magic number.";
const std::string first_cut = "FIRST : too few codes.";
const std::string second_gone = "SECOND : file not found.";
const std::string second_long = "SECOND : too many codes.";
const std::string second_cut = "SECOND : too few codes.";
const std::string mismatch = "image size mismatch.";
const std::string not_stored = "OUT : file not stored.";

const OrderCase order_cases[] = {
    // One fault each, as the reference.
    {"FirstEarly", first_early, first_magic},
    {"FirstLate", first_late, first_cut},
    {"SecondMissing", second_missing, second_gone},
    {"SecondEarly", second_early, second_long},
    {"SecondLate", second_late, second_cut},
    {"Narrower", first_narrower, mismatch},
    {"Shorter", first_shorter, mismatch},
    {"OutputUnopenable", output_unopenable, not_stored},
    {"OutputDiskFull", output_disk_full, not_stored},
    // The first input's faults win, even one found late over one of the second found early.
    {"FirstLateOverSecondMissing", first_late | second_missing, first_cut},
    {"FirstLateOverSecondEarly", first_late | second_early, first_cut},
    {"FirstLateOverSecondLate", first_late | second_late, first_cut},
    {"FirstEarlyOverSecondMissing", first_early | second_missing, first_magic},
    {"FirstLateOverNarrower", first_late | first_narrower, first_cut},
    {"FirstLateOverShorter", first_late | first_shorter, first_cut},
    {"FirstLateOverOutputUnopenable", first_late | output_unopenable, first_cut},
    {"FirstLateOverOutputDiskFull", first_late | output_disk_full, first_cut},
    // The second input's faults win over the size check and the output.
    {"SecondEarlyOverNarrower", second_early | first_narrower, second_long},
    {"SecondLateOverShorter", second_late | first_shorter, second_cut},
    {"SecondMissingOverShorter", second_missing | first_shorter, second_gone},
    {"SecondLateOverOutputUnopenable", second_late | output_unopenable, second_cut},
    {"SecondEarlyOverOutputDiskFull", second_early | output_disk_full, second_long},
    // The size check wins over the output.
    {"NarrowerOverOutputUnopenable", first_narrower | output_unopenable, mismatch},
    {"ShorterOverOutputDiskFull", first_shorter | output_disk_full, mismatch},
};

INSTANTIATE_TEST_SUITE_P(Runs, FaultOrder, ::testing::ValuesIn(order_cases), CaseName());

}  // namespace
