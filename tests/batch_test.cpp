// The batch form, --target-directory=DIR FIRST... SECOND OFFSET, through the built tool: every
// output is the one a single run of its pair writes, byte for byte; a bad first input gets the
// line a single run prints and the batch goes on; a fault that stops the batch writes nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.hpp"
#include "support/core_faults.hpp"
#include "support/memory_limit.hpp"
#include "support/run_tool.hpp"
#include "support/samples.hpp"
#include "support/stack_builder.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace tiff_bytes;
using Folder = std::map<std::string, std::string>;

Image frame_like(std::uint32_t width, std::uint32_t height, std::uint32_t bits, std::uint32_t seed) {
    Image image;
    image.width = width;
    image.height = height;
    image.bits_per_sample = bits;
    image.rows_per_strip = 3;
    image.description = "frame " + std::to_string(seed);
    const std::uint32_t mask = (1u << bits) - 1;
    for (std::uint32_t k = 0; k < width * height; ++k)
        image.samples.push_back(static_cast<std::uint16_t>((k * 2654435761u + seed * 977u) >> 9 & mask));
    return image;
}

std::string stack_of(const std::string& path, std::uint32_t pages, std::uint32_t seed) {
    std::vector<StackPage> stack;
    for (std::uint32_t k = 0; k < pages; ++k) {
        StackPage page;
        page.image = frame_like(7, 5, 16, seed + k);
        stack.push_back(page);
    }
    write_file(path, build_stack(stack, StackForm{}).bytes);
    return path;
}

std::string frame_file(const std::string& path, std::uint32_t seed, std::uint32_t bits = 16) {
    write_file(path, build_tiff(frame_like(7, 5, bits, seed)));
    return path;
}

std::vector<std::string> batch_arguments(const std::string& directory, const std::vector<std::string>& firsts,
                                         const std::string& second, const std::string& offset) {
    std::vector<std::string> arguments{"--target-directory=" + directory};
    arguments.insert(arguments.end(), firsts.begin(), firsts.end());
    arguments.push_back(second);
    arguments.push_back(offset);
    return arguments;
}

ToolRun run_batch(const std::string& directory, const std::vector<std::string>& firsts,
                  const std::string& second, const std::string& offset) {
    return run_program(pixdif_binary(), batch_arguments(directory, firsts, second, offset),
                       temp_path("batch"));
}

// What a single run of the pair writes, or its line.
struct Single {
    std::string bytes;
    std::string line;
};
Single single_run(const std::string& first, const std::string& second, const std::string& offset) {
    const std::string out = temp_path("single.tif");
    unlink(out.c_str());
    const ToolRun run = run_program(pixdif_binary(), {first, second, out, offset}, temp_path("single"));
    Single single{run.exit_status == 0 ? read_text(out) : std::string(), run.err};
    unlink(out.c_str());
    return single;
}

