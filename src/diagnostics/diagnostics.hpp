// The two fatal reporters. Every failure of the tool ends here: one line on standard error,
// then exit status 1. The tool links diagnostics.cpp; the fuzzer links a twin that throws.
// They sit below the reader and the writer and know neither: the reader tells them which input
// is being read through reported_input.
#pragma once

#include <cstdint>

namespace pixdif {

// Where input_error finds the input being read: its path, the page being read and its
// before-error hook, which stay the reader's. The reader defines it and points both at the current input's
// whenever that changes (select_input).
struct ReportedInput {
    const char* const* path;
    void (**before_error)();    // run first when set, and cleared
    const std::uint64_t* page;  // counted from 1; a fault of a page after the first names it
};
extern ReportedInput reported_input;

// Prints the message and a newline, then ends the process with status 1.
[[noreturn]] void fatal_message(const char* message);

// Prints "<input path> : <message>", or "<input path> : page <N>: <message>" for a page after the
// first, and a newline, then ends the process with status 1.
[[noreturn]] void input_error(const char* message);

}  // namespace pixdif
