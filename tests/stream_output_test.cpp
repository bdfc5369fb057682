// Outputs that cannot seek, through the built tool: a FIFO and a pipe (named /dev/stdout) get the
// bytes a regular file gets, front to back in one pass, header first, for a single frame and for
// stacks; a reader that stops early ends the run with a failure and leaves nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/case_names.hpp"
#include "support/random.hpp"
#include "support/run_tool.hpp"
#include "support/stack_builder.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace tiff_bytes;
using Folder = std::map<std::string, std::string>;

// Frames of random samples within the depth, each with its description, if any.
std::vector<StackPage> frames(std::uint32_t width, std::uint32_t height, std::uint32_t bits,
                              const std::vector<std::optional<std::string>>& descriptions,
                              std::uint32_t seed) {
    std::vector<StackPage> pages;
    for (std::size_t k = 0; k < descriptions.size(); ++k) {
        StackPage page;
        page.image.width = width;
        page.image.height = height;
        page.image.bits_per_sample = bits;
        page.image.rows_per_strip = 5;
        page.image.samples =
            random_samples(std::size_t{width} * height, seed + 31 * static_cast<std::uint32_t>(k));
        for (auto& sample : page.image.samples)
            sample = static_cast<std::uint16_t>(sample & ((1u << bits) - 1));
        page.image.description = descriptions[k];
        pages.push_back(page);
    }
    return pages;
}

struct StreamCase {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t bits;
    std::vector<std::optional<std::string>> descriptions;  // one for each frame of the first input
};

void PrintTo(const StreamCase& test, std::ostream* out) {
    *out << test.name;
}

const std::optional<std::string> none;

const StreamCase stream_cases[] = {
    {"SingleFrame", 64, 48, 16, {"a frame"}},
    {"SingleFrameOfOddSize", 7, 5, 8, {none}},
    {"Stack", 40, 30, 16, {none, none, none, none, none}},
    {"StackWithDescriptionsOnSeveralPages",
     37,
     20,
     16,
     {"ImageJ=1.11a\nimages=4\nslices=4\nloop=false\n", "ab", none, "the fourth frame, described"}},
    // 35 bytes a page: every page after the first starts at an odd position.
    {"StackOfOddPages", 7, 5, 8, {"the first of three", none, "abcdefg"}},
    // Several strips a page, and more bytes than a pipe holds.
    {"StackOfManyStrips", 4097, 40, 16, {none, "b", none}},
};

class StreamOutput : public ::testing::TestWithParam<StreamCase> {};

// The inputs of a case in the folder: the frames, and a dark frame.
void put_inputs(const std::string& folder, const StreamCase& test) {
    write_file(
        folder + "/first.tif",
        build_stack(frames(test.width, test.height, test.bits, test.descriptions, 1), StackForm{}).bytes);
    write_file(folder + "/second.tif",
               build_stack(frames(test.width, test.height, test.bits, {none}, 2), StackForm{}).bytes);
}

std::vector<std::string> arguments(const std::string& folder, const std::string& output) {
    return {folder + "/first.tif", folder + "/second.tif", output, "7"};
}

// The SIGPIPE the tool starts with: what a shell gives it, or ignored (as under some job runners).
void default_sigpipe() {
    signal(SIGPIPE, SIG_DFL);
}
void ignore_sigpipe() {
    signal(SIGPIPE, SIG_IGN);
}

