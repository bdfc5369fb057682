// Tiled images: every compression, depth, byte order, fill order and predictor, in tiles that
// pad the image's right and bottom edges or are wider than the image, decode to the samples they
// were made from; damaged tile tables and tiles are refused through the built tool with one line,
// the earlier output kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/compression.hpp"
#include "support/random.hpp"
#include "support/run_tool.hpp"
#include "support/samples.hpp"
#include "support/temp_files.hpp"
#include "support/tile_builder.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

Image tiled_image(std::uint32_t bits, std::uint32_t compression, bool little_endian, std::uint32_t fill_order,
                  std::uint32_t predictor) {
    Image image;
    image.width = 45;
    image.height = 37;
    image.bits_per_sample = bits;
    image.compression = compression;
    image.little_endian = little_endian;
    image.fill_order = fill_order;
    image.predictor = predictor;
    image.photometric = bits == 1 ? 0 : 1;
    const std::uint32_t mask = bits == 16 ? 0xffffu : (1u << bits) - 1;
    std::uint32_t seed = bits * 7 + compression;
    for (std::uint32_t k = 0; k < image.width * image.height; ++k)
        image.samples.push_back(
            static_cast<std::uint16_t>(((k % 45) * 1013u + (next_random(seed) >> 24)) & mask));
    return image;
}

struct TiledCase {
    std::string name;
    Image image;
    TileLayout layout;
};

class TiledImage : public ::testing::TestWithParam<TiledCase> {};

TEST_P(TiledImage, DecodesToItsSamples) {
    const TiledCase& test = GetParam();
    const std::string path = temp_file(
        "tiled.tif", build_tiled_tiff(test.image, test.layout, compressor_for(test.image.compression)));
    EXPECT_TRUE(same_samples(sample_image(test.image), decode_image(path)));
}

