// The numbers of the TIFF format that the reader and the writer share: the tags of the entries
// they read and write, and the field types of their values.
#pragma once

#include <cstdint>

namespace pixdif {

inline constexpr std::uint16_t tag_image_width = 256;
inline constexpr std::uint16_t tag_image_length = 257;
inline constexpr std::uint16_t tag_bits_per_sample = 258;
inline constexpr std::uint16_t tag_compression = 259;
inline constexpr std::uint16_t tag_photometric = 262;
inline constexpr std::uint16_t tag_fill_order = 266;
inline constexpr std::uint16_t tag_image_description = 270;
inline constexpr std::uint16_t tag_strip_offsets = 273;
inline constexpr std::uint16_t tag_samples_per_pixel = 277;
inline constexpr std::uint16_t tag_rows_per_strip = 278;
inline constexpr std::uint16_t tag_strip_byte_counts = 279;
inline constexpr std::uint16_t tag_planar_configuration = 284;
inline constexpr std::uint16_t tag_predictor = 317;
inline constexpr std::uint16_t tag_tile_width = 322;
inline constexpr std::uint16_t tag_tile_length = 323;
inline constexpr std::uint16_t tag_tile_offsets = 324;
inline constexpr std::uint16_t tag_tile_byte_counts = 325;

inline constexpr std::uint16_t field_type_byte = 1;  // in files the reader refuses, and in tests
inline constexpr std::uint16_t field_type_ascii = 2;
inline constexpr std::uint16_t field_type_short = 3;
inline constexpr std::uint16_t field_type_long = 4;

}  // namespace pixdif
