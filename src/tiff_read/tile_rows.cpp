// Tiled images: a row of tiles is decoded at a time, each tile's rows into its place in a buffer
// of tile_length rows as wide as the tiles across, and the image's rows are then unpacked out of
// that buffer as out of a strip. The padding of the edge tiles is decoded like the rest, so that
// each tile's stream is checked whole, and never handed out.
#include "tiff_read/tile_rows.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "diagnostics/diagnostics.hpp"
#include "raster/raster.hpp"
#include "tiff_format/tiff_format.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/row_unpack.hpp"

namespace pixdif {

namespace {

// The decoded bytes of the row of tiles, handed out as a decoder would hand out a strip's, for
// the row unpacking. Every image row takes exactly its bytes from its place in the buffer.
void buffered_begin_strip(std::uint64_t, std::uint64_t) {}

int buffered_next_byte() {
    return *input_state->image.tiles.next++;
}

void buffered_end_strip() {}

void buffered_take_bytes(unsigned char* destination, std::size_t count) {
    TileGrid& tiles = input_state->image.tiles;
    std::memcpy(destination, tiles.next, count);
    tiles.next += count;
}

constexpr StripDecoder buffered_decoder{buffered_begin_strip, buffered_next_byte, buffered_end_strip,
                                        buffered_take_bytes};

// The count of tiles that cover extent at size each, without the addition that would wrap.
std::uint32_t tiles_over(std::uint32_t extent, std::uint32_t size) {
    return extent / size + (extent % size != 0 ? 1u : 0u);
}

template <const StripDecoder& decoder>
void decode_tile_row(ImageLayout& image, std::uint32_t tile_row) {
    TileGrid& tiles = image.tiles;
    const std::uint32_t first = tile_row * tiles.tiles_across;
    read_tag_array(image.offset_array, first, tiles.tiles_across, image.strip_offsets);
    read_tag_array(image.byte_count_array, first, tiles.tiles_across, image.strip_byte_counts);
    image.strip_bytes = std::uint64_t{tiles.tile_length} * tiles.tile_row_bytes;
    image.strip_padding = 0;
    for (std::uint32_t t = 0; t < tiles.tiles_across; ++t) {
        decoder.begin_strip(image.strip_offsets[t], image.strip_byte_counts[t]);
        unsigned char* at = tiles.buffer + std::size_t{t} * tiles.tile_row_bytes;
        for (std::uint32_t k = 0; k < tiles.tile_length; ++k, at += tiles.buffer_row_bytes)
            decoder.take_bytes(at, tiles.tile_row_bytes);
        decoder.end_strip();
    }
}

// Differencing restarts at each tile's left edge.
void undo_tile_differencing(const ImageLayout& image, void* row) {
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

// Under FillOrder 1, samples of 8 and 16 bits are the buffer's own bytes: the row is handed out
// where it lies in the buffer, which holds each image row once, with its bytes exchanged there
// when the file's order is not the machine's. Every other depth and fill order is unpacked into
// the row as out of a strip.
template <const StripDecoder& decoder>
const void* read_tiled_row(ImageLayout& image) {
    TileGrid& tiles = image.tiles;
    const std::uint32_t r = image.next_row++;
    const std::uint32_t k = r % tiles.tile_length;
    if (k == 0) decode_tile_row<decoder>(image, r / tiles.tile_length);
    unsigned char* const at = tiles.buffer + std::size_t{k} * tiles.buffer_row_bytes;
    void* row = image.row;
    if (image.fill_order == 1 && (image.bits_per_sample == 8 || image.bits_per_sample == 16)) {
        row = at;
        if (image.bits_per_sample == 16 &&
            image.little_endian != (std::endian::native == std::endian::little))
            swap_row_bytes(reinterpret_cast<std::uint16_t*>(at), image.width);
    } else {
        tiles.next = at;
        unpack_row<buffered_decoder>(image);
    }
    if (image.predictor_mask != 0) undo_tile_differencing(image, row);
    return row;
}

// A tile size, from a SHORT, LONG or LONG8 of count 1. A tag of another type or count is as good as
// none, as for every other tag the reader needs; a LONG8 beyond 32 bits is no size a row of tiles
// can have.
std::uint32_t tile_size(std::uint64_t directory, std::uint16_t tag, const char* missing, const char* bad) {
    std::uint64_t size = 0;
    if (!find_tag_value(directory, tag, size)) input_error(missing);
    if (size == 0 || size > UINT32_MAX) input_error(bad);
    return static_cast<std::uint32_t>(size);
}

}  // namespace

bool begin_tile_rows(ImageLayout& image) {
    const std::uint64_t directory = image.directory;
    if (find_tag(directory, tag_tile_width) == 0 && find_tag(directory, tag_tile_length) == 0 &&
        find_tag(directory, tag_tile_offsets) == 0 && find_tag(directory, tag_tile_byte_counts) == 0) {
        return false;
    }
    TileGrid& tiles = image.tiles;
    tiles.tile_width = tile_size(directory, tag_tile_width, "tile width not found.", "bad tile width.");
    tiles.tile_length = tile_size(directory, tag_tile_length, "tile length not found.", "bad tile length.");
    // Each row of a tile starts on a byte, and so must each tile's part of an image row.
    const std::uint64_t tile_row_bits = std::uint64_t{tiles.tile_width} * image.bits_per_sample;
    if (tile_row_bits % 8 != 0) input_error("bad tile width.");
    const std::uint64_t tile_row_bytes = tile_row_bits / 8;
    tiles.tiles_across = tiles_over(image.width, tiles.tile_width);
    const std::uint32_t tiles_down = tiles_over(image.height, tiles.tile_length);
    const std::uint64_t tile_count = std::uint64_t{tiles.tiles_across} * tiles_down;

    // The row of tiles and a part of each table as long as a row of tiles, each size checked
    // before it is multiplied and held against the memory guard before it is asked for: a small
    // file that declares huge tiles is refused at once.
    std::size_t buffer_row_bytes = 0;
    std::size_t buffer_bytes = 0;
    std::size_t table_bytes = 0;
    if (tile_row_bytes > SIZE_MAX ||
        !byte_size(tiles.tiles_across, static_cast<std::size_t>(tile_row_bytes), buffer_row_bytes) ||
        !byte_size(buffer_row_bytes, tiles.tile_length, buffer_bytes) ||
        !byte_size(tiles.tiles_across, 2 * sizeof(std::uint64_t), table_bytes) ||
        buffer_bytes > SIZE_MAX - table_bytes || !memory_can_hold(buffer_bytes + table_bytes)) {
        input_error("tile memory allocation error.");
    }
    tiles.tile_row_bytes = static_cast<std::size_t>(tile_row_bytes);
    tiles.buffer_row_bytes = buffer_row_bytes;

    // A table of more values than a count can say cannot match the tiles.
    if (tile_count > UINT32_MAX) input_error("bad number of tile offset.");
    const auto count = static_cast<std::uint32_t>(tile_count);
    const int offsets_status = find_tag_array(directory, tag_tile_offsets, count, image.offset_array);
    if (offsets_status == tag_array_missing) input_error("tile offset not found.");
    if (offsets_status == tag_array_bad_count) input_error("bad number of tile offset.");
    const int counts_status = find_tag_array(directory, tag_tile_byte_counts, count, image.byte_count_array);
    if (counts_status == tag_array_missing) input_error("tile bytes count not found.");
    if (counts_status == tag_array_bad_count) input_error("bad number of tile bytes count.");

    tiles.buffer = static_cast<unsigned char*>(std::malloc(std::max<std::size_t>(buffer_bytes, 1)));
    image.strip_offsets = static_cast<std::uint64_t*>(std::malloc(table_bytes / 2));
    image.strip_byte_counts = static_cast<std::uint64_t*>(std::malloc(table_bytes / 2));
    if (tiles.buffer == nullptr || image.strip_offsets == nullptr || image.strip_byte_counts == nullptr) {
        input_error("tile memory allocation error.");
    }

    if (image.decoder == &lzw_strip_decoder) {
        image.read_row = read_tiled_row<lzw_strip_decoder>;
    } else if (image.decoder == &packbits_strip_decoder) {
        image.read_row = read_tiled_row<packbits_strip_decoder>;
    } else if (image.decoder == &deflate_strip_decoder) {
        image.read_row = read_tiled_row<deflate_strip_decoder>;
    } else if (image.decoder == &zstd_strip_decoder) {
        image.read_row = read_tiled_row<zstd_strip_decoder>;
    } else {
        image.read_row = read_tiled_row<raw_strip_decoder>;
    }
    return true;
}

void end_tile_rows(ImageLayout& image) {
    std::free(image.tiles.buffer);
    image.tiles.buffer = nullptr;
    image.tiles.next = nullptr;
}

}  // namespace pixdif
