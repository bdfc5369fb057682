// Reading the first image of a TIFF file into a Raster, or a row at a time.
#pragma once

#include <cstdint>

#include "raster/raster.hpp"

namespace pixdif {

// Reading an image a row at a time, from the input input_state points at. Every problem ends
// the process through input_error, naming the input's path.
//
// Opens path, reads the header, checks the first IFD and reads the description when asked.
// Every out-parameter may be null and is then not written.
void open_tiff_image(const char* path, std::int32_t* width, std::int32_t* height,
                     std::int32_t* bits_per_sample, char** description);
// Takes the memory of one row and finds the strips, for the rows that follow.
void begin_tiff_rows();
// Decodes the next row and gives its width samples: bytes for 8 bits or fewer, 16-bit samples
// above, valid until the next call.
const void* read_tiff_row();
// Closes the file and releases what the rows took.
void close_tiff_image();

// Loads the first IFD's image whole. Every out-parameter may be null and is then not written;
// with no raster asked for, no strip is looked at.
void read_tiff_image(const char* path, std::int32_t* width, std::int32_t* height,
                     std::int32_t* bits_per_sample, Raster* raster, char** description);

}  // namespace pixdif
