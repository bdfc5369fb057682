// The fatal reporters of the tool itself: print one line and leave through the normal exit,
// which flushes and closes whatever stream is still open.
#include "diagnostics/diagnostics.hpp"

#include <cstdio>
#include <cstdlib>

namespace pixdif {

void fatal_message(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::exit(1);
}

void input_error(const char* message) {
    const char* const path = *reported_input.path;
    const std::uint64_t page = *reported_input.page;
    // Where another input must still be read first, its own fault, if it has one, wins and ends
    // the run there; otherwise this one is reported after it.
    if (void (*const before)() = *reported_input.before_error; before != nullptr) {
        *reported_input.before_error = nullptr;
        before();
    }
    // One call, so the line reaches standard error whole.
    if (page > 1) {
        std::fprintf(stderr, "%s : page %llu: %s\n", path, static_cast<unsigned long long>(page), message);
    } else {
        std::fprintf(stderr, "%s : %s\n", path, message);
    }
    std::exit(1);
}

}  // namespace pixdif
