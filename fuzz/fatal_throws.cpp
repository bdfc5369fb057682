// The two fatal reporters once more, for the fuzzer: a refusal throws instead of ending the
// process, so one process survives many inputs. The harness catches it and closes the input that
// the refusal left open. The input that must still be read first is read first, as the tool's own
// reporter does, so the message thrown is the one the tool would print.
#include <cstdlib>
#include <cstring>

#include "diagnostics/diagnostics.hpp"
#include "fatal_throws.hpp"

namespace pixdif {

namespace {

// A message is one short phrase ending with a full stop; anything else would print a broken line.
void check_message(const char* message) {
    const std::size_t length = std::strlen(message);
    if (length < 2 || message[length - 1] != '.' || std::strchr(message, '\n') != nullptr) std::abort();
}

}  // namespace

void fatal_message(const char* message) {
    check_message(message);
    throw Refusal{message, nullptr, 1};
}

void input_error(const char* message) {
    check_message(message);
    const char* const path = *reported_input.path;
    if (path == nullptr) std::abort();  // every input message names its file
    // Taken before the hook runs, which selects the other input.
    const std::uint64_t page = *reported_input.page;
    if (void (*const before)() = *reported_input.before_error; before != nullptr) {
        *reported_input.before_error = nullptr;
        before();
    }
    throw Refusal{message, path, page};
}

}  // namespace pixdif
