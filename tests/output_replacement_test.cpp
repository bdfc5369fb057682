// What the output path holds after a run that failed, was interrupted or raced another run: what
// it held before, or the whole result of one run, and nothing else beside it. Every case runs the
// built tool in a folder of its own and compares the whole folder, inputs included, afterwards.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/case_names.hpp"
#include "support/environment.hpp"
#include "support/run_tool.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace tiff_bytes;
using Folder = std::map<std::string, std::string>;

// first.tif and second.tif in the folder, of the given size.
void put_inputs(const std::string& folder, std::uint32_t width, std::uint32_t height) {
    write_file(folder + "/first.tif", constant_frame(width, height, 0x33));
    write_file(folder + "/second.tif", constant_frame(width, height, 0x11));
}

// What a run on the folder's inputs writes to a fresh path elsewhere.
std::string output_of(const std::string& folder, const std::string& offset) {
    const std::string path = temp_path("expected.tif");
    const ToolRun run =
        run_program(pixdif_binary(), {folder + "/first.tif", folder + "/second.tif", path, offset}, path);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    return read_text(path);
}

ToolRun run_in(const std::string& folder, const std::string& output, void (*in_child)() = nullptr) {
    const std::string stem = temp_path("run");
    const pid_t child = start_program(
        pixdif_binary(), {folder + "/first.tif", folder + "/second.tif", output, "7"}, stem, in_child);
    return finish_program(child, stem, 300);
}

// A full disk, met part way through a 2 MiB output: the run fails with one line and leaves the
// folder exactly as it was, whichever file the output names.
struct FullDisk {
    const char* name;
    const char* output;  // a name in the folder
};

const FullDisk full_disk_cases[] = {
    {"FreshPath", "out.tif"},
    {"ExistingFile", "kept.tif"},
    {"FirstInput", "first.tif"},
};

class FullDiskKeepsTheFolder : public ::testing::TestWithParam<FullDisk> {
protected:
    void check_full_disk(const std::string& folder, void (*in_child)()) {
        put_inputs(folder, 1024, 1024);
        write_file(folder + "/kept.tif", bytes_of(earlier_output));
        const Folder before = folder_contents(folder);
        const std::string out = folder + "/" + GetParam().output;
        expect_one_line(run_in(folder, out, in_child), out + " : file not stored.\n");
        EXPECT_EQ(folder_contents(folder), before);
    }
};

