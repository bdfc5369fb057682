// The row loop of images in strips, made with each storage form's decoder (storage_forms.cpp): a
// strip is begun at its first row and ended at its last, and each row is unpacked into the input's
// row between.
#pragma once

#include <algorithm>
#include <cstdint>

#include "tiff_read/input.hpp"
#include "tiff_read/input_state.hpp"
#include "tiff_read/row_unpack.hpp"
#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

// The strip tables are read a part at a time as the strips are reached, not whole before the first
// strip: a file of a few bytes that declares two billion strips, their tables past its end, fails
// on its first strip instead of first filling 16 GiB of tables. Reading a value tells nothing about
// the file, so the checks and their order stay as they were, and a file of up to 65536 strips is
// read in one part, at its first strip.
inline constexpr std::uint32_t strips_per_table_part = 65536;

// The most bytes of padding a last strip may hold: far more than a strip of any writer.
inline constexpr std::uint64_t strip_padding_limit = std::uint64_t{64} << 20;

// Where a strip whose table values are given lies and what it decodes to.
inline StripPlace strip_place_of(const ImageLayout& image, std::uint32_t strip_index,
                                 std::uint64_t file_offset, std::uint64_t byte_count) {
    const std::uint32_t rows_per_strip = image.rows_per_strip;
    // Fewer than 2^32 strips of fewer than 2^32 rows: no wrap.
    const std::uint32_t first_row = strip_index * rows_per_strip;
    const std::uint64_t row_bytes = (std::uint64_t{image.width} * image.bits_per_sample + 7) / 8;
    const std::uint32_t rows = std::min(rows_per_strip, image.height - first_row);
    StripPlace place;
    place.file_offset = file_offset;
    place.byte_count = byte_count;
    place.decoded_bytes = rows * row_bytes;
    // Only the last strip can be short. Fewer than 2^32 rows of fewer than 2^32 bytes: no wrap.
    // The padding is decoded to be checked, so a few stored bytes that claim a RowsPerStrip far
    // beyond the image would cost the time of decoding gigabytes; a padding larger than any
    // writer makes is not taken as one, and its first surplus byte is refused at once.
    const std::uint64_t padding = (rows_per_strip - rows) * row_bytes;
    place.padding = padding <= strip_padding_limit ? padding : 0;
    return place;
}

// Where a strip lies and what it decodes to, with the part of the tables it is in read when that is
// not the part held: at the part's first strip when the strips are read in order, and at any strip
// after strips the row loop did not read itself (those decoded ahead).
inline StripPlace strip_place(ImageLayout& image, std::uint32_t strip_index) {
    const std::uint32_t slot = strip_index % strips_per_table_part;
    const std::uint32_t part_first = strip_index - slot;
    if (image.table_first != part_first) {
        const std::uint32_t count = std::min(strips_per_table_part, image.strip_count - part_first);
        read_tag_array(image.offset_array, part_first, count, image.strip_offsets);
        read_tag_array(image.byte_count_array, part_first, count, image.strip_byte_counts);
        image.table_first = part_first;
    }
    return strip_place_of(image, strip_index, image.strip_offsets[slot], image.strip_byte_counts[slot]);
}

// Horizontal differencing undone on a row of the image's samples.
inline void undo_row_differencing(const ImageLayout& image, void* row) {
    if (image.bits_per_sample <= 8) {
        undo_byte_differencing(static_cast<std::uint8_t*>(row), image.width, image.predictor_mask);
    } else {
        undo_differencing(static_cast<std::uint16_t*>(row), image.width, image.predictor_mask);
    }
}

// One row of the image: its strip begun when it is the strip's first, ended when it is its last.
template <const StripDecoder& decoder>
const void* read_row_with(InputState& input) {
    ImageLayout& image = input.image;
    const std::uint32_t rows_per_strip = image.rows_per_strip;
    const std::uint32_t r = image.next_row++;
    if (r % rows_per_strip == 0) decoder.begin_strip(input.strip, strip_place(image, r / rows_per_strip));
    // The byte exchange of little-endian 16-bit samples already happened in unpack_row;
    // nothing can fail between it and the end-of-strip check, so the order is not seen.
    unpack_row<decoder>(input.strip, image, image.row);
    if (r + 1 == image.height || (r + 1) % rows_per_strip == 0) decoder.end_strip(input.strip);
    if (image.predictor_mask != 0) undo_row_differencing(image, image.row);
    return image.row;
}

}  // namespace pixdif
