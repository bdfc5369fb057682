// The two fatal reporters once more, for the fuzzer: a refusal throws instead of ending the
// process, so one process survives many inputs. The harness catches it and closes the input that
// the refusal left open.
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
    throw Refusal{message};
}

void input_error(const char* message) {
    check_message(message);
    if (*reported_input.path == nullptr) std::abort();  // every input message names its file
    throw Refusal{message};
}

}  // namespace pixdif
