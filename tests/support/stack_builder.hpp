// Multi-page TIFF files as bytes, classic or BigTIFF: each page an Image (tiff_builder.hpp) with its
// strips, values and IFD, the IFDs chained in page order. The positions of every IFD and of every
// next-IFD field are given back, so tests can bend the chain (a loop, a position past the end).
// Needs nothing beyond the standard library, so the fuzzer's corpus generator builds seeds with it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tiff_builder.hpp"

namespace tiff_bytes {

// An entry beyond the image's own, of any type: its count and its values as numbers of the
// type's size (a RATIONAL as its two LONGs, a DOUBLE as its bits, text as its bytes).
struct ExtraTag {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::vector<std::uint64_t> numbers;
};

// The text and its NUL, as an ASCII entry stores it.
inline ExtraTag ascii_tag(std::uint16_t tag, const std::string& text) {
    ExtraTag extra{tag, field_type_ascii, text.size() + 1,
                   std::vector<std::uint64_t>(text.begin(), text.end())};
    extra.numbers.push_back(0);
    return extra;
}

// The numbers in the byte order, each of the size field_type_size gives its type (1 for one
// that has none).
inline Bytes encode_numbers(const ExtraTag& extra, bool little_endian) {
    const std::uint32_t size = std::max<std::uint32_t>(1, pixdif::field_type_size(extra.type).number);
    Bytes out;
    for (const std::uint64_t number : extra.numbers) {
        for (std::uint32_t k = 0; k < size; ++k) {
            const std::uint32_t shift = 8 * (little_endian ? k : size - 1 - k);
            out.push_back(static_cast<std::uint8_t>(number >> shift));
        }
    }
    return out;
}

struct StackPage {
    Image image;
    std::vector<ExtraTag> extra_tags;           // merged with the image's entries in ascending tag order
    std::uint32_t new_subfile_type = 0;         // written when not 0
    std::optional<std::uint32_t> subfile_type;  // written when set
    std::optional<std::uint64_t> strip_offset;  // every strip's offset, in place of where it lies
    // When not empty, the page's strips as stored, in place of its samples packed and compressed:
    // for frames too large to hold as samples.
    std::vector<Bytes> stored_strips;
};

struct StackForm {
    bool big = false;  // BigTIFF: 8-byte counts and positions, 20-byte entries, LONG8 strip tables
    bool little_endian = false;
    bool shared_strips = false;       // every page's strip tables point at the first page's strips
    bool last_strips_at_end = false;  // the last page's strips after its IFD, so cutting the file cuts them
};

struct StackFile {
    Bytes bytes;
    std::vector<std::uint64_t> ifds;         // where each page's IFD starts
    std::vector<std::uint64_t> next_fields;  // where each IFD's next-IFD position is stored
};

inline void put_u64(Bytes& out, bool little_endian, std::uint64_t value) {
    const auto lo = static_cast<std::uint32_t>(value & 0xffffffffu);
    const auto hi = static_cast<std::uint32_t>(value >> 32);
    put_u32(out, little_endian, little_endian ? lo : hi);
    put_u32(out, little_endian, little_endian ? hi : lo);
}

// A count, value field or position in the size of the form.
inline void put_stack_field(Bytes& out, const StackForm& form, std::uint64_t value) {
    if (form.big) {
        put_u64(out, form.little_endian, value);
    } else {
        put_u32(out, form.little_endian, static_cast<std::uint32_t>(value));
    }
}

// Overwrites the field at position, say an IFD's next position.
inline void set_stack_field(Bytes& bytes, std::uint64_t position, const StackForm& form,
                            std::uint64_t value) {
    Bytes field;
    put_stack_field(field, form, value);
    std::copy(field.begin(), field.end(), bytes.begin() + static_cast<std::ptrdiff_t>(position));
}

namespace stack_detail {

struct StackEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint64_t count;
    Bytes values;  // encoded in the file's byte order
};

inline StackEntry numbers(const StackForm& form, std::uint16_t tag, std::uint16_t type,
                          const std::vector<std::uint64_t>& values) {
    Bytes encoded;
    for (const std::uint64_t value : values) {
        if (type == field_type_short) {
            put_u16(encoded, form.little_endian, static_cast<std::uint32_t>(value));
        } else if (type == field_type_long) {
            put_u32(encoded, form.little_endian, static_cast<std::uint32_t>(value));
        } else {
            put_u64(encoded, form.little_endian, value);
        }
    }
    return {tag, type, values.size(), encoded};
}

}  // namespace stack_detail