void limit_file_size() {
    const rlimit limit{1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
}

TEST_P(FullDiskKeepsTheFolder, FileSizeLimit) {
    check_full_disk(fresh_folder("folder"), limit_file_size);
}

struct Mount {
    std::string folder;
    bool mounted = false;
    ~Mount() {
        if (mounted) umount2(folder.c_str(), MNT_DETACH);
    }
};

TEST_P(FullDiskKeepsTheFolder, FullFilesystem) {
    SKIP_UNLESS(geteuid() == 0, "mounting a 1 MiB tmpfs needs root");
    Mount disk{fresh_folder("disk")};
    disk.mounted = mount("pixdif-test", disk.folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") == 0;
    SKIP_UNLESS(disk.mounted, "cannot mount a tmpfs");
    check_full_disk(disk.folder, nullptr);
}

INSTANTIATE_TEST_SUITE_P(OutputReplacement, FullDiskKeepsTheFolder, ::testing::ValuesIn(full_disk_cases),
                         CaseName());

// Root overrides a folder's permission bits; without these two capabilities, which the program
// cannot get back when it starts, it obeys them like anyone.
void obey_permission_bits() {
    if (geteuid() != 0) return;
    if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0) _exit(125);
    if (prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0) _exit(125);
}

// The permission bits decide as they did when the output was written in place: a folder that
// refuses a new file has a writable output written in place, and a write-protected output is
// refused even in a writable folder.
TEST(OutputReplacement, PermissionBitsOfTheFolderAndTheOutput) {
    struct Permissions {
        const char* name;
        mode_t folder_mode;
        mode_t output_mode;
        bool stored;
    };
    const Permissions cases[] = {
        {"read-only folder, writable output", 0555, 0644, true},
        {"writable folder, write-protected output", 0755, 0444, false},
    };
    for (const Permissions& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string folder = fresh_folder("folder");
        const std::string out = folder + "/out.tif";
        put_inputs(folder, 64, 64);
        write_file(out, bytes_of(earlier_output));
        chmod(out.c_str(), test.output_mode);
        Folder after = folder_contents(folder);
        if (test.stored) after["out.tif"] = output_of(folder, "7");
        chmod(folder.c_str(), test.folder_mode);
        const ToolRun run = run_in(folder, out, obey_permission_bits);
        chmod(folder.c_str(), 0755);
        SKIP_UNLESS(run.exit_status != 125, "cannot drop the capabilities that override permissions");
        if (test.stored) {
            expect_silent_success(run);
        } else {
            expect_one_line(run, out + " : file not stored.\n");
        }
        EXPECT_EQ(folder_contents(folder), after);
    }
}

// Written in place, the output cannot be taken back, so nothing is written to it until both inputs
// were read to their ends: an input that fails late leaves it as it was. An input that is the
// output itself is read from memory while the output overwrites it: the result is the one a fresh
// path gets, from inputs larger than what the reader holds of a file at once.
TEST(OutputReplacement, InPlaceOutputWaitsForTheInputsAndNeverReadsWhatItOverwrites) {
    struct InPlace {
        const char* name;
        const char* output;  // a name in the folder
        bool second_cut;
    };
    const InPlace cases[] = {
        {"second input cut late, another output", "out.tif", true},
        {"second input cut late, the first input as the output", "first.tif", true},
        {"the first input as the output", "first.tif", false},
        {"the second input as the output", "second.tif", false},
    };
    for (const InPlace& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string folder = fresh_folder("folder");
        for (const char* name : {"first.tif", "second.tif"}) {
            Image image;
            image.width = 1100;
            image.height = 1000;
            image.bits_per_sample = 16;
            image.rows_per_strip = 3;
            for (std::uint32_t k = 0; k < image.width * image.height; ++k)
                image.samples.push_back(static_cast<std::uint16_t>(k * (name[0] == 'f' ? 7 : 3)));
            write_file(folder + "/" + name, build_tiff(image));
        }
        if (test.second_cut) write_file(folder + "/second.tif", constant_frame(512, 512, 0x11, 1));
        write_file(folder + "/out.tif", bytes_of(earlier_output));
        Folder after = folder_contents(folder);
        if (!test.second_cut) after[test.output] = output_of(folder, "7");
        chmod(folder.c_str(), 0555);
        const ToolRun run = run_in(folder, folder + "/" + test.output, obey_permission_bits);
        chmod(folder.c_str(), 0755);
        SKIP_UNLESS(run.exit_status != 125, "cannot drop the capabilities that override permissions");
        if (test.second_cut) {
            expect_one_line(run, folder + "/second.tif : MPB too few codes.\n");
        } else {
            expect_silent_success(run);
        }
        EXPECT_EQ(folder_contents(folder), after);
    }
}

// The file a link names is replaced or created; the links stay links.
struct Linked {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // name, what it names
    bool target_exists;
};

class LinkedOutput : public ::testing::TestWithParam<Linked> {};

TEST_P(LinkedOutput, ReplacesWhatTheLinkNames) {
    const std::string folder = fresh_folder("folder");
    put_inputs(folder, 64, 64);
    for (const auto& [name, target] : GetParam().links)
        ASSERT_EQ(symlink(target.c_str(), (folder + "/" + name).c_str()), 0);
    if (GetParam().target_exists) write_file(folder + "/target.tif", bytes_of(earlier_output));
    Folder after = folder_contents(folder);
    after["target.tif"] = output_of(folder, "7");
    expect_silent_success(run_in(folder, folder + "/out.tif"));
    EXPECT_EQ(folder_contents(folder), after);
}

const Linked linked_cases[] = {
    {"Link", {{"out.tif", "target.tif"}}, true},
    {"ChainOfLinks", {{"out.tif", "middle.tif"}, {"middle.tif", "target.tif"}}, true},
    {"DanglingLink", {{"out.tif", "target.tif"}}, false},
};

INSTANTIATE_TEST_SUITE_P(OutputReplacement, LinkedOutput, ::testing::ValuesIn(linked_cases), CaseName());

TEST(OutputReplacement, ReplacedFileKeepsItsPermissionBits) {
    const mode_t umask_bits = umask(022);
    umask(umask_bits);
    const std::string folder = fresh_folder("folder");
    put_inputs(folder, 64, 64);
    write_file(folder + "/kept.tif", bytes_of(earlier_output));
    chmod((folder + "/kept.tif").c_str(), 0604);
    for (const auto& [name, mode] : {std::pair<std::string, mode_t>{"kept.tif", 0604},
                                     std::pair<std::string, mode_t>{"new.tif", 0666 & ~umask_bits}}) {
        SCOPED_TRACE(name);
        expect_silent_success(run_in(folder, folder + "/" + name));
        struct stat status {};
        ASSERT_EQ(stat((folder + "/" + name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode);
    }
}

// What is not a regular file is written in place, as ever: /dev/null takes the bytes, and no new
// file is made beside it. FIFOs and pipes, which get the bytes of a regular file in one pass, are
// in stream_output_test.cpp.
TEST(OutputReplacement, DevicesAreWrittenInPlace) {
    const std::string folder = fresh_folder("folder");
    put_inputs(folder, 64, 64);
    expect_silent_success(run_in(folder, "/dev/null"));
    struct stat status {};
    ASSERT_EQ(stat("/dev/null", &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));
    for (const std::string& name : folder_names("/dev"))
        EXPECT_NE(name.rfind(".pixdif-", 0), 0u) << name;
}

// The signals a user or a batch system sends to stop a run; the test process may have been
// started with some of them ignored, which the tool would keep.
void default_exit_signals() {
    for (const int signal_number : {SIGHUP, SIGINT, SIGTERM})
        signal(signal_number, SIG_DFL);
}

void ignore_hangup() {
    default_exit_signals();
    signal(SIGHUP, SIG_IGN);
}

struct Interruption {
    const char* name;
    int signal_number;
    bool ignored;                      // started with the signal ignored, as nohup does
    const char* compression = "none";  // compressed, the strips are encoded on threads meanwhile
};

class InterruptedRun : public ::testing::TestWithParam<Interruption> {};

// Signalled once the new file is there, while 128 MiB are being written: the new file is removed
// and the run ends by the signal, with the output as it was, unless the signal was ignored. The
// threads that encode a compressed result take no signal, so the handler runs where the new file
// is made and renamed, with the signals blocked there.
TEST_P(InterruptedRun, LeavesTheOutputAsItWasOrWhole) {
    const Interruption& test = GetParam();
    const std::string folder = fresh_folder("folder");
    put_inputs(folder, 8192, 8192);
    write_file(folder + "/out.tif", bytes_of(earlier_output));
    const Folder before = folder_contents(folder);
    const std::string stem = temp_path("run");
    const pid_t child =
        start_program(pixdif_binary(),
                      {std::string("--compression=") + test.compression, folder + "/first.tif",
                       folder + "/second.tif", folder + "/out.tif", "7"},
                      stem, test.ignored ? ignore_hangup : default_exit_signals);
    ASSERT_GT(child, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (folder_names(folder).size() == before.size()) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) FAIL() << "the run ended before its new file appeared";
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "no new file appeared";
        }
        std::this_thread::yield();
    }
    kill(child, test.signal_number);
    const ToolRun run = finish_program(child, stem);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    if (test.ignored) {
        EXPECT_EQ(run.exit_status, 0);
        Folder after = before;
        after["out.tif"] = output_of(folder, "7");
        EXPECT_EQ(folder_contents(folder), after);
    } else {
        EXPECT_EQ(run.signal_number, test.signal_number);
        EXPECT_EQ(folder_contents(folder), before);
    }
}

const Interruption interruptions[] = {
    {"Terminate", SIGTERM, false},
    {"Interrupt", SIGINT, false},
    {"HangUp", SIGHUP, false},
    {"HangUpIgnored", SIGHUP, true},
    {"TerminateCompressed", SIGTERM, false, "deflate"},
    {"InterruptCompressed", SIGINT, false, "zstd"},
};

INSTANTIATE_TEST_SUITE_P(OutputReplacement, InterruptedRun, ::testing::ValuesIn(interruptions), CaseName());

// Two runs started together on one output, with different offsets: both succeed, and the output
// is the whole result of one of them.
TEST(OutputReplacement, TwoRunsOnOneOutputLeaveTheWholeResultOfOne) {
    const std::string folder = fresh_folder("folder");
    put_inputs(folder, 1024, 1024);
    const Folder inputs = folder_contents(folder);
    const std::string results[] = {output_of(folder, "1"), output_of(folder, "2")};
    const std::string out = folder + "/out.tif";
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        pid_t runs[2];
        for (int k = 0; k < 2; ++k) {
            runs[k] = start_program(
                pixdif_binary(), {folder + "/first.tif", folder + "/second.tif", out, std::to_string(k + 1)},
                temp_path("run" + std::to_string(k)));
        }
        for (int k = 0; k < 2; ++k)
            expect_silent_success(finish_program(runs[k], temp_path("run" + std::to_string(k)), 300));
        Folder after = folder_contents(folder);
        const std::string output = after["out.tif"];
        EXPECT_TRUE(output == results[0] || output == results[1])
            << "a mixed output of " << output.size() << " bytes";
        after.erase("out.tif");
        EXPECT_EQ(after, inputs);
    }
}

}  // namespace
