// The fatal reporters of the tool itself: print one line and leave through the normal exit,
// which flushes and closes whatever stream is still open.
#include "driver/diagnostics.hpp"

#include <cstdio>
#include <cstdlib>

#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

void fatal_message(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::exit(1);
}

void input_error(const char* message) {
    const char* const path = input_state->path;
    // Where another input must still be read first, its own fault, if it has one, wins and ends
    // the run there; otherwise this one is reported after it.
    if (void (*const before)() = input_state->before_error; before != nullptr) {
        input_state->before_error = nullptr;
        before();
    }
    // One call, so the line reaches standard error whole.
    std::fprintf(stderr, "%s : %s\n", path, message);
    std::exit(1);
}

}  // namespace pixdif
