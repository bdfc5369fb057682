// Reading the first image of a TIFF file into a Raster, and the number readers and tag
// lookups it is built on.
#pragma once

#include <cstdint>

#include "raster/raster.hpp"
#include "tiff_read/strip_decoder.hpp"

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

// Numbers in either byte order, from input_state->stream. A byte read past the end of the file
// is -1, which sets every bit it is folded into.
std::uint16_t read_u16_le();
std::uint32_t read_u32_le();
std::uint16_t read_u16_be();
std::uint32_t read_u32_be();

inline constexpr std::uint16_t field_type_ascii = 2;
inline constexpr std::uint16_t field_type_short = 3;
inline constexpr std::uint16_t field_type_long = 4;

// The field type of the first entry with the tag, 0 when there is none; on a match the stream
// stands at the entry's count field.
std::uint16_t find_tag(std::uint32_t directory, std::uint16_t tag);
// A SHORT or LONG of count 1, else fallback.
std::uint32_t get_tag_value(std::uint32_t directory, std::uint16_t tag, std::uint32_t fallback);
// A SHORT of count 1, else fallback.
std::uint16_t get_tag_short(std::uint32_t directory, std::uint16_t tag, std::uint16_t fallback);

inline constexpr int tag_array_done = 0;
inline constexpr int tag_array_missing = 1;  // no entry, or a type other than SHORT and LONG
inline constexpr int tag_array_bad_count = 2;
// Fills values[0..count) from a SHORT or LONG array of exactly count values; the array is
// untouched unless the result is tag_array_done.
int get_tag_array(std::uint32_t directory, std::uint16_t tag, std::uint32_t count, std::uint32_t* values);

// get_tag_array's status without reading a value; on tag_array_done, array tells where they are.
int find_tag_array(std::uint32_t directory, std::uint16_t tag, std::uint32_t count, TagArray& array);
// Values [first, first + count) of the array into values, SHORTs widened to 32 bits.
void read_tag_array(const TagArray& array, std::uint32_t first, std::uint32_t count, std::uint32_t* values);

}  // namespace pixdif
