// Files and folders of the test's own in the temporary directory, and what a folder holds.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "files.hpp"

namespace tiff_bytes {

// What an earlier run left at an output path, for the tests that check it is still there.
inline const std::string earlier_output = "the output of an earlier run\n";

// A path in the test's temporary directory, unique per test so death tests and parallel
// ctest runs never share a file.
inline std::string temp_path(const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string stem = info == nullptr ? "pixdif" : std::string(info->test_suite_name()) + "." + info->name();
    for (auto& ch : stem) {
        if (ch == '/') ch = '_';
    }
    return ::testing::TempDir() + stem + "." + name;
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

// An empty folder in the test's temporary directory, emptied of what an earlier run left.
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
