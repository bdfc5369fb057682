// Runs the built pixdif binary (PIXDIF_BINARY) and captures what a script would see; every output
// file a successful run writes is checked with libtiff on the way.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libtiff_tools.hpp"
#include "memory_limit.hpp"
#include "run_program.hpp"
#include "temp_files.hpp"

namespace tiff_bytes {

inline std::string pixdif_binary() {
    const char* from_environment = std::getenv("PIXDIF_BINARY");
    if (from_environment != nullptr && *from_environment != '\0') return from_environment;
#ifdef PIXDIF_BINARY
    return PIXDIF_BINARY;
#else
    return "pixdif";
#endif
}

// The output of a run of one pair: the third of the four arguments after the options and a "--";
// null for other runs (a batch, --help, --version), and for --keep-metadata, whose kept tags libtiff
// may warn about as stored (GeoTIFF tags it does not know, an ASCII value without its NUL): those
// tests ask libtiff themselves.
inline const std::string* pair_output(const std::vector<std::string>& arguments) {
    std::size_t k = 0;
    for (; k < arguments.size() && arguments[k].rfind("--", 0) == 0; ++k) {
        if (arguments[k] == "--") {
            ++k;
            break;
        }
        for (const char* other : {"--target-directory", "--help", "--version", "--keep-metadata"}) {
            if (arguments[k].rfind(other, 0) == 0) return nullptr;
        }
    }
    return arguments.size() - k == 4 ? &arguments[k + 2] : nullptr;
}

inline ToolRun run_pixdif(const std::vector<std::string>& arguments, const std::string& capture_stem,
                          int timeout_seconds = 0) {
    ToolRun run = run_program(pixdif_binary(), arguments, capture_stem, timeout_seconds);
    const std::string* output = pair_output(arguments);
    if (run.exit_status == 0 && output != nullptr) expect_libtiff_reads(*output, capture_stem);
    return run;
}

// The tool under an address-space limit of bytes, with its own peak memory.
template <std::uint64_t bytes>
ToolRun run_limited(const std::vector<std::string>& arguments) {
    const std::string stem = temp_path("limited");
    return finish_program(
        start_program(pixdif_binary(), arguments, stem, limit_address_space_in_child<bytes>), stem);
}

// A refusal as a script sees it: status 1, nothing on standard output, exactly line on standard error.
inline void expect_one_line(const ToolRun& run, const std::string& line) {
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, line);
}

// A broken input beside a sound one of the same size, as the first input and as the second: each
// run prints the line that names it and leaves the output that was there as it was.
inline void expect_refused_either_way(const std::string& broken, const std::string& sound,
                                      const std::string& message) {
    const std::string out = temp_file("out.tif", bytes_of(earlier_output));
    for (const bool broken_is_first : {true, false}) {
        SCOPED_TRACE(broken_is_first ? "as the first input" : "as the second input");
        const ToolRun run = broken_is_first ? run_pixdif({broken, sound, out, "7"}, temp_path("run"))
                                            : run_pixdif({sound, broken, out, "7"}, temp_path("run"));
        expect_one_line(run, broken + " : " + message + "\n");
        EXPECT_EQ(read_text(out), earlier_output);
    }
}

inline void expect_silent_success(const ToolRun& run) {
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

}  // namespace tiff_bytes
