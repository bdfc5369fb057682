// The numbers of the TIFF format that the reader and the writer share: the tags of the entries
// they read and write, the field types of their values, the compressions and predictors, and the
// sizes of the two forms of file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixdif {

inline constexpr std::uint16_t tag_new_subfile_type = 254;
inline constexpr std::uint16_t tag_subfile_type = 255;
inline constexpr std::uint16_t tag_image_width = 256;
inline constexpr std::uint16_t tag_image_length = 257;
inline constexpr std::uint16_t tag_bits_per_sample = 258;
inline constexpr std::uint16_t tag_compression = 259;
inline constexpr std::uint16_t tag_photometric = 262;
inline constexpr std::uint16_t tag_fill_order = 266;
inline constexpr std::uint16_t tag_image_description = 270;
inline constexpr std::uint16_t tag_make = 271;
inline constexpr std::uint16_t tag_model = 272;
inline constexpr std::uint16_t tag_strip_offsets = 273;
inline constexpr std::uint16_t tag_orientation = 274;
inline constexpr std::uint16_t tag_samples_per_pixel = 277;
inline constexpr std::uint16_t tag_rows_per_strip = 278;
inline constexpr std::uint16_t tag_strip_byte_counts = 279;
inline constexpr std::uint16_t tag_x_resolution = 282;
inline constexpr std::uint16_t tag_y_resolution = 283;
inline constexpr std::uint16_t tag_planar_configuration = 284;
inline constexpr std::uint16_t tag_x_position = 286;
inline constexpr std::uint16_t tag_y_position = 287;
inline constexpr std::uint16_t tag_resolution_unit = 296;
inline constexpr std::uint16_t tag_date_time = 306;
inline constexpr std::uint16_t tag_artist = 315;
inline constexpr std::uint16_t tag_predictor = 317;
inline constexpr std::uint16_t tag_tile_width = 322;
inline constexpr std::uint16_t tag_tile_length = 323;
inline constexpr std::uint16_t tag_tile_offsets = 324;
inline constexpr std::uint16_t tag_tile_byte_counts = 325;
// GeoTIFF's: the pixel's size and the frame's place on the ground, and its coordinate system.
inline constexpr std::uint16_t tag_model_pixel_scale = 33550;
inline constexpr std::uint16_t tag_model_tiepoint = 33922;
inline constexpr std::uint16_t tag_model_transformation = 34264;
inline constexpr std::uint16_t tag_geo_key_directory = 34735;
inline constexpr std::uint16_t tag_geo_double_params = 34736;
inline constexpr std::uint16_t tag_geo_ascii_params = 34737;

// The Compression values of the storage forms the reader decodes and the writer stores.
inline constexpr std::uint16_t compression_none = 1;
inline constexpr std::uint16_t compression_lzw = 5;
inline constexpr std::uint16_t compression_deflate = 8;          // Adobe's number, which writers use now
inline constexpr std::uint16_t compression_old_deflate = 32946;  // the same zlib streams, read only
inline constexpr std::uint16_t compression_packbits = 32773;
inline constexpr std::uint16_t compression_zstd = 50000;

inline constexpr std::uint16_t predictor_none = 1;
inline constexpr std::uint16_t predictor_horizontal = 2;  // each sample stored as its difference to the left

// LZW's codes: the 256 literals, Clear and the end code, then the table's entries; codes are 9 to
// 12 bits wide, MSB first.
inline constexpr std::uint32_t lzw_clear_code = 256;
inline constexpr std::uint32_t lzw_end_code = 257;
inline constexpr std::uint32_t lzw_first_table_code = 258;
inline constexpr std::uint32_t lzw_initial_width = 9;
inline constexpr std::uint32_t lzw_largest_width = 12;

inline constexpr std::uint16_t field_type_byte = 1;  // in files the reader refuses, and in tests
inline constexpr std::uint16_t field_type_ascii = 2;
inline constexpr std::uint16_t field_type_short = 3;
inline constexpr std::uint16_t field_type_long = 4;
inline constexpr std::uint16_t field_type_rational = 5;  // in files the reader refuses, and in tests
inline constexpr std::uint16_t field_type_undefined = 7;
inline constexpr std::uint16_t field_type_double = 12;
inline constexpr std::uint16_t field_type_long8 = 16;  // BigTIFF only, and the types after it
inline constexpr std::uint16_t field_type_ifd8 = 18;

// What a value of a field type takes: its bytes, and the bytes of each number it is made of,
// which a change of byte order reverses (a RATIONAL is two LONGs). Both 0 for a type whose values
// cannot be copied to another file: an unknown one, or an IFD position (13, 18), which points
// into its own file.
struct FieldTypeSize {
    std::uint32_t value = 0;
    std::uint32_t number = 0;
};
constexpr FieldTypeSize field_type_size(std::uint16_t type) {
    switch (type) {
        case 1:  // BYTE
        case 2:  // ASCII
        case 6:  // SBYTE
        case 7:  // UNDEFINED
            return {1, 1};
        case 3:  // SHORT
        case 8:  // SSHORT
            return {2, 2};
        case 4:   // LONG
        case 9:   // SLONG
        case 11:  // FLOAT
            return {4, 4};
        case 5:   // RATIONAL
        case 10:  // SRATIONAL
            return {8, 4};
        case 12:  // DOUBLE
        case 16:  // LONG8
        case 17:  // SLONG8
            return {8, 8};
        default:
            return {};
    }
}

// The two forms a file takes: classic TIFF, whose positions and counts are 32 bits, and BigTIFF
// (version 43), whose are 64. An IFD is its entry count, its entries, then the position of the
// next IFD, 0 for none; an entry is tag, field type, count, then the value field, which holds the
// values when they fit and their position otherwise.
struct TiffForm {
    std::uint16_t version;
    std::uint32_t header_size;       // byte order, version, (BigTIFF: 8, 0,) the first IFD's position
    std::uint32_t entry_count_size;  // 2 or 8
    std::uint32_t entry_size;        // 12 or 20
    std::uint32_t field_size;        // of a count, a value field, a position: 4 or 8
};
inline constexpr TiffForm classic_tiff{42, 8, 2, 12, 4};
inline constexpr TiffForm big_tiff{43, 16, 8, 20, 8};
// BigTIFF's header goes on, after the version, with the size of a position and a reserved 0.
inline constexpr std::uint16_t big_tiff_offset_size = 8;

// IFD entries carried from an input's page to the result's (--keep-metadata): the reader's list
// of the page's kept tags, which the writer adds to the result page's IFD. Ascending by tag, no
// tag twice; each entry's values_size bytes lie at values + values_at, big-endian.
struct TagBytes {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::uint64_t values_at = 0;
    std::uint64_t values_size = 0;
};
struct TagList {
    const TagBytes* tags = nullptr;
    std::size_t count = 0;
    const unsigned char* values = nullptr;
};

// The bytes of an IFD of entry_count entries, with its next-IFD position.
constexpr std::uint64_t tiff_ifd_size(const TiffForm& form, std::uint64_t entry_count) {
    return form.entry_count_size + entry_count * form.entry_size + form.field_size;
}

}  // namespace pixdif
