// A file's bytes read back as TIFF: numbers in either byte order, the entries of the first IFD and
// the SHORT or LONG values they hold, and every IFD of a chain in either form, for tests that
// check what a writer laid out or change one field of a file. Every read is bounds-checked
// (std::out_of_range past the end). Free of gtest.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "tiff_builder.hpp"

namespace tiff_bytes {

inline bool is_little_endian(const Bytes& file) {
    return file.at(0) == 'I';
}

// The number of size bytes (1 to 4) at position.
inline std::uint32_t get_number(const Bytes& file, std::size_t position, std::size_t size,
                                bool little_endian) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < size; ++k)
        value = (value << 8) | file.at(position + (little_endian ? size - 1 - k : k));
    return value;
}

// Writes value as a number of size bytes at position; bytes that would lie past the end are left out.
inline void set_number(Bytes& file, std::size_t position, std::size_t size, bool little_endian,
                       std::uint32_t value) {
    for (std::size_t k = 0; k < size && position + k < file.size(); ++k) {
        const std::size_t shift = 8 * (little_endian ? k : size - 1 - k);
        file[position + k] = static_cast<std::uint8_t>(value >> shift);
    }
}

// Where the header says the first IFD is.
inline std::uint32_t directory_position(const Bytes& file) {
    return get_number(file, 4, 4, is_little_endian(file));
}

// One entry of the IFD: where it lies and what it says.
struct EntryView {
    std::size_t position = 0;
    std::uint32_t tag = 0;
    std::uint32_t type = 0;
    std::uint32_t count = 0;
    std::uint32_t value_field = 0;  // as a number in the file's byte order
};

inline std::vector<EntryView> directory_entries(const Bytes& file) {
    const bool little_endian = is_little_endian(file);
    const std::size_t directory = directory_position(file);
    const std::size_t count = get_number(file, directory, 2, little_endian);
    std::vector<EntryView> entries;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t position = directory + 2 + 12 * k;
        entries.push_back({position, get_number(file, position, 2, little_endian),
                           get_number(file, position + 2, 2, little_endian),
                           get_number(file, position + 4, 4, little_endian),
                           get_number(file, position + 8, 4, little_endian)});
    }
    return entries;
}

// The size of one value of a SHORT or LONG entry.
inline std::size_t value_size(const EntryView& entry) {
    return entry.type == field_type_short ? 2 : 4;
}

// Where the entry's values are: in its value field when they fit, elsewhere where it points.
inline std::size_t values_position(const EntryView& entry) {
    return std::size_t{entry.count} * value_size(entry) <= 4 ? entry.position + 8 : entry.value_field;
}

inline std::vector<std::uint32_t> entry_values(const Bytes& file, const EntryView& entry) {
    const std::size_t size = value_size(entry);
    const std::size_t start = values_position(entry);
    std::vector<std::uint32_t> values;
    for (std::size_t k = 0; k < entry.count; ++k)
        values.push_back(get_number(file, start + k * size, size, is_little_endian(file)));
    return values;
}

// An IFD of a chain, classic or BigTIFF: where it lies, where its entries and their values lie
// and what those are (the bytes of an ASCII entry, the numbers of a SHORT, LONG or LONG8 one, for
// every type the values' bytes as stored), and where it links to.
struct ChainEntry {
    std::uint64_t position = 0;
    std::uint32_t tag = 0;
    std::uint32_t type = 0;
    std::uint64_t count = 0;
    std::uint64_t values_position = 0;
    std::vector<std::uint64_t> values;
    Bytes stored;  // count values of the type's size, in the file's byte order
};
struct ChainDirectory {
    std::uint64_t position = 0;
    std::uint64_t end = 0;  // past its next-IFD position
    std::vector<ChainEntry> entries;
    std::uint64_t next = 0;

    const ChainEntry& entry(std::uint32_t tag) const {
        for (const ChainEntry& found : entries) {
            if (found.tag == tag) return found;
        }
        throw std::out_of_range("no such entry");
    }
};

// A number of 1, 2, 4 or 8 bytes.
inline std::uint64_t get_wide_number(const Bytes& file, std::size_t position, std::size_t size,
                                     bool little_endian) {
    if (size <= 4) return get_number(file, position, size, little_endian);
    const std::uint64_t first = get_number(file, position, 4, little_endian);
    const std::uint64_t second = get_number(file, position + 4, 4, little_endian);
    return little_endian ? (second << 32) | first : (first << 32) | second;
}

// Every IFD from the header's on, in the order of the chain; at most limit of them.
inline std::vector<ChainDirectory> directory_chain(const Bytes& file, std::size_t limit = 100000) {
    const bool little_endian = is_little_endian(file);
    const bool big = get_number(file, 2, 2, little_endian) == 43;
    const std::size_t field = big ? 8 : 4;
    std::vector<ChainDirectory> chain;
    std::uint64_t position = get_wide_number(file, big ? 8 : 4, field, little_endian);
    while (position != 0 && chain.size() < limit) {
        ChainDirectory directory;
        directory.position = position;
        const std::size_t count_size = big ? 8 : 2;
        const std::size_t entry_size = big ? 20 : 12;
        const std::uint64_t count = get_wide_number(file, position, count_size, little_endian);
        for (std::uint64_t k = 0; k < count; ++k) {
            const std::size_t at = position + count_size + k * entry_size;
            ChainEntry entry;
            entry.position = at;
            entry.tag = get_number(file, at, 2, little_endian);
            entry.type = get_number(file, at + 2, 2, little_endian);
            const std::uint64_t values = get_wide_number(file, at + 4, field, little_endian);
            entry.count = values;
            const std::size_t size = entry.type == 3 ? 2 : entry.type == 4 ? 4 : entry.type == 16 ? 8 : 1;
            const std::uint32_t stored_size = std::max<std::uint32_t>(
                1, pixdif::field_type_size(static_cast<std::uint16_t>(entry.type)).value);
            entry.values_position = values * stored_size <= field
                                        ? at + 4 + field
                                        : get_wide_number(file, at + 4 + field, field, little_endian);
            for (std::uint64_t v = 0; v < values * stored_size; ++v)
                entry.stored.push_back(file.at(entry.values_position + v));
            for (std::uint64_t v = 0; size == stored_size && v < values; ++v)
                entry.values.push_back(
                    get_wide_number(file, entry.values_position + v * size, size, little_endian));
            directory.entries.push_back(entry);
        }
        const std::size_t next_at = position + count_size + count * entry_size;
        directory.next = get_wide_number(file, next_at, field, little_endian);
        directory.end = next_at + field;
        position = directory.next;
        chain.push_back(directory);
    }
    return chain;
}

}  // namespace tiff_bytes
