// The core in the test process: one record of the reader's that tests read their files through,
// and the tool's way out of a fault, for tests that compare a status and a line with the tool's.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "diagnostics/diagnostics.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/input_state.hpp"
#include "tiff_write/tiff_write.hpp"

// The reader's record for the tests of this process, selected before any test runs: a test reads
// one file at a time, as the tool's reader did before every run made its own records.
inline pixdif::InputState* const test_input = [] {
    auto* input = new pixdif::InputState;
    pixdif::select_input(*input);
    return input;
}();

inline std::string fault_line(const pixdif::Fault& fault) {
    std::string line(pixdif::format_fault_line(fault, nullptr, 0) + 1, '\0');
    pixdif::format_fault_line(fault, line.data(), line.size());
    line.pop_back();
    return line;
}

// What the tool's main does with a fault: its line on standard error, then status 1.
[[noreturn]] inline void exit_with_fault(const pixdif::Fault& fault) {
    std::fputs(fault_line(fault).c_str(), stderr);
    std::exit(1);
}

// The body's result, or the tool's way out where the core raises a fault inside it.
template <typename Body>
decltype(auto) exiting_on_fault(Body&& body) {
    try {
        return body();
    } catch (const pixdif::Fault& fault) {
        exit_with_fault(fault);
    }
}

// The writer on a whole raster, ending the process with the tool's line where it refuses.
inline void write_tiff_or_exit(const char* path, std::int32_t width, std::int32_t height,
                               std::int32_t bits_per_sample, const pixdif::Raster& raster,
                               const char* description) {
    if (const pixdif::Fault fault =
            pixdif::write_tiff_image(path, width, height, bits_per_sample, raster, description)) {
        exit_with_fault(fault);
    }
}
