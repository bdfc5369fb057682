// The tool's runs, one pair of files or a batch of first inputs against one second input, and the
// two pieces of arithmetic they are made of. Every run returns its fault to the caller; none
// prints or ends the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "diagnostics/diagnostics.hpp"
#include "tiff_write/tiff_write.hpp"

namespace pixdif {

inline constexpr const char* usage_text = "usage : pixdif input1.tif input2.tif output.tif offset\n";

// Decimal text to integer as C's conversion reads it (white space, one sign, digits up to the
// first non-digit), with the digits taken modulo 2^32 so that no text is ever undefined.
std::int32_t parse_offset(const char* text);

// The same text read as --clamp takes it: its value exactly, whatever its number of digits, held
// within clamped_offset_limit of 0. A sum of two 16-bit samples and an offset that far out is
// past both ends of every depth already, so every result is that of the exact value.
inline constexpr std::int32_t clamped_offset_limit = std::int32_t{1} << 17;
std::int32_t parse_clamped_offset(const char* text);

// A row of samples as the reader gives it: a byte each for 8 bits or fewer, 16 bits above.
struct RowView {
    const void* samples = nullptr;
    std::uint32_t bytes_per_sample = 2;
};

// result = first + offset - second over width samples, in the second row's sample size: cut to
// 16 bits, or to 8 where the second row holds bytes (the output keeps no more of them).
void difference_row(const RowView& first, const RowView& second, std::int32_t offset, std::uint32_t width,
                    void* result);
// The same sum limited to 0 and 2^bits_per_sample - 1 (--clamp), with the whole of each first
// sample; the offset within clamped_offset_limit of 0.
void clamped_difference_row(const RowView& first, const RowView& second, std::int32_t offset,
                            std::uint32_t bits_per_sample, std::uint32_t width, void* result);

// How many threads decode, the row loop's own among them: 1 reads each input a row at a time on one
// thread; more decode strips and rows of tiles ahead (read_ahead.hpp). The result and the fault are
// the same whatever the count. A count the command did not give is the default's, which leaves
// small pages to one thread.
struct ThreadCount {
    unsigned count = 1;
    bool chosen = true;  // given by the command; false for the default
};

// What the options change in a run: the arithmetic, and the tags each result page keeps of its
// first-input page.
struct RunOptions {
    bool clamp = false;                                   // --clamp
    bool keep_metadata = false;                           // --keep-metadata
    TiffCompression compression = TiffCompression::none;  // --compression: of every output's strips
    ThreadCount threads;                                  // --threads, or the default's count
    // The most threads that encode a compressed output's strips, its writer's own among them: a
    // batch's share for each of its frames side by side; 0 for as many as the processors allow.
    unsigned encode_threads = 0;
};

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
    RunOptions options;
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

// The records a run reads and writes through: one for each input and one for the output. A run
// makes its own; a caller that makes many runs (a binding, the fuzzer) may hold one set for all
// of them, which spares making and releasing a few megabytes of buffers for every run. They are
// released whole, whatever the runs left in them.
struct InputState;
struct OutputState;
struct RunRecords {
    InputState* first = nullptr;
    InputState* second = nullptr;
    OutputState* output = nullptr;
};
// False, with whatever was made still to release, when the memory cannot be had.
[[nodiscard]] bool make_run_records(RunRecords& records);
void release_run_records(RunRecords& records);

// One pair: first minus second with the offset text, into output. Both inputs are closed and
// what the run took is released, whatever the outcome; a refused run leaves the output as it was.
[[nodiscard]] Fault run_pair(const char* first, const char* second, const char* output, const char* offset,
                             const RunOptions& options = RunOptions{});
[[nodiscard]] Fault run_pair(const RunRecords& records, const char* first, const char* second,
                             const char* output, const char* offset,
                             const RunOptions& options = RunOptions{});

// The command's count of threads, or the default: the processors the process may run on.
ThreadCount threads_of(const Command& command);

// A batch: each first input minus the one second input, into the target directory under the
// first input's file name. A fault that stops the whole batch before anything is written (in the
// second input, the directory or the names) is returned; a fault of one first input or its
// output goes to report, exactly as run_pair would give it, and the batch goes on.
struct FaultReport {
    void (*report)(const Fault& fault, void* context) = nullptr;
    void* context = nullptr;
};
[[nodiscard]] Fault run_batch(const RunRecords& records, const Command& command,
                              const FaultReport& frame_faults, bool& any_frame_failed);

// The whole command, help and version aside: every fault to report, the exit status back.
// The output path a fault names lives until the report returns (a batch makes the next one).
int run_command(const Command& command, const FaultReport& faults);
int run_command(const RunRecords& records, const Command& command, const FaultReport& faults);

}  // namespace pixdif
