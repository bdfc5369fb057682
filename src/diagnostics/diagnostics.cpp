// Raising faults and the text of their lines.
#include "diagnostics/diagnostics.hpp"

#include <cstdio>

namespace pixdif {

namespace {

const char* const no_path = nullptr;
void (*no_hook)(void*) = nullptr;
void* const no_context = nullptr;
const std::uint64_t first_page = 1;

}  // namespace

thread_local ReportedInput reported_input{&no_path, &no_hook, &no_context, &first_page};

ReportedInput unnamed_input() {
    return ReportedInput{&no_path, &no_hook, &no_context, &first_page};
}

void raise_fault(const Fault& fault) {
    throw fault;
}

void fatal_message(const char* message) {
    raise_fault(Fault{message, nullptr, 1});
}

void input_error(const char* message) {
    // Taken before the hook runs, which selects the other input.
    const char* const path = *reported_input.path;
    const std::uint64_t page = *reported_input.page;
    // Where another input must still be read first, its own fault, if it has one, wins and
    // goes up instead; otherwise this one does, after it.
    if (void (*const before)(void*) = *reported_input.before_error; before != nullptr) {
        *reported_input.before_error = nullptr;
        before(*reported_input.before_error_context);
    }
    raise_fault(Fault{message, path, page});
}

std::size_t format_fault_line(const Fault& fault, char* line, std::size_t size) {
    int length = 0;
    if (fault.path == nullptr) {
        length = std::snprintf(line, size, "%s\n", fault.message);
    } else if (fault.page > 1) {
        length = std::snprintf(line, size, "%s : page %llu: %s\n", fault.path,
                               static_cast<unsigned long long>(fault.page), fault.message);
    } else {
        length = std::snprintf(line, size, "%s : %s\n", fault.path, fault.message);
    }
    return length < 0 ? 0 : static_cast<std::size_t>(length);
}

}  // namespace pixdif
