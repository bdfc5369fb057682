// The tool's whole run, and the two pieces of arithmetic it is made of.
#pragma once

#include <cstdint>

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

// A run given one argument, --help or --version, prints its text on standard output and ends
// with status 0, or with the line "standard output : write error." and status 1 when the text
// could not be written whole; false for any other argument, which gets the usage line.
bool print_option_text(const char* argument);

// Closes both inputs of a run and releases what reading them took: for a process whose refusals
// do not end it (the fuzzer's), before it frees what a refused run left.
void close_pixdif_inputs();

// The entry point's work; gives the exit status of a run that did not end in a reporter.
int run_pixdif(int argc, char** argv);

}  // namespace pixdif
