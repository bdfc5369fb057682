// TIFF files as bytes, built from a byte order, IFD entries of any type and count, and strip
// data anywhere; sample arrays packed as files store them. Needs nothing beyond the standard
// library, so the fuzzer's corpus generator builds its seeds with it too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tiff_format/tiff_format.hpp"

#include "files.hpp"

namespace tiff_bytes {

using pixdif::field_type_ascii;
using pixdif::field_type_byte;
using pixdif::field_type_long;
using pixdif::field_type_short;

// One IFD entry. values are SHORT or LONG numbers, or for ASCII and BYTE the bytes themselves.
// When value_field is set it is written as the raw 32-bit value field and values are ignored,
// so entries can point anywhere or hold anything.
struct Entry {
    std::uint16_t tag = 0;
    std::uint16_t type = field_type_short;
    std::uint32_t count = 0;
    std::vector<std::uint32_t> values;
    std::optional<std::uint32_t> value_field;
};

inline Entry shorts(std::uint16_t tag, std::vector<std::uint32_t> values) {
    const auto count = static_cast<std::uint32_t>(values.size());
    return {tag, field_type_short, count, std::move(values), std::nullopt};
}
inline Entry longs(std::uint16_t tag, std::vector<std::uint32_t> values) {
    const auto count = static_cast<std::uint32_t>(values.size());
    return {tag, field_type_long, count, std::move(values), std::nullopt};
}
// The text as given, so a test decides whether it holds a NUL.
inline Entry ascii(std::uint16_t tag, const std::string& text) {
    std::vector<std::uint32_t> values(text.begin(), text.end());
    for (auto& v : values)
        v &= 0xff;
    return {tag, field_type_ascii, static_cast<std::uint32_t>(text.size()), values, std::nullopt};
}
inline Entry raw_entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                       std::uint32_t value_field) {
    return {tag, type, count, {}, value_field};
}

inline void put_u16(Bytes& out, bool little_endian, std::uint32_t value) {
    const auto lo = static_cast<std::uint8_t>(value & 0xff);
    const auto hi = static_cast<std::uint8_t>((value >> 8) & 0xff);
    if (little_endian) {
        out.push_back(lo);
        out.push_back(hi);
    } else {
        out.push_back(hi);
        out.push_back(lo);
    }
}
inline void put_u32(Bytes& out, bool little_endian, std::uint32_t value) {
    if (little_endian) {
        put_u16(out, true, value & 0xffff);
        put_u16(out, true, value >> 16);
    } else {
        put_u16(out, false, value >> 16);
        put_u16(out, false, value & 0xffff);
    }
}

// Builds a file: the 8-byte header, data blocks in the order added, then the IFD with its
// out-of-line values. Entries are written in the order given, not sorted.
class TiffWriter {
public:
    explicit TiffWriter(bool little_endian) : little_endian_(little_endian) {
        bytes_ = little_endian ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
        put_u16(bytes_, little_endian, 42);
        put_u32(bytes_, little_endian, 0);  // the IFD position, set by finish()
    }

    bool little_endian() const { return little_endian_; }

    // Appends data and gives its position.
    std::uint32_t add_data(const Bytes& data) {
        const auto position = static_cast<std::uint32_t>(bytes_.size());
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return position;
    }

    void add_entry(Entry entry) { entries_.push_back(std::move(entry)); }

