// A file's bytes read back as TIFF: numbers in either byte order, the entries of the first IFD and
// the SHORT or LONG values they hold, for tests that check what a writer laid out or change one
// field of a file. Every read is bounds-checked (std::out_of_range past the end). Free of gtest.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace tiff_bytes
