// Faults: what went wrong, as a value that goes up to the caller. The core never ends the
// process; only the tool's main turns a fault into its one line on standard error and the exit
// status. The raising functions sit below the reader and the writer and know neither: the
// reader tells them which input is being read through reported_input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixdif {

// No message: no fault.
struct Fault {
    const char* message = nullptr;  // a literal where it is raised: "bad fill order."
    const char* path = nullptr;     // the file it names, or none ("image size mismatch.")
    std::uint64_t page = 1;         // counted from 1; a fault of a page after the first names it
    explicit operator bool() const { return message != nullptr; }
};

// Where input_error finds the input being read: its path, the page being read and its
// before-error hook, which stay the reader's. The reader points them at the current input's
// whenever that changes (select_input). Each thread has its own: one that decodes ahead names no
// input and runs no hook, so that its faults go up as their messages alone, for the row loop to
// raise again, with its input's path and page, when it reaches them.
struct ReportedInput {
    const char* const* path;
    void (**before_error)(void* context);  // run first when set, and cleared
    void* const* before_error_context;
    const std::uint64_t* page;  // counted from 1
};
extern thread_local ReportedInput reported_input;
// The record of a thread that names no input: no path, no hook, the first page.
ReportedInput unnamed_input();

// Deep in the reader and the writer a fault unwinds to the function of the core that the caller
// called, which returns it; nothing below that function sees it go by. Both raise a Fault.
// fatal_message names no file; input_error names the input being read and its page, after the
// input that must still be read first (its before-error hook) had its chance to fault first.
[[noreturn]] void fatal_message(const char* message);
[[noreturn]] void input_error(const char* message);
// The fault of a file the caller names itself (the output).
[[noreturn]] void raise_fault(const Fault& fault);

// The fault's one line, with its newline: "<path> : <message>", "<path> : page <N>: <message>"
// for a page after the first, or the bare message for a fault that names no file. Cut to fit
// size, which may be 0; gives the length of the whole line.
std::size_t format_fault_line(const Fault& fault, char* line, std::size_t size);

}  // namespace pixdif
