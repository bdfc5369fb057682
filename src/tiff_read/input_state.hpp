// The records a caller holds for each input it reads: the buffered stream, the decoders' states,
// the layout of the page being read and its tile grid, and the input's record that holds them all.
// The caller makes one per input and releases it after close_tiff_image; nothing of the reader
// lives outside them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tiff_format/tiff_format.hpp"
#include "tiff_read/input.hpp"

// The libraries' decoding records, declared here so that only the decoders' files see their headers.
struct z_stream_s;
struct ZSTD_DCtx_s;
struct libdeflate_decompressor;

namespace pixdif {

inline constexpr std::size_t input_buffer_size = std::size_t{1} << 20;
inline constexpr std::size_t first_read_step = std::size_t{64} << 10;

// The input file behind a buffer of the tool's own. Bytes are still taken one at a time, but
// a byte is a pointer test, and a seek inside the buffer only moves a pointer.
struct InputStream {
    int descriptor = -1;                   // -1 while no file is open
    const unsigned char* data = nullptr;   // start of the bytes held: the buffer, or a copy of the file
    const unsigned char* next = nullptr;   // next byte to hand out
    const unsigned char* end = nullptr;    // one past the last byte held
    std::uint64_t end_position = 0;        // file position of the byte at end
    bool at_end = false;                   // the file ended at end_position; cleared by a seek
    bool whole_file = false;               // data holds the whole file, read before it was opened
    unsigned char* whole_copy = nullptr;   // that copy, when the reader made it; freed on close
    bool after_seek = false;               // the next read is the first at a new place
    std::uint64_t file_size = UINT64_MAX;  // known for regular files
    std::uint64_t bytes_read = 0;          // by the reads since the file was opened
    // Bytes that the next open_input reads in place of the named file (use_input_memory); null
    // when it opens the file.
    const unsigned char* memory_source = nullptr;
    std::size_t memory_source_size = 0;
    // input_buffer_size bytes, the input's own (InputState::buffer); none for a stream over bytes
    // already in memory, such as a thread's view of the strips it read.
    unsigned char* buffer = nullptr;
};

// The LZW decoder's record: the code reader, the string table and the string whose last bytes
// are not yet handed out.
inline constexpr std::size_t lzw_table_size = 4160;
// Room for the long strings of one table generation; a generation that needs more links the rest
// of its long strings to their prefixes (at most 7.4 MB of strings, far more than images give).
inline constexpr std::size_t lzw_arena_size = std::size_t{1} << 20;
// The tables are zeroed by the input's first LZW strip rather than when the record is made, so
// that a run whose inputs are not LZW never touches their pages.
struct LzwState {
    std::int32_t bit_count = 0;  // unread bits held in the low end of bit_buffer
    std::int32_t code_width = 9;
    std::uint32_t bit_buffer = 0;  // unsigned, so that no shift is signed
    std::int32_t code_mask = 0x1ff;
    std::int32_t next_code = 258;
    std::int32_t stack_depth = 0;    // bytes of the current string not yet handed out
    std::int32_t string_length = 0;  // of the current string, in stack from its start
    // The current string in order, with room for the 8-byte moves that write it: the next byte
    // to hand out is stack[string_length - stack_depth].
    std::array<std::uint8_t, lzw_table_size> stack;
    // For strings longer than seven bytes that the arena had no room for: the last byte and the
    // code of the rest.
    std::array<std::uint8_t, lzw_table_size> suffix;
    std::array<std::uint16_t, lzw_table_size> prefix;
    std::int32_t previous_code = 0;
    // Each code's head: its string's first seven bytes (fewer, then zeros, for a shorter one) in
    // memory order, so that one store writes most strings, and in the eighth byte a tag: the
    // length of a string of up to 7 bytes, 8 for a longer one and for Clear and the end code.
    std::array<std::uint64_t, lzw_table_size> head;
    // The length of each string longer than 7 bytes, and of Clear and the end code; entries of
    // short strings that the bulk path defines leave theirs unset, their tag says it.
    std::array<std::uint32_t, lzw_table_size> length;
    // Where a string longer than its head lies whole in arena, for copies in 16 and 8-byte moves;
    // UINT32_MAX for one linked through prefix and suffix instead. The arena is appended to from
    // a Clear to the next, and its strings share bytes where one extends another.
    std::array<std::uint32_t, lzw_table_size> offset;
    std::uint32_t arena_end = 0;
    bool literals_set = false;  // the entries of the literals, Clear and the end code are in place
    // Left uninitialised, like the input buffer, so that its pages are touched only as long
    // strings need them; 8 bytes over for the moves that reach past a string's end.
    std::array<std::uint8_t, lzw_arena_size + 8> arena;
};

struct PackBitsState {
    std::int32_t run = 0;  // >0: literal bytes still to take; <0: copies of repeat_byte still due
    std::int32_t repeat_byte = 0;
};

// What the two library-backed decoders share (stream_strip.hpp): whether the strip's stream has
// ended, and for a strip decoded whole, the decoded strip that the rows are taken from.
struct LibraryStreamState {
    bool ended = false;
    unsigned char* whole = nullptr;  // whole_strip_limit bytes, once a strip was decoded whole
    std::size_t whole_size = 0;      // decoded bytes of the current strip held whole; 0: streaming
    std::size_t whole_next = 0;      // the next of them to hand out
};

// The Deflate decoder's record: zlib's inflater, made at the first Deflate strip and kept for the
// strips after it, and libdeflate's decompressor for the strips decoded whole.
struct DeflateState {
    z_stream_s* inflater = nullptr;
    libdeflate_decompressor* whole_decoder = nullptr;
};

// The Zstandard decoder's record, the same way.
struct ZstdState {
    ZSTD_DCtx_s* context = nullptr;
};

// Where a strip or a tile lies and what it decodes to, as its decoder begins it.
struct StripPlace {
    std::uint64_t file_offset = 0;
    std::uint64_t byte_count = 0;
    // The decoded bytes of its rows, for a decoder that decodes a small one whole; 0 where not known.
    std::uint64_t decoded_bytes = 0;
    // The decoded bytes of the rows a short last strip lacks to make RowsPerStrip: some writers
    // pad its Deflate or Zstandard stream with them, and those rows are decoded and dropped. 0 for
    // every other strip and for tiles, whose streams hold exactly their rows.
    std::uint64_t padding = 0;
};

// What a strip decoder works on: the stream its stored bytes come from, what is left of its budget
// and the decoders' own records. The row loop of an input has one, over the input's stream; a
// thread that decodes ahead has one of its own, over the stored bytes it read, so that no two
// strips in flight ever share a decoder's state.
struct StripState {
    InputStream* stream = nullptr;
    std::uint64_t bytes_left = 0;  // stored bytes of the current strip not yet taken
    std::uint64_t padding = 0;     // the current strip's, as its StripPlace gave it
    bool ahead = false;            // a thread's that decodes ahead of the row loop
    // The next byte handed out of decoded rows held in memory, for rows unpacked out of a row of
    // tiles rather than out of a decoder.
    const unsigned char* held_next = nullptr;
    LzwState lzw;
    PackBitsState packbits;
    LibraryStreamState library;
    DeflateState deflate;
    ZstdState zstd;
};

struct StorageForm;
struct InputState;
struct DecodeThreads;
struct ReadAhead;

// The kept tags of the page opened last (tiff_read/kept_tags.hpp): their entries, and one block of
// all their values, kept from page to page and released with the input.
inline constexpr std::size_t kept_tag_kinds = 16;
struct KeptTags {
    std::array<TagBytes, kept_tag_kinds> tags;
    std::size_t count = 0;
    unsigned char* values = nullptr;
    std::uint64_t capacity = 0;
};

// The grid of a tiled image and the row of tiles in decoding: each tile's rows side by side in
// rows of the buffer, as long as the tiles across are wide, so that an image row is read out of
// the buffer as if it were a strip's.
struct TileGrid {
    std::uint32_t tile_width = 0;  // 0 for an image in strips
    std::uint32_t tile_length = 0;
    std::uint32_t tiles_across = 0;
    std::size_t tile_row_bytes = 0;    // stored bytes of one row of a tile
    std::size_t buffer_row_bytes = 0;  // tiles_across * tile_row_bytes
    unsigned char* buffer = nullptr;   // tile_length rows of buffer_row_bytes
};

// Everything the row loop needs, fixed before the first strip is begun, and where it stands.
struct ImageLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bits_per_sample = 0;
    std::uint32_t rows_per_strip = 0;
    bool little_endian = false;
    std::uint16_t fill_order = 1;
    std::uint16_t predictor_mask = 0;
    std::uint32_t strip_count = 0;
    TagArray offset_array;
    TagArray byte_count_array;
    // The part of both tables that the strips in decoding come from, a part at a time.
    std::uint64_t* strip_offsets = nullptr;
    std::uint64_t* strip_byte_counts = nullptr;
    std::uint32_t table_first = UINT32_MAX;  // the first strip of the part held; none yet
    std::uint64_t directory = 0;             // position of the IFD being read
    const StorageForm* form = nullptr;
    std::uint32_t next_row = 0;      // the row read_tiff_row decodes next
    void* row = nullptr;             // its samples: bytes for 8 bits or fewer, 16-bit samples above
    std::uint64_t row_capacity = 0;  // bytes held at row, kept from page to page
    // The row loop of the image's storage form: decodes the next row and gives where its samples
    // are, at row or, for a tiled image, in the row of tiles.
    const void* (*read_row)(InputState& input) = nullptr;
    TileGrid tiles;
};

