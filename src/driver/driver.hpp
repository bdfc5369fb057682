// The tool's runs, one pair of files or a batch of first inputs against one second input, and the
// two pieces of arithmetic they are made of. Every run returns its fault to the caller; none
// prints or ends the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "diagnostics/diagnostics.hpp"

namespace pixdif {

inline constexpr const char* usage_text = "usage : pixdif input1.tif input2.tif output.tif offset\n";

// Decimal text to integer as C's conversion reads it (white space, one sign, digits up to the
// first non-digit), with the digits taken modulo 2^32 so that no text is ever undefined.
std::int32_t parse_offset(const char* text);

// A row of samples as the reader gives it: a byte each for 8 bits or fewer, 16 bits above.
struct RowView {
    const void* samples = nullptr;
    std::uint32_t bytes_per_sample = 2;
};

// result = first + offset - second over width samples, in the second row's sample size: cut to
// 16 bits, or to 8 where the second row holds bytes (the output keeps no more of them).
void difference_row(const RowView& first, const RowView& second, std::int32_t offset, std::uint32_t width,
                    void* result);

// What a command line asks for (options.cpp reads it).
enum class CommandKind { pair, batch, help, version };
struct Command {
    CommandKind kind = CommandKind::pair;
    const char* first = nullptr;  // the pair's
    const char* second = nullptr;
    const char* output = nullptr;
    const char* offset = nullptr;
    const char* target_directory = nullptr;  // the batch's: its outputs go there
    const char* const* firsts = nullptr;     // the batch's first inputs
    std::size_t first_count = 0;
    // Threads that decode (--threads), the row loop's own among them; 0 for the default.
    unsigned threads = 0;
    char option_name[4096] = {};  // the option a fault of the command line names
};

// Reads the options and the arguments after the program's name. A fault names the option, or is
// the usage line's (usage_fault).
[[nodiscard]] Fault parse_command_line(int argc, const char* const* argv, Command& command);
// The usage line's fault: printed as usage_text, which carries its own newline.
inline constexpr const char* usage_message = "usage : pixdif input1.tif input2.tif output.tif offset";
// The text --help prints.
extern const char* const help_text;
// The text --version prints.
extern const char* const version_text;

// One pair: first minus second with the offset text, into output. Both inputs are closed and
// what the run took is released, whatever the outcome; a refused run leaves the output as it was.
// How many threads decode, the row loop's own among them: 1 reads each input a row at a time on one
// thread; more decode strips and rows of tiles ahead (read_ahead.hpp). The result and the fault are
// the same whatever the count. A count the command did not give is the default's, which leaves
// small pages to one thread.
struct ThreadCount {
    unsigned count = 1;
    bool chosen = true;  // given by the command; false for the default
};
// The command's count, or the default: the processors the process may run on.
ThreadCount threads_of(const Command& command);

[[nodiscard]] Fault run_pair(const char* first, const char* second, const char* output, const char* offset,
                             ThreadCount threads = ThreadCount{});

// A batch: each first input minus the one second input, into the target directory under the
// first input's file name. A fault that stops the whole batch before anything is written (in the
// second input, the directory or the names) is returned; a fault of one first input or its
// output goes to report, exactly as run_pair would give it, and the batch goes on.
struct FaultReport {
    void (*report)(const Fault& fault, void* context) = nullptr;
    void* context = nullptr;
};
[[nodiscard]] Fault run_batch(const Command& command, const FaultReport& frame_faults,
                              bool& any_frame_failed);

// The whole command, help and version aside: every fault to report, the exit status back.
int run_command(const Command& command, const FaultReport& faults);

}  // namespace pixdif