// The tool's output into a pipe whose write end is its standard output, named /dev/stdout; the
// reader takes at most limit bytes, then closes its end, as `| head -c limit` does.
ToolRun run_into_pipe(const std::string& folder, std::string& received, std::size_t limit,
                      void (*in_child)() = default_sigpipe) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    const std::string stem = temp_path("pipe-run");
    const pid_t child =
        start_program(pixdif_binary(), arguments(folder, "/dev/stdout"), stem, in_child, ends[1]);
    close(ends[1]);
    received.clear();
    char chunk[65536];
    while (received.size() < limit) {
        const ssize_t got = read(ends[0], chunk, std::min(sizeof chunk, limit - received.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        received.append(chunk, static_cast<std::size_t>(got));
    }
    close(ends[0]);
    return finish_program(child, stem, 300);
}

// The same through a FIFO in the folder, its reader a thread of the test.
ToolRun run_into_fifo(const std::string& folder, const std::string& fifo, std::string& received,
                      std::size_t limit, void (*in_child)() = default_sigpipe) {
    std::thread reader([&] {
        received.clear();
        const int descriptor = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        char chunk[65536];
        while (descriptor >= 0 && received.size() < limit) {
            const ssize_t got = read(descriptor, chunk, std::min(sizeof chunk, limit - received.size()));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            received.append(chunk, static_cast<std::size_t>(got));
        }
        if (descriptor >= 0) close(descriptor);
    });
    const std::string stem = temp_path("fifo-run");
    const ToolRun run =
        finish_program(start_program(pixdif_binary(), arguments(folder, fifo), stem, in_child), stem, 300);
    reader.join();
    return run;
}

TEST_P(StreamOutput, FifoAndPipeGetTheBytesOfARegularFile) {
    const StreamCase& test = GetParam();
    const std::string folder = fresh_folder("folder");
    put_inputs(folder, test);
    const std::string regular = temp_path("regular.tif");
    expect_silent_success(run_pixdif(arguments(folder, regular), temp_path("run")));
    const std::string expected = read_text(regular);
    ASSERT_FALSE(expected.empty());

    const std::string fifo = folder + "/out.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const Folder before = folder_contents(folder);
    std::string received;
    expect_silent_success(run_into_fifo(folder, fifo, received, std::string::npos));
    EXPECT_TRUE(received == expected)
        << "the FIFO got " << received.size() << " bytes of " << expected.size();
    EXPECT_EQ(folder_contents(folder), before);

    expect_silent_success(run_into_pipe(folder, received, std::string::npos));
    EXPECT_TRUE(received == expected)
        << "the pipe got " << received.size() << " bytes of " << expected.size();
    EXPECT_EQ(folder_contents(folder), before);
}

INSTANTIATE_TEST_SUITE_P(StreamOutput, StreamOutput, ::testing::ValuesIn(stream_cases), CaseName());

struct EarlyStop {
    const char* name;
    bool fifo;
    bool sigpipe_ignored;
};

void PrintTo(const EarlyStop& test, std::ostream* out) {
    *out << test.name;
}

const EarlyStop early_stops[] = {
    {"Pipe", false, false},
    {"PipeWithSigpipeIgnored", false, true},
    {"Fifo", true, false},
    {"FifoWithSigpipeIgnored", true, true},
};

class ReaderStopsEarly : public ::testing::TestWithParam<EarlyStop> {};

// `pixdif a b /dev/stdout 0 | head -c 100` on a result far larger than a pipe holds: the run
// ends by SIGPIPE, or, with it ignored, with the output's line; never with status 0. The 100
// bytes are the result's first, header included, and nothing is left in the folder.
TEST_P(ReaderStopsEarly, FailsAndLeavesNothing) {
    const EarlyStop& test = GetParam();
    const std::string folder = fresh_folder("folder");
    const StreamCase large{"", 1024, 512, 16, {none, none, none, none}};
    put_inputs(folder, large);
    const std::string regular = temp_path("regular.tif");
    expect_silent_success(run_program(pixdif_binary(), arguments(folder, regular), temp_path("run")));
    const std::string fifo = folder + "/out.fifo";
    if (test.fifo) {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    }
    const Folder before = folder_contents(folder);
    std::string received;
    void (*in_child)() = test.sigpipe_ignored ? ignore_sigpipe : default_sigpipe;
    const ToolRun run = test.fifo ? run_into_fifo(folder, fifo, received, 100, in_child)
                                  : run_into_pipe(folder, received, 100, in_child);
    if (test.sigpipe_ignored) {
        expect_one_line(run, (test.fifo ? fifo : std::string("/dev/stdout")) + " : file not stored.\n");
    } else {
        EXPECT_EQ(run.signal_number, SIGPIPE);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(received, read_text(regular).substr(0, 100));
    EXPECT_EQ(folder_contents(folder), before);
}

INSTANTIATE_TEST_SUITE_P(StreamOutput, ReaderStopsEarly, ::testing::ValuesIn(early_stops), CaseName());

}  // namespace