    // ifd_position, when set, is written into the header in place of the real position.
    Bytes finish(std::optional<std::uint32_t> ifd_position = std::nullopt) {
        std::vector<std::uint32_t> fields;
        for (const Entry& entry : entries_) {
            if (entry.value_field) {
                fields.push_back(*entry.value_field);
                continue;
            }
            const Bytes encoded = encode(entry);
            if (encoded.size() <= 4) {
                Bytes field = encoded;
                field.resize(4, 0);
                // Kept as the bytes in file order; reassembled below.
                std::uint32_t as_number = 0;
                for (int k = 0; k < 4; ++k)
                    as_number = (as_number << 8) | field[static_cast<std::size_t>(k)];
                fields.push_back(as_number);
                inline_.push_back(true);
                continue;
            }
            if (bytes_.size() % 2 != 0) bytes_.push_back(0);
            fields.push_back(add_data(encoded));
            inline_.push_back(false);
        }
        if (bytes_.size() % 2 != 0) bytes_.push_back(0);
        const auto directory = static_cast<std::uint32_t>(bytes_.size());
        put_u16(bytes_, little_endian_, static_cast<std::uint32_t>(entries_.size()));
        std::size_t inline_index = 0;
        for (std::size_t k = 0; k < entries_.size(); ++k) {
            const Entry& entry = entries_[k];
            put_u16(bytes_, little_endian_, entry.tag);
            put_u16(bytes_, little_endian_, entry.type);
            put_u32(bytes_, little_endian_, entry.count);
            if (!entry.value_field && inline_[inline_index++]) {
                // Inline values: their bytes as encoded, from the field's first byte on.
                for (int shift = 24; shift >= 0; shift -= 8) {
                    bytes_.push_back(static_cast<std::uint8_t>((fields[k] >> shift) & 0xff));
                }
            } else {
                put_u32(bytes_, little_endian_, fields[k]);
            }
        }
        put_u32(bytes_, little_endian_, 0);
        const std::uint32_t header_position = ifd_position.value_or(directory);
        Bytes header;
        put_u32(header, little_endian_, header_position);
        std::copy(header.begin(), header.end(), bytes_.begin() + 4);
        return bytes_;
    }

private:
    Bytes encode(const Entry& entry) const {
        Bytes out;
        for (std::uint32_t value : entry.values) {
            if (entry.type == field_type_short) {
                put_u16(out, little_endian_, value);
            } else if (entry.type == field_type_long) {
                put_u32(out, little_endian_, value);
            } else {
                out.push_back(static_cast<std::uint8_t>(value));
            }
        }
        return out;
    }

    bool little_endian_;
    Bytes bytes_;
    std::vector<Entry> entries_;
    std::vector<bool> inline_;
};

// A whole image as a test describes it; build_tiff turns it into a file.
struct Image {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint32_t bits_per_sample = 8;
    std::vector<std::uint16_t> samples;  // row-major, right-aligned values
    bool little_endian = false;
    std::uint32_t fill_order = 1;
    std::uint32_t compression = 1;
    std::uint32_t predictor = 1;
    std::uint32_t photometric = 1;
    std::uint32_t rows_per_strip = 0;        // 0: no RowsPerStrip tag, one strip
    std::optional<std::string> description;  // stored with a NUL added
    bool strips_last = false;                // strips after the IFD, so cutting the file cuts them
};

inline std::uint8_t reverse_bits(std::uint8_t byte) {
    std::uint8_t reversed = 0;
    for (int k = 0; k < 8; ++k)
        reversed = static_cast<std::uint8_t>(reversed | (((byte >> k) & 1) << (7 - k)));
    return reversed;
}

// The stored bytes of rows [first_row, first_row + row_count), before compression: horizontal
// differencing, then 16-bit samples in the file's byte order, then bits packed most significant
// first with each row completed to a byte, then under FillOrder 2 every byte's bits reversed.
inline Bytes pack_rows(const Image& image, std::uint32_t first_row, std::uint32_t row_count) {
    Bytes out;
    const std::uint32_t bits = image.bits_per_sample;
    const std::uint32_t mask = bits == 0 ? 0 : (bits >= 16 ? 0xffffu : ((1u << bits) - 1));
    for (std::uint32_t r = first_row; r < first_row + row_count; ++r) {
        std::uint32_t accumulator = 0;
        std::uint32_t filled = 0;
        std::uint32_t previous = 0;
        for (std::uint32_t c = 0; c < image.width; ++c) {
            std::uint32_t value = image.samples[std::size_t{r} * image.width + c] & mask;
            const std::uint32_t original = value;
            if (image.predictor == 2 && c > 0) value = (value - previous) & mask;
            previous = original;
            if (bits == 16 && image.little_endian) value = ((value >> 8) | (value << 8)) & 0xffff;
            for (std::uint32_t b = bits; b-- > 0;) {
                accumulator = (accumulator << 1) | ((value >> b) & 1);
                if (++filled == 8) {
                    out.push_back(static_cast<std::uint8_t>(accumulator));
                    accumulator = 0;
                    filled = 0;
                }
            }
        }
        if (filled != 0) out.push_back(static_cast<std::uint8_t>(accumulator << (8 - filled)));
    }
    if (image.fill_order == 2) {
        for (auto& byte : out)
            byte = reverse_bits(byte);
    }
    return out;
}

