// The row loop of tiled images, beside the strip loop of strip_rows.hpp and made with the same
// decoders (storage_forms.cpp). A row of tiles is decoded at a time, each tile's rows into its place
// in a buffer of tile_length rows as wide as the tiles across, and the image's rows are then
// unpacked out of that buffer as out of a strip. The padding of the edge tiles is decoded like the
// rest, so that each tile's stream is checked whole, and never handed out.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "tiff_read/input.hpp"
#include "tiff_read/input_state.hpp"
#include "tiff_read/row_unpack.hpp"
#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

// For an IFD with any of the tile tags: checks them, takes the memory of a row of tiles and sets
// the image's row loop; false, with nothing done, for an image in strips.
bool begin_tile_rows(ImageLayout& image);

// Releases what begin_tile_rows took.
void end_tile_rows(ImageLayout& image);

// The decoded bytes of the row of tiles, handed out as a decoder would hand out a strip's, for
// the row unpacking. Every image row takes exactly its bytes from its place in the buffer.
inline void held_begin_strip(StripState&, const StripPlace&) {}

inline int held_next_byte(StripState& strip) {
    return *strip.held_next++;
}

inline void held_end_strip(StripState&) {}

inline void held_take_bytes(StripState& strip, unsigned char* destination, std::size_t count) {
    std::memcpy(destination, strip.held_next, count);
    strip.held_next += count;
}

inline constexpr StripDecoder held_rows_decoder{held_begin_strip, held_next_byte, held_end_strip,
                                                held_take_bytes};

// Decodes tile t of the row whose place is given into its column of the buffer.
template <const StripDecoder& decoder>
void decode_tile(StripState& strip, const TileGrid& tiles, unsigned char* buffer, std::uint32_t t,
                 const StripPlace& place) {
    decoder.begin_strip(strip, place);
    unsigned char* at = buffer + std::size_t{t} * tiles.tile_row_bytes;
    for (std::uint32_t k = 0; k < tiles.tile_length; ++k, at += tiles.buffer_row_bytes)
        decoder.take_bytes(strip, at, tiles.tile_row_bytes);
    decoder.end_strip(strip);
}

template <const StripDecoder& decoder>
void decode_tile_row(InputState& input, std::uint32_t tile_row) {
    ImageLayout& image = input.image;
    TileGrid& tiles = image.tiles;
    const std::uint32_t first = tile_row * tiles.tiles_across;
    read_tag_array(image.offset_array, first, tiles.tiles_across, image.strip_offsets);
    read_tag_array(image.byte_count_array, first, tiles.tiles_across, image.strip_byte_counts);
    StripPlace place;
    place.decoded_bytes = std::uint64_t{tiles.tile_length} * tiles.tile_row_bytes;
    for (std::uint32_t t = 0; t < tiles.tiles_across; ++t) {
        place.file_offset = image.strip_offsets[t];
        place.byte_count = image.strip_byte_counts[t];
        decode_tile<decoder>(input.strip, tiles, tiles.buffer, t, place);
    }
}

// Differencing restarts at each tile's left edge.
inline void undo_tile_differencing(const ImageLayout& image, void* row) {
    const std::uint32_t tile_width = image.tiles.tile_width;
    for (std::uint32_t c = 0; c < image.width; c += tile_width) {
        const std::uint32_t count = std::min(tile_width, image.width - c);
        if (image.bits_per_sample <= 8) {
            undo_byte_differencing(static_cast<std::uint8_t*>(row) + c, count, image.predictor_mask);
        } else {
            undo_differencing(static_cast<std::uint16_t*>(row) + c, count, image.predictor_mask);
        }
        if (image.width - c <= tile_width) break;  // c + tile_width would wrap past the last tile
    }
}

// Row k of a decoded row of tiles at buffer. Under FillOrder 1, samples of 8 and 16 bits are the
// buffer's own bytes: the row is handed out where it lies in the buffer, which holds each image row
// once, with its bytes exchanged there when the file's order is not the machine's. Every other
// depth and fill order is unpacked into the image's row as out of a strip.
inline const void* tile_buffer_row(StripState& strip, ImageLayout& image, unsigned char* buffer,
                                   std::uint32_t k) {
    unsigned char* const at = buffer + std::size_t{k} * image.tiles.buffer_row_bytes;
    void* row = image.row;
    if (image.fill_order == 1 && (image.bits_per_sample == 8 || image.bits_per_sample == 16)) {
        row = at;
        if (image.bits_per_sample == 16 &&
            image.little_endian != (std::endian::native == std::endian::little))
            swap_row_bytes(reinterpret_cast<std::uint16_t*>(at), image.width);
    } else {
        strip.held_next = at;
        unpack_row<held_rows_decoder>(strip, image, image.row);
    }
    if (image.predictor_mask != 0) undo_tile_differencing(image, row);
    return row;
}

template <const StripDecoder& decoder>
const void* read_tiled_row(InputState& input) {
    ImageLayout& image = input.image;
    const std::uint32_t r = image.next_row++;
    const std::uint32_t k = r % image.tiles.tile_length;
    if (k == 0) decode_tile_row<decoder>(input, r / image.tiles.tile_length);
    return tile_buffer_row(input.strip, image, image.tiles.buffer, k);
}

}  // namespace pixdif