// One input being read: its file, its byte order, its strip budget, its decoders' records and
// its rows. The tool reads two at once, a row of each in turn.
struct InputState {
    const char* path = nullptr;  // as the caller gave it, not copied; named by input_error
    InputStream stream;
    std::uint16_t (*read_u16)() = nullptr;  // the pair for the file's byte order
    std::uint32_t (*read_u32)() = nullptr;
    std::uint64_t (*read_u64)() = nullptr;
    const TiffForm* form = &classic_tiff;
    // The IFD being read counts from 1 along the chain, passed-over pages included; a fault of a
    // page after the first is reported with its number.
    std::uint64_t page = 1;
    std::uint64_t first_directory = 0;
    // Where the chain ends, found by walk_tiff_pages before any page after the first is read:
    // the number of the first page that is not there, and why, unless the chain simply ended.
    std::uint64_t end_page = 0;  // 0 until the chain is walked
    const char* chain_fault = nullptr;
    // Left uninitialised, so that its pages are touched only as the file is read.
    std::array<unsigned char, input_buffer_size> buffer;
    StripState strip;  // the row loop's, over stream (select_input points it there)
    ImageLayout image;
    bool keep_tags = false;  // the caller's: read the tags a result keeps of every page opened
    KeptTags kept;
    // The run's threads, when it has any beside the row loop's (read_ahead.hpp), and the window of
    // the page they decode ahead, when they do.
    DecodeThreads* threads = nullptr;
    ReadAhead* ahead = nullptr;
    // Set while another input must still be read before a fault of this one can be reported;
    // input_error runs it first, with its context, so that the fault that wins is the one
    // that goes up.
    void (*before_error)(void* context) = nullptr;
    void* before_error_context = nullptr;
};

}  // namespace pixdif
