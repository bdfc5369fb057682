// Test fixtures as bytes: the builder of tiff_builder.hpp, and temporary files for the tests.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tiff_builder.hpp"

namespace tiff_bytes {

// Names the cases of a parameterised test after their name field.
struct CaseName {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& test) const {
        return std::string(test.param.name);
    }
};

// And gtest's messages print a case as its name, not as the bytes of the struct. Found by
// argument-dependent lookup once a test file's namespace says `using tiff_bytes::PrintTo;`.
template <typename Case>
requires requires(const Case& test, std::ostream& out) {
    out << test.name;
}
void PrintTo(const Case& test, std::ostream* out) {
    *out << test.name;
}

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

}  // namespace tiff_bytes
