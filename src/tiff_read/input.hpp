// The functions of the input being read (input.cpp): opening and closing it, its position, the
// number readers for either byte order and the tag lookups. The records they work on and the
// inline byte seams are in tiff_read/strip_decoder.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixdif {

struct InputState;
struct InputStream;

// The input that every reading function works on: the caller's record of each of its inputs in
// turn, through select_input; none until the first. Each thread has its own: a batch reads its
// frames side by side.
extern constinit thread_local InputState* input_state;

// Makes input the one read from here on, and the one input_error names.
void select_input(InputState& input);

// Opens path into input_state->stream; false when it cannot be opened.
bool open_input(const char* path);
void close_input();

// Reads the whole open file into memory, from which it is read from then on: for an input that
// the run is about to overwrite. False when its size is not known or the memory cannot be had.
bool hold_whole_input();

// Whether path names the open file itself, through any links.
bool same_file_as_input(const char* path);

// Refills the buffer and hands out its first byte, or -1 at the end of the file.
int refill_and_read_byte(InputStream& stream);

// Positions from the start of the file; the whole unsigned 64-bit range is reachable, and
// reads past the end follow the end-of-file rule. The form without a stream is input_state's.
void seek_input(InputStream& stream, std::uint64_t position);
void seek_input(std::uint64_t position);
std::uint64_t input_position();

// The bytes the file holds from position to its end; input_size_unknown where its size is not
// known (a device).
inline constexpr std::uint64_t input_size_unknown = UINT64_MAX;
std::uint64_t input_bytes_after(std::uint64_t position);

// Reads up to count bytes into destination; gives how many the file had.
std::size_t read_block(unsigned char* destination, std::size_t count);

// Makes at least count bytes available from stream.next on, when the file holds them and
// the buffer can; false otherwise. Lets whole rows be taken straight from the buffer.
bool ensure_buffered(InputStream& stream, std::size_t count);
bool ensure_buffered(std::size_t count);

// Whether the last byte read was past the end of the file: every byte from there on is -1.
bool input_exhausted();

// Where an array of SHORT, LONG or LONG8 values lies, so that it can be read a part at a time.
struct TagArray {
    std::uint64_t position = 0;    // of the first value
    std::uint32_t value_size = 4;  // 2 for SHORT, 4 for LONG, 8 for LONG8
};

// Numbers in either byte order, from input_state->stream. A byte read past the end of the file
// is -1, which sets every bit it is folded into.
std::uint16_t read_u16_le();
std::uint32_t read_u32_le();
std::uint16_t read_u16_be();
std::uint32_t read_u32_be();
std::uint64_t read_u64_le();
std::uint64_t read_u64_be();
// A count, value field or position in the size of the input's form (input_state->form).
std::uint64_t read_field();

// The field type of the first entry with the tag, 0 when there is none; on a match the stream
// stands at the entry's count field.
std::uint16_t find_tag(std::uint64_t directory, std::uint16_t tag);
// Whether the tag is a SHORT or LONG (in BigTIFF also LONG8) of count 1, and then its value.
bool find_tag_value(std::uint64_t directory, std::uint16_t tag, std::uint64_t& value);
// A SHORT or LONG (in BigTIFF also LONG8) of count 1, else fallback.
std::uint64_t get_tag_value(std::uint64_t directory, std::uint16_t tag, std::uint64_t fallback);
// A SHORT of count 1, else fallback.
std::uint16_t get_tag_short(std::uint64_t directory, std::uint16_t tag, std::uint16_t fallback);

inline constexpr int tag_array_done = 0;
inline constexpr int tag_array_missing = 1;  // no entry, or a type other than SHORT, LONG, LONG8
inline constexpr int tag_array_bad_count = 2;
// Fills values[0..count) from a SHORT or LONG (in BigTIFF also LONG8) array of exactly count
// values; the array is untouched unless the result is tag_array_done.
int get_tag_array(std::uint64_t directory, std::uint16_t tag, std::uint32_t count, std::uint64_t* values);

// get_tag_array's status without reading a value; on tag_array_done, array tells where they are.
int find_tag_array(std::uint64_t directory, std::uint16_t tag, std::uint32_t count, TagArray& array);
// Values [first, first + count) of the array into values, widened to 64 bits.
void read_tag_array(const TagArray& array, std::uint32_t first, std::uint32_t count, std::uint64_t* values);

// Makes the next open_input of the current input read the size bytes at data in place of the
// file it names, as a file held whole: for a caller whose files are already in memory (the
// fuzzer). The bytes stay the caller's and must outlast the read.
void use_input_memory(const unsigned char* data, std::size_t size);

}  // namespace pixdif