using Compressor = std::function<Bytes(const Bytes&)>;

inline std::size_t total_size(const std::vector<Bytes>& blocks) {
    std::size_t size = 0;
    for (const Bytes& block : blocks)
        size += block.size();
    return size;
}

inline Bytes no_compression(const Bytes& bytes) {
    return bytes;
}

// The entries that say how the samples are stored, strips or tiles alike.
inline void add_format_entries(TiffWriter& writer, const Image& image) {
    writer.add_entry(longs(pixdif::tag_image_width, {image.width}));
    writer.add_entry(longs(pixdif::tag_image_length, {image.height}));
    writer.add_entry(shorts(pixdif::tag_bits_per_sample, {image.bits_per_sample}));
    writer.add_entry(shorts(pixdif::tag_compression, {image.compression}));
    writer.add_entry(shorts(pixdif::tag_photometric, {image.photometric}));
    if (image.fill_order != 1) writer.add_entry(shorts(pixdif::tag_fill_order, {image.fill_order}));
}

// A valid file of the image, each strip's packed bytes passed through compress.
inline Bytes build_tiff(const Image& image, const Compressor& compress = no_compression) {
    const std::uint32_t rows_per_strip = image.rows_per_strip == 0 ? image.height : image.rows_per_strip;
    std::vector<Bytes> strips;
    for (std::uint32_t first = 0; first < image.height; first += rows_per_strip) {
        const std::uint32_t rows = std::min(rows_per_strip, image.height - first);
        strips.push_back(compress(pack_rows(image, first, rows)));
    }
    // With strips_last the strips start at first_strip, right after the IFD.
    const auto assemble = [&](std::uint32_t first_strip) {
        TiffWriter writer(image.little_endian);
        std::vector<std::uint32_t> offsets;
        std::vector<std::uint32_t> counts;
        for (const Bytes& strip : strips) {
            offsets.push_back(image.strips_last ? first_strip : writer.add_data(strip));
            counts.push_back(static_cast<std::uint32_t>(strip.size()));
            first_strip += counts.back();
        }
        add_format_entries(writer, image);
        if (image.description)
            writer.add_entry(ascii(pixdif::tag_image_description, *image.description + std::string(1, '\0')));
        writer.add_entry(longs(pixdif::tag_strip_offsets, offsets));
        writer.add_entry(shorts(pixdif::tag_samples_per_pixel, {1}));
        if (image.rows_per_strip != 0)
            writer.add_entry(longs(pixdif::tag_rows_per_strip, {image.rows_per_strip}));
        writer.add_entry(longs(pixdif::tag_strip_byte_counts, counts));
        if (image.predictor != 1) writer.add_entry(shorts(pixdif::tag_predictor, {image.predictor}));
        Bytes file = writer.finish();
        if (image.strips_last) {
            for (const Bytes& strip : strips)
                file.insert(file.end(), strip.begin(), strip.end());
        }
        return file;
    };
    if (!image.strips_last) return assemble(0);
    // The directory's size does not depend on the offsets' values: measure it, then place them.
    return assemble(static_cast<std::uint32_t>(assemble(0).size() - total_size(strips)));
}

// A 16-bit frame whose samples all have two equal bytes, as PackBits runs of 128 bytes, so that
// even a large frame is a small file. width * height must be a multiple of 64. A frame with runs
// missing ends its one strip early, and is refused at its last row.
inline Bytes constant_frame(std::uint32_t width, std::uint32_t height, std::uint8_t byte,
                            std::uint64_t runs_missing = 0) {
    const std::uint64_t size = std::uint64_t{width} * height * 2;
    Bytes strip;
    for (std::uint64_t k = 0; k + runs_missing < size / 128; ++k) {
        strip.push_back(0x81);
        strip.push_back(byte);
    }
    TiffWriter writer(false);
    const std::uint32_t data = writer.add_data(strip);
    writer.add_entry(longs(256, {width}));
    writer.add_entry(longs(257, {height}));
    writer.add_entry(shorts(258, {16}));
    writer.add_entry(shorts(259, {32773}));
    writer.add_entry(shorts(262, {1}));
    writer.add_entry(longs(273, {data}));
    writer.add_entry(longs(279, {static_cast<std::uint32_t>(strip.size())}));
    return writer.finish();
}

}  // namespace tiff_bytes