std::string file_name(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// Every first input against the second, one by one as single runs, and the folder the batch must
// leave: each output as its single run writes it, or what was there before for one that failed.
struct Expected {
    Folder folder;
    std::string err;
    int status = 0;
};
Expected expected_batch(const std::string& directory, const std::vector<std::string>& firsts,
                        const std::string& second, const std::string& offset) {
    Expected expected;
    expected.folder = folder_contents(directory);
    for (const std::string& first : firsts) {
        const Single single = single_run(first, second, offset);
        if (single.line.empty()) {
            expected.folder[file_name(first)] = single.bytes;
        } else {
            expected.err += single.line;
            expected.status = 1;
        }
    }
    return expected;
}

struct BatchCase {
    const char* name;
    std::vector<std::string> firsts;  // names in the inputs folder; "bad" ones are damaged
    bool second_is_stack;
    bool earlier_outputs;
};

void PrintTo(const BatchCase& test, std::ostream* out) {
    *out << test.name;
}

std::string make_input(const std::string& folder, const std::string& name, std::uint32_t seed,
                       bool stack_second) {
    const std::string path = folder + "/" + name;
    if (name.rfind("bad", 0) == 0) {
        // A frame cut short: refused with the line a single run prints.
        Bytes bytes = build_tiff(frame_like(7, 5, 16, seed));
        bytes.resize(bytes.size() - 20);
        write_file(path, bytes);
        return path;
    }
    if (name.rfind("stack", 0) == 0 || stack_second) return stack_of(path, 3, seed);
    return frame_file(path, seed);
}

class Batches : public ::testing::TestWithParam<BatchCase> {};

TEST_P(Batches, WriteWhatSingleRunsWriteAndGoOnPastABadFrame) {
    const BatchCase& test = GetParam();
    const std::string inputs = fresh_folder("in");
    const std::string out = fresh_folder("out");
    std::vector<std::string> firsts;
    for (std::size_t k = 0; k < test.firsts.size(); ++k) {
        firsts.push_back(
            make_input(inputs, test.firsts[k], static_cast<std::uint32_t>(k), test.second_is_stack));
        if (test.earlier_outputs) write_file(out + "/" + test.firsts[k], bytes_of(earlier_output));
    }
    const std::string second =
        test.second_is_stack ? stack_of(temp_path("dark.tif"), 3, 99) : frame_file(temp_path("dark.tif"), 99);
    const Expected expected = expected_batch(out, firsts, second, "-300");
    const ToolRun run = run_batch(out, firsts, second, "-300");
    EXPECT_EQ(run.exit_status, expected.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, expected.err);
    EXPECT_EQ(folder_contents(out), expected.folder);
}

const BatchCase batch_cases[] = {
    {"OneFrame", {"a.tif"}, false, false},
    {"TwoFrames", {"a.tif", "b.tif"}, false, true},
    {"StacksAmongFrames", {"a.tif", "stack1.tif", "b.tif", "stack2.tif"}, false, false},
    {"StacksMinusAStack", {"stack1.tif", "stack2.tif"}, true, false},
    {"FramesMinusAStackAreRefusedOneByOne", {"a.tif", "stack.tif"}, true, false},
    {"BadFirst", {"bad.tif", "a.tif", "b.tif"}, false, true},
    {"BadInTheMiddle", {"a.tif", "bad.tif", "b.tif"}, false, true},
    {"BadLast", {"a.tif", "b.tif", "bad.tif"}, false, false},
};
INSTANTIATE_TEST_SUITE_P(Batch, Batches, ::testing::ValuesIn(batch_cases),
                         [](const ::testing::TestParamInfo<BatchCase>& param) { return param.param.name; });

// A thousand small frames: every output as its single run writes it (three kinds of frame, so
// three single runs tell what all of them must hold).
TEST(Batch, AThousandFrames) {
    const std::string inputs = fresh_folder("in");
    const std::string out = fresh_folder("out");
    const std::string second = frame_file(temp_path("dark.tif"), 99, 8);
    std::vector<std::string> firsts;
    std::vector<std::string> kinds;
    for (std::uint32_t kind = 0; kind < 3; ++kind) {
        kinds.push_back(single_run(frame_file(temp_path("kind.tif"), kind), second, "5").bytes);
        ASSERT_FALSE(kinds.back().empty());
    }
    for (std::uint32_t k = 0; k < 1000; ++k)
        firsts.push_back(frame_file(inputs + "/f" + std::to_string(k) + ".tif", k % 3));
    expect_silent_success(run_batch(out, firsts, second, "5"));
    const Folder written = folder_contents(out);
    ASSERT_EQ(written.size(), 1000u);
    for (std::uint32_t k = 0; k < 1000; ++k) {
        const auto found = written.find("f" + std::to_string(k) + ".tif");
        ASSERT_NE(found, written.end()) << k;
        ASSERT_EQ(found->second, kinds[k % 3]) << k;
    }
}

// A fault that stops the batch before anything is read of a first input: one line, status 1, and
// the target folder as it was.
TEST(Batch, FaultsThatStopTheBatchWriteNothing) {
    const std::string inputs = fresh_folder("in");
    const std::string out = fresh_folder("out");
    write_file(out + "/a.tif", bytes_of(earlier_output));
    const std::string a = frame_file(inputs + "/a.tif", 1);
    const std::string b = frame_file(inputs + "/b.tif", 2);
    const std::string other_a = frame_file(fresh_folder("other") + "/a.tif", 3);
    const std::string dark = frame_file(temp_path("dark.tif"), 99);
    Bytes cut = read_file(dark);
    cut.resize(cut.size() - 20);
    const std::string cut_dark = temp_file("cut dark.tif", cut);
    // The dark frame in the target folder, and a first input of its file name.
    write_file(out + "/b.tif", read_file(dark));
    const std::string dark_named_a = frame_file(fresh_folder("named") + "/b.tif", 4);
    const std::string missing = temp_path("missing");
    const std::string plain_file = temp_file("plain", bytes_of("not a folder"));
    struct StopCase {
        const char* name;
        std::string directory;
        std::vector<std::string> firsts;
        std::string second;
        std::string line;
    };
    const StopCase cases[] = {
        {"second input refused", out, {a, b}, cut_dark, cut_dark + " : bad number of strip offset.\n"},
        {"second input missing", out, {a, b}, missing, missing + " : file not found.\n"},
        {"no such folder", missing, {a, b}, dark, missing + " : target directory not found.\n"},
        {"a file as the folder", plain_file, {a, b}, dark, plain_file + " : target directory not found.\n"},
        {"one file name twice", out, {a, b, other_a}, dark, other_a + " : file name given twice.\n"},
        {"an output over the second input",
         out,
         {a, dark_named_a},
         out + "/b.tif",
         dark_named_a + " : output would replace the second input.\n"},
    };
    for (const StopCase& test : cases) {
        SCOPED_TRACE(test.name);
        const Folder before = folder_contents(out);
        expect_one_line(run_batch(test.directory, test.firsts, test.second, "0"), test.line);
        EXPECT_EQ(folder_contents(out), before);
    }
}

// The second input as a first input, and a first input inside the target folder, which its
// output then replaces as a single run replaces an input named as its output.
TEST(Batch, SecondAsFirstAndFirstInsideTheFolder) {
    const std::string out = fresh_folder("out");
    const std::string dark = frame_file(out + "/dark.tif", 99);
    const std::string a = frame_file(out + "/a.tif", 1);
    const Single dark_minus_dark = single_run(dark, dark, "3");
    const Single a_minus_dark = single_run(a, dark, "3");
    expect_silent_success(run_batch(out, {dark, a}, temp_file("dark copy.tif", read_file(dark)), "3"));
    EXPECT_EQ(folder_contents(out),
              (Folder{{"dark.tif", dark_minus_dark.bytes}, {"a.tif", a_minus_dark.bytes}}));
}

// Interrupted part way, a batch leaves every output as it was or whole, and no new file of its
// own; run again, it finishes the rest.
TEST(Batch, InterruptedBatchLeavesEveryOutputAsItWasOrWhole) {
    const std::string inputs = fresh_folder("in");
    Image large = frame_like(256, 256, 16, 5);
    large.rows_per_strip = 256;
    const std::string second = temp_file("dark.tif", build_tiff(frame_like(256, 256, 16, 6)));
    std::vector<std::string> firsts;
    for (int k = 0; k < 60; ++k) {
        firsts.push_back(inputs + "/f" + std::to_string(k) + ".tif");
        write_file(firsts.back(), build_tiff(large));
    }
    const std::string whole = single_run(firsts[0], second, "0").bytes;
    for (const int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        const std::string out = fresh_folder("out");
        for (int k = 0; k < 60; k += 2)
            write_file(out + "/f" + std::to_string(k) + ".tif", bytes_of(earlier_output));
        const std::string stem = temp_path("interrupted");
        const pid_t child = start_program(pixdif_binary(), batch_arguments(out, firsts, second, "0"), stem);
        // Once ten outputs are whole, mid-batch (with frames side by side, in any order).
        const auto whole_so_far = [&] {
            std::size_t count = 0;
            for (int k = 0; k < 60; ++k) {
                struct stat status {};
                const std::string path = out + "/f" + std::to_string(k) + ".tif";
                if (stat(path.c_str(), &status) == 0 && status.st_size == static_cast<off_t>(whole.size())) {
                    ++count;
                }
            }
            return count;
        };
        for (int wait = 0; wait < 2000 && whole_so_far() < 10; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        kill(child, signal_number);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const bool ended_by_signal = WIFSIGNALED(status) && WTERMSIG(status) == signal_number;
        const bool finished_first = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        EXPECT_TRUE(ended_by_signal || finished_first);
        std::size_t whole_outputs = 0;
        for (const auto& [name, bytes] : folder_contents(out)) {
            ASSERT_EQ(name.rfind(".pixdif-", 0), std::string::npos) << name;
            const bool was_there = bytes == earlier_output;
            EXPECT_TRUE(was_there || bytes == whole) << name;
            if (bytes == whole) ++whole_outputs;
        }
        EXPECT_GE(whole_outputs, 10u);
        // Run again, the batch finishes what the interrupted one left.
        expect_silent_success(run_batch(out, firsts, second, "0"));
        for (const auto& [name, bytes] : folder_contents(out))
            ASSERT_EQ(bytes, whole) << name;
    }
}

// The core in one process: a refused pair, then a good one, each with its own outcome.
TEST(Core, RunsAgainAfterARefusal) {
    const std::string good = frame_file(temp_path("good.tif"), 1);
    Bytes cut = read_file(good);
    cut.resize(cut.size() - 20);
    const std::string bad = temp_file("bad.tif", cut);
    const std::string out = temp_path("out.tif");
    for (int round = 0; round < 2; ++round) {
        const pixdif::Fault refused = pixdif::run_pair(good.c_str(), bad.c_str(), out.c_str(), "0");
        EXPECT_EQ(fault_line(refused), bad + " : bad number of strip offset.\n");
        EXPECT_NE(access(out.c_str(), F_OK), 0);
        const pixdif::Fault fault = pixdif::run_pair(good.c_str(), good.c_str(), out.c_str(), "1");
        EXPECT_FALSE(fault) << fault_line(fault);
        const SampleImage result = decode_image(out);
        EXPECT_EQ(result.samples, std::vector<std::uint16_t>(result.samples.size(), 1));
        unlink(out.c_str());
    }
}

}  // namespace

namespace {

// One set of records for many runs, as a binding or the fuzzer holds them: a refusal once both
// inputs were open, then a batch through the same records whose second input is refused, then a
// good pair.
TEST(Core, RecordsHeldAcrossRunsStartEachRunAfresh) {
    const std::string good = frame_file(temp_path("good.tif"), 1);
    Bytes cut = read_file(good);
    cut.resize(cut.size() - 20);
    const std::string bad = temp_file("bad.tif", cut);
    const std::string out = fresh_folder("out");
    Image small = frame_like(3, 2, 16, 2);
    const std::string narrow = temp_file("narrow.tif", build_tiff(small));
    pixdif::RunRecords records;
    ASSERT_TRUE(pixdif::make_run_records(records));
    // Refused once both inputs were opened, the second's hook set to read the first to its end.
    const pixdif::Fault refused =
        pixdif::run_pair(records, narrow.c_str(), good.c_str(), (out + "/pair.tif").c_str(), "0");
    EXPECT_EQ(fault_line(refused), "image size mismatch.\n");
    std::vector<std::string> arguments = batch_arguments(out, {good}, bad, "0");
    std::vector<const char*> argv{"pixdif"};
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    pixdif::Command command;
    ASSERT_FALSE(pixdif::parse_command_line(static_cast<int>(argv.size()), argv.data(), command));
    std::string lines;
    const pixdif::FaultReport report{[](const pixdif::Fault& fault, void* context) {
                                         *static_cast<std::string*>(context) += fault_line(fault);
                                     },
                                     &lines};
    EXPECT_EQ(pixdif::run_command(records, command, report), 1);
    EXPECT_EQ(lines, bad + " : bad number of strip offset.\n");
    EXPECT_FALSE(pixdif::run_pair(records, good.c_str(), good.c_str(), (out + "/pair.tif").c_str(), "1"));
    EXPECT_EQ(folder_names(out), (std::set<std::string>{"pair.tif"}));
    pixdif::release_run_records(records);
}

}  // namespace

namespace {

// A second input too large to hold (more than 64 MiB decoded) is read again for every first
// input: the outputs are still the single runs'.
TEST(Batch, SecondInputTooLargeToHoldIsReadAgain) {
    const std::string dark = temp_file("dark.tif", constant_frame(4096, 8200, 0x03));
    const std::string inputs = fresh_folder("in");
    std::vector<std::string> firsts;
    for (const std::uint8_t byte : {std::uint8_t{0x09}, std::uint8_t{0x05}}) {
        firsts.push_back(inputs + "/f" + std::to_string(byte) + ".tif");
        write_file(firsts.back(), constant_frame(4096, 8200, byte));
    }
    const std::string out = fresh_folder("out");
    const Expected expected = expected_batch(out, firsts, dark, "7");
    expect_silent_success(run_batch(out, firsts, dark, "7"));
    EXPECT_EQ(folder_contents(out), expected.folder);
}

}  // namespace

namespace {

ToolRun run_batch_with(const std::vector<std::string>& options, const std::string& directory,
                       const std::vector<std::string>& firsts, const std::string& second,
                       const std::string& offset) {
    std::vector<std::string> arguments = options;
    const std::vector<std::string> batch = batch_arguments(directory, firsts, second, offset);
    arguments.insert(arguments.end(), batch.begin(), batch.end());
    return run_program(pixdif_binary(), arguments, temp_path("batch"));
}

// Frames side by side: whatever the thread count, every output and every line are those of the
// single runs, the lines in the order of the command. The first frame is large and damaged near its
// end, so its fault is found long after the small bad frames behind it have failed.
TEST(BatchThreads, FramesSideBySideWriteWhatSingleRunsWriteInTheCommandsOrder) {
    const std::string inputs = fresh_folder("in");
    std::vector<std::string> firsts;
    Image large = frame_like(512, 1024, 16, 7);
    large.rows_per_strip = 16;
    large.strips_last = true;
    Bytes late_fault = build_tiff(large);
    late_fault.resize(late_fault.size() - 300);
    firsts.push_back(temp_file("in/late fault.tif", late_fault));
    for (std::uint32_t k = 0; k < 23; ++k) {
        const std::string name = (k % 5 == 2 ? "bad" : "f") + std::to_string(k) + ".tif";
        firsts.push_back(make_input(inputs, name, k, false));
    }
    firsts.push_back(stack_of(inputs + "/stack.tif", 3, 40));
    firsts.push_back(temp_file("in/narrow.tif", build_tiff(frame_like(3, 5, 16, 41))));
    const std::string second = frame_file(temp_path("dark.tif"), 99);
    const std::vector<std::vector<std::string>> option_sets = {{}, {"--compression=lzw", "--clamp"}};
    for (const std::vector<std::string>& options : option_sets) {
        // What each pair gives alone, one after the other.
        const std::string reference = fresh_folder("reference");
        const ToolRun alone = run_batch_with(
            [&] {
                std::vector<std::string> one = options;
                one.push_back("--threads=1");
                return one;
            }(),
            reference, firsts, second, "-300");
        ASSERT_EQ(alone.exit_status, 1);
        ASSERT_EQ(alone.err.rfind(firsts[0] + " : ", 0), 0u) << alone.err;
        for (const char* threads : {"--threads=2", "--threads=3", "--threads=16", ""}) {
            SCOPED_TRACE(std::string(threads) + " " + (options.empty() ? "" : options[0]));
            const std::string out = fresh_folder("out");
            for (std::size_t k = 0; k < firsts.size(); k += 3)
                write_file(out + "/" + file_name(firsts[k]), bytes_of(earlier_output));
            std::vector<std::string> with = options;
            if (*threads != '\0') with.push_back(threads);
            const ToolRun run = run_batch_with(with, out, firsts, second, "-300");
            EXPECT_EQ(run.exit_status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, alone.err);
            Folder expected = folder_contents(reference);
            for (std::size_t k = 0; k < firsts.size(); k += 3) {
                if (expected.count(file_name(firsts[k])) == 0)
                    expected[file_name(firsts[k])] = earlier_output;
            }
            EXPECT_EQ(folder_contents(out), expected);
        }
    }
}

// Under an address-space limit, the frame threads are as many as the memory guard allows, down
// to one frame at a time: the outputs are the same.
TEST(BatchThreads, MemoryGuardLimitsTheFramesSideBySide) {
    if (!can_limit_memory()) GTEST_SKIP() << "no address-space limit under the address sanitizer";
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    const std::string inputs = fresh_folder("in");
    std::vector<std::string> firsts;
    for (std::uint32_t k = 0; k < 40; ++k)
        firsts.push_back(frame_file(inputs + "/f" + std::to_string(k) + ".tif", k));
    const std::string second = frame_file(temp_path("dark.tif"), 99);
    const std::string reference = fresh_folder("reference");
    expect_silent_success(run_batch_with({"--threads=1"}, reference, firsts, second, "4"));
    for (const char* threads : {"--threads=8", "--threads=64"}) {
        SCOPED_TRACE(threads);
        const std::string out = fresh_folder("out");
        std::vector<std::string> arguments{threads};
        const std::vector<std::string> batch = batch_arguments(out, firsts, second, "4");
        arguments.insert(arguments.end(), batch.begin(), batch.end());
        const ToolRun run = run_limited<48 * mib>(arguments);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(folder_contents(out), folder_contents(reference));
    }
}

// Outputs whose order matters run one frame at a time, whatever the thread count: an output that
// is a link to another frame's output takes the frame written last, as the command orders them.
TEST(BatchThreads, AnOutputLinkedToAnotherIsWrittenInTheCommandsOrder) {
    const std::string inputs = fresh_folder("in");
    std::vector<std::string> firsts;
    for (std::uint32_t k = 0; k < 6; ++k)
        firsts.push_back(frame_file(inputs + "/f" + std::to_string(k) + ".tif", k));
    const std::string second = frame_file(temp_path("dark.tif"), 99);
    const Single last = single_run(firsts[5], second, "9");
    for (const char* threads : {"--threads=1", "--threads=6"}) {
        SCOPED_TRACE(threads);
        const std::string out = fresh_folder("out");
        ASSERT_EQ(symlink("f5.tif", (out + "/f0.tif").c_str()), 0);
        expect_silent_success(run_batch_with({threads}, out, firsts, second, "9"));
        EXPECT_EQ(read_text(out + "/f5.tif"), last.bytes);
        EXPECT_EQ(folder_contents(out).at("f0.tif"), "-> f5.tif");
    }
}

}  // namespace
