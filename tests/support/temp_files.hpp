// Files and folders of the test's own, and what a folder holds.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "files.hpp"

namespace tiff_bytes {

// What an earlier run left at an output path, for the tests that check it is still there.
inline const std::string earlier_output = "the output of an earlier run\n";

// Every file a test makes lives in a folder of its own, inside one folder that this process made
// under TMPDIR with mkdtemp: nothing has a fixed name in a shared folder, so two suites running at
// once cannot meet. A listener removes a test's folder when the test passes and keeps it, saying
// where, when it fails; the process's folder goes when it is left empty.
namespace temp_folders {

struct RunFolder {
    std::string path;  // empty until the first file is asked for
    pid_t owner = 0;   // a death test's child shares the folder but never removes anything
};

inline RunFolder& run_folder() {
    static RunFolder folder;
    return folder;
}

// The folder's name for a test: suite and test, with the slashes of parameterised names replaced.
inline std::string test_folder_name(const ::testing::TestInfo* info) {
    std::string name =
        info == nullptr ? "outside-tests" : std::string(info->test_suite_name()) + "." + info->name();
    for (auto& ch : name) {
        if (ch == '/') ch = '_';
    }
    return name;
}

// Removes a file or a whole folder, whatever its permission bits; links are removed, not followed.
inline void remove_tree(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return;
    if (!S_ISDIR(status.st_mode)) {
        unlink(path.c_str());
        return;
    }
    chmod(path.c_str(), 0700);
    DIR* listing = opendir(path.c_str());
    if (listing != nullptr) {
        while (const dirent* found = readdir(listing)) {
            const std::string name = found->d_name;
            if (name != "." && name != "..") remove_tree(path + "/" + name);
        }
        closedir(listing);
    }
    rmdir(path.c_str());
}

// What a test made goes when it passed and stays, with its path printed, when it failed.
inline void settle(const std::string& name, bool failed) {
    const RunFolder& folder = run_folder();
    if (folder.path.empty() || folder.owner != getpid()) return;
    const std::string path = folder.path + "/" + name;
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return;
    if (failed) {
        std::printf("The files of %s are kept in %s\n", name.c_str(), path.c_str());
        std::fflush(stdout);
    } else {
        remove_tree(path);
    }
}

// A test that ends the process part way (the code under test calling exit) gets no verdict, so its
// files stay; say where.
inline void report_unfinished_test() {
    const RunFolder& folder = run_folder();
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr || folder.owner != getpid()) return;
    const std::string name = test_folder_name(info);
    std::fprintf(stderr, "%s ended the process; its files are kept in %s/%s\n", name.c_str(),
                 folder.path.c_str(), name.c_str());
}

inline const std::string& run_folder_path() {
    RunFolder& folder = run_folder();
    if (folder.path.empty()) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pixdif-tests.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "cannot make a folder for the tests' files: %s: %s\n", pattern.c_str(),
                         std::strerror(errno));
            std::exit(1);
        }
        folder.path = pattern;
        folder.owner = getpid();
        std::atexit(report_unfinished_test);
    }
    return folder.path;
}

inline std::string test_folder(const ::testing::TestInfo* info) {
    const std::string folder = run_folder_path() + "/" + test_folder_name(info);
    mkdir(folder.c_str(), 0755);
    return folder;
}

class Cleanup : public ::testing::EmptyTestEventListener {
    // Made before the test body runs, so that a death test's child, a fork, finds it made.
    void OnTestStart(const ::testing::TestInfo& info) override { test_folder(&info); }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        settle(test_folder_name(&info), info.result()->Failed());
    }
    void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
        settle(test_folder_name(nullptr), unit.Failed());
        const RunFolder& folder = run_folder();
        if (!folder.path.empty() && folder.owner == getpid()) rmdir(folder.path.c_str());
    }
};

inline const bool cleanup_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new Cleanup);
    return true;
}();

}  // namespace temp_folders

// A path in the running test's own folder (made on first use), where nothing an earlier test or
// another run made can be found.
inline std::string temp_path(const std::string& name) {
    return temp_folders::test_folder(::testing::UnitTest::GetInstance()->current_test_info()) + "/" + name;
}

// Writes bytes to a fresh temporary file and gives its path.
inline std::string temp_file(const std::string& name, const Bytes& bytes) {
    const std::string path = temp_path(name);
    write_file(path, bytes);
    return path;
}

// The names in the folder, without "." and "..".
inline std::set<std::string> folder_names(const std::string& folder) {
    std::set<std::string> names;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return names;
    while (const dirent* found = readdir(listing)) {
        const std::string name = found->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    closedir(listing);
    return names;
}

// Every file in the folder by name, with its bytes; a symbolic link as "-> " and what it names,
// anything else that is not a regular file as "(special)".
inline std::map<std::string, std::string> folder_contents(const std::string& folder) {
    std::map<std::string, std::string> contents;
    for (const std::string& name : folder_names(folder)) {
        const std::string path = folder + "/" + name;
        struct stat status {};
        lstat(path.c_str(), &status);
        if (S_ISLNK(status.st_mode)) {
            char target[4096];
            const ssize_t length = readlink(path.c_str(), target, sizeof target);
            contents[name] = "-> " + std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        } else if (S_ISREG(status.st_mode)) {
            contents[name] = read_text(path);
        } else {
            contents[name] = "(special)";
        }
    }
    return contents;
}

// An empty folder in the test's own folder, emptied of what the test put there before.
inline std::string fresh_folder(const std::string& name) {
    const std::string folder = temp_path(name);
    chmod(folder.c_str(), 0755);
    for (const std::string& file : folder_names(folder))
        unlink((folder + "/" + file).c_str());
    mkdir(folder.c_str(), 0755);
    return folder;
}

// A write to /dev/full, straight or through a link, fails; neither the link nor the device may
// be gone afterwards.
inline ::testing::AssertionResult link_to_full_device_kept(const std::string& link) {
    struct stat status {};
    if (lstat(link.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
        return ::testing::AssertionFailure() << link << " is no longer a symbolic link";
    if (stat("/dev/full", &status) != 0 || !S_ISCHR(status.st_mode))
        return ::testing::AssertionFailure() << "/dev/full is no longer a character device";
    return ::testing::AssertionSuccess();
}

}  // namespace tiff_bytes
