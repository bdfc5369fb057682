// The two arguments a run may be given alone instead of the four: what the tool is, and which
// version it is.
#include "driver/driver.hpp"

#include <cstdio>
#include <cstring>

#include "diagnostics/diagnostics.hpp"

namespace pixdif {
namespace {

// The text is all that such a run makes, so a write that failed (a full disk, a closed descriptor)
// fails the run as a lost output does. The stream is closed here rather than at exit, whose flush
// would lose the error: closing flushes what is buffered and reports a write the kernel refused.
void finish_standard_output() {
    const bool written = std::ferror(stdout) == 0;
    if (std::fclose(stdout) != 0 || !written) fatal_message("standard output : write error.");
}

}  // namespace

bool print_option_text(const char* argument) {
    if (std::strcmp(argument, "--help") == 0) {
        std::fputs(usage_text, stdout);
        std::fputs(
            "Stores (first + offset - second) modulo 65536 per sample of two TIFF frames.\n"
            "See man pixdif (doc/pixdif.1 in the sources) and README.md in the sources.\n",
            stdout);
        finish_standard_output();
        return true;
    }
    if (std::strcmp(argument, "--version") == 0) {
        // The version CMake's project() gives, which the package carries too.
        std::fputs("pixdif " PIXDIF_VERSION "\n", stdout);
        finish_standard_output();
        return true;
    }
    return false;
}

}  // namespace pixdif