std::vector<TiledCase> tiled_cases() {
    std::vector<TiledCase> cases;
    const std::pair<std::uint32_t, const char*> compressions[] = {
        {1, "Raw"}, {5, "Lzw"}, {32773, "PackBits"}, {8, "Deflate"}, {32946, "DeflateOld"}, {50000, "Zstd"}};
    for (const auto& [compression, kind] : compressions) {
        for (const std::uint32_t bits : {1u, 4u, 8u, 12u, 16u}) {
            for (const bool little_endian : {false, true}) {
                const std::string name =
                    std::string(kind) + std::to_string(bits) + (little_endian ? "Le" : "Be");
                TileLayout layout;  // 16 x 16 over 45 x 37: three across, three down, both edges padded
                cases.push_back({name, tiled_image(bits, compression, little_endian, 1, 1), layout});
                if (bits == 8 || bits == 16) {
                    cases.push_back(
                        {name + "Predictor", tiled_image(bits, compression, little_endian, 1, 2), layout});
                }
                // Fill order 2, and tiles wider and longer than the image.
                layout.tile_width = 64;
                layout.tile_length = 48;
                cases.push_back({name + "OneTileFillOrder2",
                                 tiled_image(bits, compression, little_endian, 2, 1), layout});
            }
        }
        // Tiles of one row, and tiles one image row across.
        TileLayout flat;
        flat.tile_width = 48;
        flat.tile_length = 1;
        cases.push_back({std::string(kind) + "RowTiles", tiled_image(16, compression, true, 1, 2), flat});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Tiles, TiledImage, ::testing::ValuesIn(tiled_cases()), CaseName());

struct BadTilesCase {
    const char* name;
    std::uint32_t compression;
    std::uint32_t bits;
    void (*change)(TileLayout& layout, std::size_t tile_count);
    std::size_t cut;  // bytes cut off the end of the file, whose tiles come last
    const char* message;
};

const BadTilesCase bad_tiles_cases[] = {
    {"NoTileWidth", 1, 16, [](TileLayout& l, std::size_t) { l.leave_out = {pixdif::tag_tile_width}; }, 0,
     "tile width not found."},
    {"NoTileLength", 1, 16, [](TileLayout& l, std::size_t) { l.leave_out = {pixdif::tag_tile_length}; }, 0,
     "tile length not found."},
    {"OnlyTileTables", 1, 16,
     [](TileLayout& l, std::size_t) {
         l.leave_out = {pixdif::tag_tile_width, pixdif::tag_tile_length};
     },
     0, "tile width not found."},
    {"ZeroTileWidth", 1, 16, [](TileLayout& l, std::size_t) { l.declared_width = 0; }, 0, "bad tile width."},
    {"ZeroTileLength", 1, 8, [](TileLayout& l, std::size_t) { l.declared_length = 0; }, 0,
     "bad tile length."},
    // Rows of 12 one-bit samples do not start each tile's part of an image row on a byte.
    {"TileRowNotWholeBytes", 1, 1, [](TileLayout& l, std::size_t) { l.tile_width = 12; }, 0,
     "bad tile width."},
    // TileWidth is checked, there, typed and not 0, before TileLength is looked at; whether a tile's
    // rows end on a byte only once both are read.
    {"ZeroTileWidthNoTileLength", 1, 16,
     [](TileLayout& l, std::size_t) {
         l.declared_width = 0;
         l.leave_out = {pixdif::tag_tile_length};
     },
     0, "bad tile width."},
    {"TileRowNotWholeBytesNoTileLength", 1, 1,
     [](TileLayout& l, std::size_t) {
         l.tile_width = 12;
         l.leave_out = {pixdif::tag_tile_length};
     },
     0, "tile length not found."},
    {"NoTileOffsets", 1, 16, [](TileLayout& l, std::size_t) { l.leave_out = {pixdif::tag_tile_offsets}; }, 0,
     "tile offset not found."},
    {"NoTileByteCounts", 5, 16,
     [](TileLayout& l, std::size_t) { l.leave_out = {pixdif::tag_tile_byte_counts}; }, 0,
     "tile bytes count not found."},
    {"OffsetMissing", 1, 16, [](TileLayout& l, std::size_t n) { l.offsets.assign(n - 1, 8); }, 0,
     "bad number of tile offset."},
    {"ByteCountOver", 8, 16, [](TileLayout& l, std::size_t n) { l.byte_counts.assign(n + 1, 8); }, 0,
     "bad number of tile bytes count."},
    // Tiles of 2^20 x 2^20 samples over a file of a few kilobytes: a row of them is 2 TiB.
    {"HugeTiles", 8, 16,
     [](TileLayout& l, std::size_t) {
         l.declared_width = 1u << 20;
         l.declared_length = 1u << 20;
     },
     0, "tile memory allocation error."},
    // The row of tiles is held against memory before the tile tables are looked at.
    {"HugeTilesNoTileTables", 8, 16,
     [](TileLayout& l, std::size_t) {
         l.declared_width = 1u << 20;
         l.declared_length = 1u << 20;
         l.leave_out = {pixdif::tag_tile_offsets, pixdif::tag_tile_byte_counts};
     },
     0, "tile memory allocation error."},
    {"HugeTilesWrapping", 1, 16,
     [](TileLayout& l, std::size_t) {
         l.declared_width = 0xfffffff0u;
         l.declared_length = 0xfffffff0u;
     },
     0, "tile memory allocation error."},
    {"RawCutInLastTile", 1, 16, [](TileLayout& l, std::size_t) { l.tiles_last = true; }, 5, "too few codes."},
    {"DeflateCutInLastTile", 8, 8, [](TileLayout& l, std::size_t) { l.tiles_last = true; }, 5,
     "Deflate too few codes."},
    {"ZstdCutInLastTile", 50000, 16, [](TileLayout& l, std::size_t) { l.tiles_last = true; }, 5,
     "ZSTD too few codes."},
    {"LzwCutInLastTile", 5, 8, [](TileLayout& l, std::size_t) { l.tiles_last = true; }, 5,
     "LZW too few codes."},
};

class BadTiles : public ::testing::TestWithParam<BadTilesCase> {};

TEST_P(BadTiles, AreRefusedWithTheirLine) {
    const BadTilesCase& test = GetParam();
    const Image image = tiled_image(test.bits, test.compression, false, 1, 1);
    TileLayout layout;
    const std::size_t tile_count = std::size_t{tiles_over(image.width, layout.tile_width)} *
                                   tiles_over(image.height, layout.tile_length);
    test.change(layout, tile_count);
    Bytes file = build_tiled_tiff(image, layout, compressor_for(test.compression));
    file.resize(file.size() - test.cut);
    const std::string bad = temp_file("bad.tif", file);
    const std::string good = temp_file("good.tif", build_tiff(image, compressor_for(test.compression)));
    expect_refused_either_way(bad, good, test.message);
}

INSTANTIATE_TEST_SUITE_P(Tiles, BadTiles, ::testing::ValuesIn(bad_tiles_cases), CaseName());

// A TileWidth or TileLength that is there but not one SHORT or LONG is as good as none, as with
// every other tag the reader needs: each type and count, for each of the two tags.
struct TileSizeEntryCase {
    const char* name;
    Entry (*entry)(std::uint16_t tag);
    bool read;  // else refused as not found
};

const TileSizeEntryCase tile_size_entry_cases[] = {
    {"OneShort", [](std::uint16_t tag) { return shorts(tag, {16}); }, true},
    {"Byte",
     [](std::uint16_t tag) {
         return Entry{tag, field_type_byte, 1, {16}, std::nullopt};
     },
     false},
    {"Rational", [](std::uint16_t tag) { return raw_entry(tag, pixdif::field_type_rational, 1, 8); }, false},
    {"TwoShorts",
     [](std::uint16_t tag) {
         return shorts(tag, {16, 16});
     },
     false},
    {"Long8InClassicTiff", [](std::uint16_t tag) { return raw_entry(tag, pixdif::field_type_long8, 1, 8); },
     false},
};

class TileSizeEntry : public ::testing::TestWithParam<TileSizeEntryCase> {};

TEST_P(TileSizeEntry, IsReadOnlyAsOneShortOrLong) {
    const Image image = tiled_image(16, 8, false, 1, 2);
    const std::string good = temp_file("good.tif", build_tiff(image, compressor_for(8)));
    const std::pair<std::uint16_t, const char*> tags[] = {
        {pixdif::tag_tile_width, "tile width not found."},
        {pixdif::tag_tile_length, "tile length not found."}};
    for (const auto& [tag, message] : tags) {
        SCOPED_TRACE(message);
        TileLayout layout;
        layout.replaced = {GetParam().entry(tag)};
        const std::string tiled = temp_file("tiled.tif", build_tiled_tiff(image, layout, compressor_for(8)));
        if (GetParam().read) {
            EXPECT_TRUE(same_samples(sample_image(image), decode_image(tiled)));
        } else {
            expect_refused_either_way(tiled, good, message);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tiles, TileSizeEntry, ::testing::ValuesIn(tile_size_entry_cases), CaseName());

}  // namespace