// The file of the pages, each page's strips passed through compress. The IFD of the last page
// ends the chain.
inline StackFile build_stack(const std::vector<StackPage>& pages, const StackForm& form,
                             const Compressor& compress = no_compression) {
    using stack_detail::numbers;
    using stack_detail::StackEntry;
    const bool le = form.little_endian;
    const std::uint64_t field_size = form.big ? 8 : 4;
    const std::uint16_t position_type = form.big ? pixdif::field_type_long8 : field_type_long;
    StackFile file;
    Bytes& out = file.bytes;
    out = le ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
    put_u16(out, le, form.big ? 43 : 42);
    if (form.big) {
        put_u16(out, le, 8);
        put_u16(out, le, 0);
    }
    const std::uint64_t first_field = out.size();
    put_stack_field(out, form, 0);
    std::vector<std::uint64_t> shared_offsets;
    std::vector<std::uint64_t> shared_counts;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        // The samples are packed in the file's byte order.
        Image image = pages[p].image;
        image.little_endian = le;
        const std::uint32_t rows_per_strip = image.rows_per_strip == 0 ? image.height : image.rows_per_strip;
        std::vector<std::uint64_t> offsets;
        std::vector<std::uint64_t> counts;
        const bool strips_after = form.last_strips_at_end && p + 1 == pages.size();
        Bytes late_strips;
        if (form.shared_strips && p > 0) {
            offsets = shared_offsets;
            counts = shared_counts;
        } else {
            for (std::uint32_t first = 0, k = 0; first < image.height; first += rows_per_strip, ++k) {
                const Bytes strip =
                    !pages[p].stored_strips.empty()
                        ? pages[p].stored_strips[k]
                        : compress(pack_rows(image, first, std::min(rows_per_strip, image.height - first)));
                // Strips after the IFD are placed once it is written; their offsets count from there.
                offsets.push_back(strips_after ? late_strips.size() : out.size());
                counts.push_back(strip.size());
                (strips_after ? late_strips : out)
                    .insert((strips_after ? late_strips : out).end(), strip.begin(), strip.end());
            }
            shared_offsets = offsets;
            shared_counts = counts;
        }
        if (pages[p].strip_offset) std::fill(offsets.begin(), offsets.end(), *pages[p].strip_offset);
        std::vector<StackEntry> entries;
        if (pages[p].new_subfile_type != 0)
            entries.push_back(numbers(form, 254, field_type_long, {pages[p].new_subfile_type}));
        if (pages[p].subfile_type)
            entries.push_back(numbers(form, 255, field_type_short, {*pages[p].subfile_type}));
        entries.push_back(numbers(form, pixdif::tag_image_width, field_type_long, {image.width}));
        entries.push_back(numbers(form, pixdif::tag_image_length, field_type_long, {image.height}));
        entries.push_back(
            numbers(form, pixdif::tag_bits_per_sample, field_type_short, {image.bits_per_sample}));
        entries.push_back(numbers(form, pixdif::tag_compression, field_type_short, {image.compression}));
        entries.push_back(numbers(form, pixdif::tag_photometric, field_type_short, {image.photometric}));
        if (image.fill_order != 1)
            entries.push_back(numbers(form, pixdif::tag_fill_order, field_type_short, {image.fill_order}));
        if (image.description) {
            Bytes text(image.description->begin(), image.description->end());
            text.push_back(0);
            entries.push_back({pixdif::tag_image_description, field_type_ascii, text.size(), text});
        }
        entries.push_back(numbers(form, pixdif::tag_strip_offsets, position_type, offsets));
        entries.push_back(numbers(form, pixdif::tag_samples_per_pixel, field_type_short, {1}));
        if (image.rows_per_strip != 0)
            entries.push_back(
                numbers(form, pixdif::tag_rows_per_strip, field_type_long, {image.rows_per_strip}));
        entries.push_back(numbers(form, pixdif::tag_strip_byte_counts, position_type, counts));
        if (image.predictor != 1)
            entries.push_back(numbers(form, pixdif::tag_predictor, field_type_short, {image.predictor}));
        if (!pages[p].extra_tags.empty()) {
            for (const ExtraTag& extra : pages[p].extra_tags)
                entries.push_back({extra.tag, extra.type, extra.count, encode_numbers(extra, le)});
            std::stable_sort(entries.begin(), entries.end(),
                             [](const StackEntry& a, const StackEntry& b) { return a.tag < b.tag; });
        }
        // Values that do not fit in their entry go before the IFD, each at an even position.
        std::vector<std::uint64_t> value_positions;
        std::uint64_t offsets_at = 0;
        for (const StackEntry& entry : entries) {
            if (entry.values.size() <= field_size) {
                value_positions.push_back(0);
                continue;
            }
            if (out.size() % 2 != 0) out.push_back(0);
            value_positions.push_back(out.size());
            out.insert(out.end(), entry.values.begin(), entry.values.end());
        }
        if (out.size() % 2 != 0) out.push_back(0);
        const std::uint64_t ifd = out.size();
        set_stack_field(out, p == 0 ? first_field : file.next_fields.back(), form, ifd);
        file.ifds.push_back(ifd);
        if (form.big) {
            put_u64(out, le, entries.size());
        } else {
            put_u16(out, le, static_cast<std::uint32_t>(entries.size()));
        }
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const StackEntry& entry = entries[k];
            put_u16(out, le, entry.tag);
            put_u16(out, le, entry.type);
            put_stack_field(out, form, entry.count);
            if (entry.tag == pixdif::tag_strip_offsets)
                offsets_at = entry.values.size() <= field_size ? out.size() : value_positions[k];
            if (entry.values.size() <= field_size) {
                Bytes value = entry.values;
                value.resize(field_size, 0);
                out.insert(out.end(), value.begin(), value.end());
            } else {
                put_stack_field(out, form, value_positions[k]);
            }
        }
        file.next_fields.push_back(out.size());
        put_stack_field(out, form, 0);
        if (strips_after) {
            const std::uint64_t start = out.size();
            out.insert(out.end(), late_strips.begin(), late_strips.end());
            const std::uint64_t value_size = form.big ? 8 : 4;
            for (std::size_t k = 0; k < offsets.size(); ++k) {
                Bytes value;
                if (form.big) {
                    put_u64(value, le, start + offsets[k]);
                } else {
                    put_u32(value, le, static_cast<std::uint32_t>(start + offsets[k]));
                }
                std::copy(value.begin(), value.end(),
                          out.begin() + static_cast<std::ptrdiff_t>(offsets_at + k * value_size));
            }
        }
    }
    return file;
}

// Frames of the same size and depth, each from its own samples.
inline std::vector<StackPage> frames_of(const Image& like,
                                        const std::vector<std::vector<std::uint16_t>>& samples) {
    std::vector<StackPage> pages;
    for (const auto& page_samples : samples) {
        StackPage page;
        page.image = like;
        page.image.samples = page_samples;
        pages.push_back(page);
    }
    return pages;
}

}  // namespace tiff_bytes
