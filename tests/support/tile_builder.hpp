// Tiled files for the tests: an Image cut into tiles of a given size, the edge tiles padded, each
// tile packed as build_tiff packs a strip (the predictor restarting at each tile's rows) and passed
// through a compressor. The tile tables can be changed or left out to make a damaged file.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tiff_builder.hpp"
#include "tiff_format/tiff_format.hpp"

namespace tiff_bytes {

struct TileLayout {
    std::uint32_t tile_width = 16;
    std::uint32_t tile_length = 16;
    std::uint16_t padding = 0x1234;  // the samples of the edge tiles outside the image
    // Each table's entries as written; empty: made from the tiles. A tag not written at all is
    // named in `leave_out`.
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> byte_counts;
    std::vector<std::uint16_t> leave_out;
    // The tile size the tags declare, when not the one the tiles were made with.
    std::optional<std::uint32_t> declared_width;
    std::optional<std::uint32_t> declared_length;
    // Entries written in place of the tile tags of the same number, of any type and count.
    std::vector<Entry> replaced;
    bool tiles_last = false;  // tiles after the IFD, so cutting the file cuts them
};

inline std::uint32_t tiles_over(std::uint32_t extent, std::uint32_t size) {
    return (extent + size - 1) / size;
}

// The tiles' packed bytes in the file's order, left to right and top to bottom.
inline std::vector<Bytes> make_tiles(const Image& image, const TileLayout& layout,
                                     const Compressor& compress) {
    std::vector<Bytes> tiles;
    for (std::uint32_t tr = 0; tr < tiles_over(image.height, layout.tile_length); ++tr) {
        for (std::uint32_t tc = 0; tc < tiles_over(image.width, layout.tile_width); ++tc) {
            Image tile = image;
            tile.width = layout.tile_width;
            tile.height = layout.tile_length;
            tile.samples.assign(std::size_t{tile.width} * tile.height, layout.padding);
            for (std::uint32_t r = 0; r < tile.height; ++r) {
                for (std::uint32_t c = 0; c < tile.width; ++c) {
                    const std::uint32_t row = tr * layout.tile_length + r;
                    const std::uint32_t column = tc * layout.tile_width + c;
                    if (row < image.height && column < image.width)
                        tile.samples[std::size_t{r} * tile.width + c] =
                            image.samples[std::size_t{row} * image.width + column];
                }
            }
            tiles.push_back(compress(pack_rows(tile, 0, tile.height)));
        }
    }
    return tiles;
}

inline Bytes build_tiled_tiff(const Image& image, const TileLayout& layout,
                              const Compressor& compress = no_compression) {
    const std::vector<Bytes> tiles = make_tiles(image, layout, compress);
    const auto assemble = [&](std::uint32_t first_tile) {
        TiffWriter writer(image.little_endian);
        std::vector<std::uint32_t> offsets;
        std::vector<std::uint32_t> counts;
        for (const Bytes& tile : tiles) {
            offsets.push_back(layout.tiles_last ? first_tile : writer.add_data(tile));
            counts.push_back(static_cast<std::uint32_t>(tile.size()));
            first_tile += counts.back();
        }
        if (!layout.offsets.empty()) offsets = layout.offsets;
        if (!layout.byte_counts.empty()) counts = layout.byte_counts;
        const auto wanted = [&](std::uint16_t tag) {
            for (const std::uint16_t left_out : layout.leave_out) {
                if (left_out == tag) return false;
            }
            return true;
        };
        const auto add_tile_entry = [&](Entry entry) {
            if (!wanted(entry.tag)) return;
            for (const Entry& instead : layout.replaced) {
                if (instead.tag == entry.tag) entry = instead;
            }
            writer.add_entry(entry);
        };
        add_format_entries(writer, image);
        writer.add_entry(shorts(pixdif::tag_samples_per_pixel, {1}));
        if (image.predictor != 1) writer.add_entry(shorts(pixdif::tag_predictor, {image.predictor}));
        add_tile_entry(longs(pixdif::tag_tile_width, {layout.declared_width.value_or(layout.tile_width)}));
        add_tile_entry(longs(pixdif::tag_tile_length, {layout.declared_length.value_or(layout.tile_length)}));
        add_tile_entry(longs(pixdif::tag_tile_offsets, offsets));
        add_tile_entry(longs(pixdif::tag_tile_byte_counts, counts));
        Bytes file = writer.finish();
        if (layout.tiles_last) {
            for (const Bytes& tile : tiles)
                file.insert(file.end(), tile.begin(), tile.end());
        }
        return file;
    };
    if (!layout.tiles_last) return assemble(0);
    return assemble(static_cast<std::uint32_t>(assemble(0).size() - total_size(tiles)));
}

}  // namespace tiff_bytes
