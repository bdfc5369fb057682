// The two fatal reporters. Every failure of the tool ends here: one line on standard error,
// then exit status 1. The tool links diagnostics.cpp; the fuzzer links a twin that throws.
#pragma once

namespace pixdif {

// Prints the message and a newline, then ends the process with status 1.
[[noreturn]] void fatal_message(const char* message);

// Prints "<input path> : <message>" and a newline, then ends the process with status 1.
[[noreturn]] void input_error(const char* message);

}  // namespace pixdif
