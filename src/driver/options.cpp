// The two arguments a run may be given alone instead of the four: what the tool is, and which
// version it is.
#include "driver/driver.hpp"

#include <cstdio>
#include <cstring>

namespace pixdif {

bool print_option_text(const char* argument) {
    if (std::strcmp(argument, "--help") == 0) {
        std::fputs(usage_text, stdout);
        std::fputs(
            "Stores (first + offset - second) modulo 65536 per sample of two TIFF frames.\n"
            "See man pixdif (doc/pixdif.1 in the sources) and README.md in the sources.\n",
            stdout);
        return true;
    }
    if (std::strcmp(argument, "--version") == 0) {
        // The version CMake's project() gives, which the package carries too.
        std::fputs("pixdif " PIXDIF_VERSION "\n", stdout);
        return true;
    }
    return false;
}

}  // namespace pixdif
