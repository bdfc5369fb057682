// The tool's whole run, and the two pieces of arithmetic it is made of.
#pragma once

#include <cstdint>

#include "raster/raster.hpp"

namespace pixdif {

inline constexpr const char* usage_text = "usage : pixdif input1.tif input2.tif output.tif offset\n";

// Decimal text to integer as C's conversion reads it (white space, one sign, digits up to the
// first non-digit), with the digits taken modulo 2^32 so that no text is ever undefined.
std::int32_t parse_offset(const char* text);

// result = first + offset - second, cut to 16 bits, over height rows of width samples.
void compute_difference(const Raster& first, const Raster& second, std::int32_t offset, std::int32_t width,
                        std::int32_t height, Raster& result);

// The entry point's work; gives the exit status of a run that did not end in a reporter.
int run_pixdif(int argc, char** argv);

}  // namespace pixdif
