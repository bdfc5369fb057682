// The tags of a frame that the result keeps, read from the page's IFD in one pass over its
// entries, checked to lie in the file, and held big-endian in the input's record.
#include "tiff_read/kept_tags.hpp"

#include <array>
#include <cstdlib>

#include "diagnostics/diagnostics.hpp"
#include "raster/raster.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/input_state.hpp"
#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

namespace {

// Ascending, as the result's IFD takes them. The manual says why each of the others is left out.
constexpr std::uint16_t kept_tag_table[] = {
    tag_make,
    tag_model,
    tag_orientation,
    tag_x_resolution,
    tag_y_resolution,
    tag_x_position,
    tag_y_position,
    tag_resolution_unit,
    tag_date_time,
    tag_artist,
    tag_model_pixel_scale,
    tag_model_tiepoint,
    tag_model_transformation,
    tag_geo_key_directory,
    tag_geo_double_params,
    tag_geo_ascii_params,
};
static_assert(sizeof kept_tag_table / sizeof kept_tag_table[0] == kept_tag_kinds);

std::size_t kept_kind(std::uint16_t tag) {
    for (std::size_t k = 0; k < kept_tag_kinds; ++k) {
        if (kept_tag_table[k] == tag) return k;
    }
    return kept_tag_kinds;
}

// A kept tag as its entry says.
struct KeptEntry {
    bool found = false;  // in the IFD, of a type whose values can be copied
    bool cut = false;    // its values run past the end of the file
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::uint64_t values_position = 0;
    std::uint64_t values_size = 0;
    std::uint32_t number_size = 0;
};
using KeptEntries = std::array<KeptEntry, kept_tag_kinds>;

// The entry of each kept tag, the first one where a tag comes twice, as find_tag takes it. Its
// values stand in its value field when they fit, and lie where the field points otherwise.
void scan_kept_tags(std::uint64_t directory, KeptEntries& entries) {
    entries = KeptEntries{};
    const TiffForm& form = *input_state->form;
    seek_input(directory);
    const std::uint64_t entry_count =
        form.entry_count_size == 2 ? input_state->read_u16() : input_state->read_u64();
    for (std::uint64_t e = 0; e < entry_count; ++e) {
        const std::uint64_t entry_position = input_position();
        const std::uint16_t tag = input_state->read_u16();
        // Past the end of the file every entry reads as all ones, as in find_tag.
        if (tag == 0xffff && input_exhausted()) break;
        const std::size_t kind = kept_kind(tag);
        if (kind < kept_tag_kinds && !entries[kind].found) {
            KeptEntry& entry = entries[kind];
            entry.type = input_state->read_u16();
            entry.count = read_field();
            FieldTypeSize size = field_type_size(entry.type);
            if (entry.type >= field_type_long8 && &form != &big_tiff) size = FieldTypeSize{};
            if (size.value != 0) {
                entry.found = true;
                entry.number_size = size.number;
                // A count whose bytes do not fit in 64 bits cannot lie in any file.
                entry.cut = entry.count > UINT64_MAX / size.value;
                entry.values_size = entry.cut ? 0 : entry.count * size.value;
                entry.values_position =
                    entry.values_size <= form.field_size ? input_position() : read_field();
                if (entry.values_position > UINT64_MAX - entry.values_size) entry.cut = true;
            }
        }
        seek_input(entry_position + form.entry_size);
    }
    // The last byte of each tag's values must be in the file, as the last byte of an IFD must.
    for (KeptEntry& entry : entries) {
        if (!entry.found || entry.cut || entry.values_size == 0) continue;
        seek_input(entry.values_position + entry.values_size - 1);
        entry.cut = read_byte() < 0;
    }
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The values of every number of size bytes reversed, from the file's little-endian order.
void reverse_numbers(unsigned char* values, std::uint64_t values_size, std::uint32_t size) {
    if (size < 2) return;
    for (std::uint64_t at = 0; at + size <= values_size; at += size) {
        for (std::uint32_t k = 0; k < size / 2; ++k) {
            const unsigned char byte = values[at + k];
            values[at + k] = values[at + size - 1 - k];
            values[at + size - 1 - k] = byte;
        }
    }
}

}  // namespace

void read_kept_tags(std::uint64_t directory) {
    KeptTags& kept = input_state->kept;
    kept.count = 0;
    if (!input_state->keep_tags) return;
    KeptEntries entries;
    scan_kept_tags(directory, entries);
    std::uint64_t total = 0;
    for (const KeptEntry& entry : entries) {
        if (!entry.found) continue;
        if (entry.cut) input_error("tag values cut short.");
        total = add_saturating(total, entry.values_size);
    }
    // Every value lies in the file, so a few bytes never claim much memory; a large file's may.
    if (total > kept.capacity) {
        void* larger = total <= SIZE_MAX && memory_can_hold(total)
                           ? std::realloc(kept.values, static_cast<std::size_t>(total))
                           : nullptr;
        if (larger == nullptr) input_error("tag values memory allocation error.");
        kept.values = static_cast<unsigned char*>(larger);
        kept.capacity = total;
    }
    std::uint64_t at = 0;
    for (std::size_t k = 0; k < kept_tag_kinds; ++k) {
        const KeptEntry& entry = entries[k];
        if (!entry.found) continue;
        seek_input(entry.values_position);
        const std::size_t size = static_cast<std::size_t>(entry.values_size);
        const std::size_t got = read_block(kept.values + at, size);
        // A file that shrank since the check ends its values with the all ones of its end.
        for (std::size_t b = got; b < size; ++b)
            kept.values[at + b] = 0xff;
        if (input_state->image.little_endian)
            reverse_numbers(kept.values + at, entry.values_size, entry.number_size);
        kept.tags[kept.count++] = TagBytes{kept_tag_table[k], entry.type, entry.count, at, entry.values_size};
        at += entry.values_size;
    }
}

TagList kept_tiff_tags() {
    const KeptTags& kept = input_state->kept;
    return TagList{kept.tags.data(), kept.count, kept.values};
}

KeptTagSizes kept_tag_sizes(std::uint64_t directory) {
    KeptTagSizes sizes;
    if (!input_state->keep_tags) return sizes;
    KeptEntries entries;
    scan_kept_tags(directory, entries);
    for (const KeptEntry& entry : entries) {
        if (!entry.found || entry.cut) continue;
        ++sizes.count;
        sizes.value_size = add_saturating(sizes.value_size, entry.values_size);
        if (entry.values_size > classic_tiff.field_size) {
            sizes.classic_size =
                add_saturating(sizes.classic_size, add_saturating(entry.values_size, entry.values_size % 2));
        }
    }
    return sizes;
}

void release_kept_tags() {
    KeptTags& kept = input_state->kept;
    std::free(kept.values);
    kept.values = nullptr;
    kept.capacity = 0;
    kept.count = 0;
}

}  // namespace pixdif
