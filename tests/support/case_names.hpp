// Parameterised cases known by their name field: in the test names, and in gtest's messages.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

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

}  // namespace tiff_bytes
