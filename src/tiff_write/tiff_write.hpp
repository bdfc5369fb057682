// Writing a Raster as a big-endian, uncompressed TIFF with a single IFD.
#pragma once

#include <cstdint>

#include "raster/raster.hpp"

namespace pixdif {

// Writes the file and puts it in place, or prints "<path> : <message>" and ends the process with
// status 1. A regular output (or none yet) is replaced whole or not at all, and a failed run leaves
// nothing of its own behind. description may be null.
void write_tiff_image(const char* path, std::int32_t width, std::int32_t height, std::int32_t bits_per_sample,
                      const Raster& raster, const char* description);

// The steps write_tiff_image takes, for a caller that has its rows one at a time: open, then
// height rows in order, then finish. A step that fails gives false and remembers its message; the
// later steps are not called then, and fail_tiff_output reports it. abandon_tiff_output removes
// what a failed or unfinished output left, without printing.
bool open_tiff_output(const char* path, std::int32_t width, std::int32_t height, std::int32_t bits_per_sample,
                      const char* description);
// True after open_tiff_output when the output is to be written in place (a device, a FIFO, a
// folder that refuses a new file), where nothing can be taken back: nothing is opened until
// open_tiff_output_in_place, which the caller calls once nothing else can fail first.
bool tiff_output_in_place();
bool open_tiff_output_in_place();
// One row of width samples; the byte form holds samples of 8 bits or fewer.
bool write_tiff_row(const std::uint16_t* row);
bool write_tiff_byte_row(const std::uint8_t* row);
bool finish_tiff_output();
void abandon_tiff_output();
// Abandons the output, prints "<path> : <message>" of the first failure and ends with status 1.
[[noreturn]] void fail_tiff_output();

}  // namespace pixdif
