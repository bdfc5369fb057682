// Tiled images: the tile tags checked and the memory of a row of tiles taken; the row loop itself
// is in tile_rows.hpp.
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

// The count of tiles that cover extent at size each, without the addition that would wrap.
std::uint32_t tiles_over(std::uint32_t extent, std::uint32_t size) {
    return extent / size + (extent % size != 0 ? 1u : 0u);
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

    image.read_row = image.form->tile_rows;
    return true;
}

void end_tile_rows(ImageLayout& image) {
    std::free(image.tiles.buffer);
    image.tiles.buffer = nullptr;
}

}  // namespace pixdif
