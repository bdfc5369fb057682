// What the machine offers a test: programs on PATH, and whether this is a CI run. CI installs
// everything the tests need, so there a test that cannot run has failed; elsewhere it is skipped.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace tiff_bytes {

inline bool is_executable_file(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The full path of an executable file on PATH, or an empty text.
inline std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path == nullptr ? "/usr/bin:/bin" : path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (is_executable_file(candidate)) return candidate;
    }
    return "";
}

inline bool running_in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// Fails the running test under CI, marks it skipped elsewhere; either way the caller goes on, so
// a helper can call this and give up on its own part.
inline void skip_or_fail(const std::string& why) {
    if (running_in_ci()) FAIL() << why;
    GTEST_SKIP() << why;
}

// In a test body: skip it, or fail it under CI, unless condition holds.
#define SKIP_UNLESS(condition, why)          \
    do {                                     \
        if (!(condition)) {                  \
            ::tiff_bytes::skip_or_fail(why); \
            return;                          \
        }                                    \
    } while (false)

}  // namespace tiff_bytes
