// The image writer: a big-endian, uncompressed TIFF with one IFD of 11 or 12 entries, strips of
// at most 8192 bytes (a longer row makes a strip by itself), the header written last.
#include "tiff_write/tiff_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pixdif {

namespace {

constexpr std::uint64_t strip_size_limit = 8192;
constexpr std::uint64_t file_size_limit = std::uint64_t{1} << 32;  // positions are LONGs
constexpr std::uint16_t type_ascii = 2;
constexpr std::uint16_t type_short = 3;
constexpr std::uint16_t type_long = 4;

constexpr std::size_t output_buffer_size = std::size_t{1} << 20;
unsigned char output_buffer[output_buffer_size];

struct OutputState {
    const char* path = nullptr;
    int descriptor = -1;
    unsigned char* next = output_buffer;  // where the next byte goes
    std::uint64_t flushed = 0;            // bytes already handed to the file
    bool failed = false;                  // a write failed; the file will be removed
    std::int64_t strip_byte_count = 0;    // pixel bytes written into the current strip
};

OutputState output_state;

[[noreturn]] void output_error(const char* message) {
    std::fprintf(stderr, "%s : %s\n", output_state.path, message);
    std::exit(1);
}

// Removes what a failed run wrote, but only a regular file: never a device or what a link names.
[[noreturn]] void abandon_output(const char* message) {
    if (output_state.descriptor >= 0) close(output_state.descriptor);
    output_state.descriptor = -1;
    struct stat status {};
    if (lstat(output_state.path, &status) == 0 && S_ISREG(status.st_mode)) unlink(output_state.path);
    output_error(message);
}

bool write_all(const unsigned char* bytes, std::size_t count, std::uint64_t position) {
    while (count > 0) {
        const ssize_t done = pwrite(output_state.descriptor, bytes, count, static_cast<off_t>(position));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        bytes += done;
        count -= static_cast<std::size_t>(done);
        position += static_cast<std::uint64_t>(done);
    }
    return true;
}

void flush_output() {
    const auto count = static_cast<std::size_t>(output_state.next - output_buffer);
    if (!write_all(output_buffer, count, output_state.flushed)) abandon_output("file not stored.");
    output_state.flushed += count;
    output_state.next = output_buffer;
}

inline void put_byte(std::uint32_t byte) {
    if (output_state.next == output_buffer + output_buffer_size) flush_output();
    *output_state.next++ = static_cast<unsigned char>(byte);
}

// Pixel bytes are counted into their strip; numbers and padding are not.
inline void put_pixel_byte(std::uint32_t byte) {
    put_byte(byte);
    ++output_state.strip_byte_count;
}

void put_u16_be(std::uint32_t value) {
    put_byte((value >> 8) & 0xff);
    put_byte(value & 0xff);
}

void put_u32_be(std::uint32_t value) {
    put_u16_be(value >> 16);
    put_u16_be(value & 0xffff);
}

std::uint64_t output_position() {
    return output_state.flushed + static_cast<std::uint64_t>(output_state.next - output_buffer);
}

// Whole rows of 8 or 16-bit samples go into the buffer with no test per byte, when the row fits
// in it; the bytes are those of the byte path.
bool put_whole_row(const std::uint16_t* row, std::uint32_t width, std::uint32_t bytes_per_sample) {
    const std::size_t count = std::size_t{width} * bytes_per_sample;
    if (count > output_buffer_size) return false;
    const auto free_bytes = static_cast<std::size_t>(output_buffer + output_buffer_size - output_state.next);
    if (count > free_bytes) flush_output();
    unsigned char* const out = output_state.next;
    if (bytes_per_sample == 1) {
        for (std::size_t c = 0; c < width; ++c)
            out[c] = static_cast<unsigned char>(row[c] & 0xffu);
    } else {
        for (std::size_t c = 0; c < width; ++c) {
            out[2 * c] = static_cast<unsigned char>(row[c] >> 8);
            out[2 * c + 1] = static_cast<unsigned char>(row[c] & 0xffu);
        }
    }
    output_state.next += count;
    output_state.strip_byte_count += static_cast<std::int64_t>(count);
    return true;
}

// The low bits_per_sample bits of each sample, most significant first, the row completed with
// zero bits to a whole byte.
void put_row(const std::uint16_t* row, std::uint32_t width, std::uint32_t bits_per_sample) {
    const bool whole_bytes = bits_per_sample == 8 || bits_per_sample == 16;
    if (whole_bytes && put_whole_row(row, width, bits_per_sample / 8)) return;
    if (bits_per_sample == 8) {
        for (std::uint32_t c = 0; c < width; ++c)
            put_pixel_byte(row[c] & 0xffu);
    } else if (bits_per_sample == 16) {
        for (std::uint32_t c = 0; c < width; ++c) {
            put_pixel_byte(std::uint32_t{row[c]} >> 8);
            put_pixel_byte(row[c] & 0xffu);
        }
    } else {
        std::uint32_t byte = 0;
        std::uint32_t mask = 0x80;
        for (std::uint32_t c = 0; c < width; ++c) {
            for (std::uint32_t bit = bits_per_sample; bit-- > 0;) {
                if ((row[c] >> bit) & 1u) byte |= mask;
                if (mask == 0x01) {
                    put_pixel_byte(byte);
                    byte = 0;
                    mask = 0x80;
                } else {
                    mask >>= 1;
                }
            }
        }
        if (mask != 0x80) put_pixel_byte(byte);
    }
}

void put_entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    put_u16_be(tag);
    put_u16_be(type);
    put_u32_be(count);
    if (type == type_short) {
        put_u16_be(value);
        put_u16_be(0);
    } else {
        put_u32_be(value);
    }
}

// ImageWidth and ImageLength are SHORTs while they fit, LONGs beyond.
void put_dimension_entry(std::uint16_t tag, std::uint32_t value) {
    if (value > 0xffff) {
        put_entry(tag, type_long, 1, value);
    } else {
        put_entry(tag, type_short, 1, value);
    }
}

}  // namespace

void write_tiff_image(const char* path, std::int32_t width, std::int32_t height, std::int32_t bits_per_sample,
                      const Raster& raster, const char* description) {
    output_state = OutputState{};
    output_state.path = path;
    if (width <= 0 || height <= 0 || bits_per_sample <= 0 || bits_per_sample > 16) {
        output_error("file not stored.");
    }
    const auto columns = static_cast<std::uint32_t>(width);
    const auto rows = static_cast<std::uint32_t>(height);
    const auto bits = static_cast<std::uint32_t>(bits_per_sample);

    // Every size and position in 64 bits, and the whole file checked before anything is opened.
    const std::uint64_t bytes_per_row = (std::uint64_t{columns} * bits + 7) / 8;
    const std::uint64_t rows_per_strip =
        bytes_per_row <= strip_size_limit ? strip_size_limit / bytes_per_row : 1;
    const std::uint64_t strip_count = (rows + rows_per_strip - 1) / rows_per_strip;
    const std::uint64_t description_length = description == nullptr ? 0 : std::strlen(description) + 1;
    const std::uint64_t data_start =
        description_length <= 4 ? 8 : 8 + description_length + (description_length % 2);
    const std::uint64_t data_end = data_start + bytes_per_row * rows;
    const std::uint64_t array_position = data_end + (data_end % 2);
    const std::uint64_t ifd_position = array_position + (strip_count > 1 ? 8 * strip_count : 0);
    const std::uint32_t entry_count = description == nullptr ? 11 : 12;
    const std::uint64_t file_size = ifd_position + 2 + 12 * std::uint64_t{entry_count} + 4;
    if (file_size >= file_size_limit) output_error("file not stored.");

    do {
        output_state.descriptor = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (output_state.descriptor < 0 && errno == EINTR);
    if (output_state.descriptor < 0) output_error("file not stored.");

    auto* strip_byte_counts = static_cast<std::uint32_t*>(std::malloc(strip_count * sizeof(std::uint32_t)));
    if (strip_byte_counts == nullptr) abandon_output("TIFF work memory allocation error.");

    // The header's 8 bytes stay zero until the end, so a file cut short never looks complete.
    for (int k = 0; k < 8; ++k)
        put_byte(0);
    if (description_length > 4) {
        for (std::uint64_t k = 0; k < description_length; ++k) {
            put_byte(static_cast<unsigned char>(description[k]));
        }
        if (description_length % 2 != 0) put_byte(0);
    }

    for (std::uint32_t r = 0; r < rows; ++r) {
        if (r % rows_per_strip == 0) output_state.strip_byte_count = 0;
        put_row(raster.rows[r], columns, bits);
        if (r + 1 == rows || (r + 1) % rows_per_strip == 0) {
            strip_byte_counts[r / rows_per_strip] = static_cast<std::uint32_t>(output_state.strip_byte_count);
        }
    }
    if (output_position() % 2 != 0) put_byte(0);

    if (strip_count > 1) {
        std::uint64_t strip_position = data_start;
        for (std::uint64_t k = 0; k < strip_count; ++k) {
            put_u32_be(static_cast<std::uint32_t>(strip_position));
            strip_position += strip_byte_counts[k];
        }
        for (std::uint64_t k = 0; k < strip_count; ++k)
            put_u32_be(strip_byte_counts[k]);
    }

    assert(output_position() == ifd_position);
    put_u16_be(entry_count);
    put_dimension_entry(256, columns);
    put_dimension_entry(257, rows);
    put_entry(258, type_short, 1, bits);
    put_entry(259, type_short, 1, 1);
    put_entry(262, type_short, 1, bits == 1 ? 0 : 1);  // WhiteIsZero for bilevel, BlackIsZero else
    put_entry(266, type_short, 1, 1);
    if (description != nullptr) {
        put_u16_be(270);
        put_u16_be(type_ascii);
        put_u32_be(static_cast<std::uint32_t>(description_length));
        if (description_length <= 4) {
            for (std::uint64_t k = 0; k < 4; ++k) {
                put_byte(k < description_length ? static_cast<unsigned char>(description[k]) : 0u);
            }
        } else {
            put_u32_be(8);
        }
    }
    const auto strip_array = static_cast<std::uint32_t>(array_position);
    put_entry(273, type_long, static_cast<std::uint32_t>(strip_count),
              strip_count > 1 ? strip_array : static_cast<std::uint32_t>(data_start));
    put_entry(277, type_short, 1, 1);
    put_entry(278, type_short, 1, static_cast<std::uint32_t>(rows_per_strip));
    put_entry(
        279, type_long, static_cast<std::uint32_t>(strip_count),
        strip_count > 1 ? strip_array + 4 * static_cast<std::uint32_t>(strip_count) : strip_byte_counts[0]);
    put_entry(284, type_short, 1, 1);
    put_u32_be(0);
    flush_output();

    const unsigned char header[8] = {0x4d,
                                     0x4d,
                                     0x00,
                                     0x2a,
                                     static_cast<unsigned char>(ifd_position >> 24),
                                     static_cast<unsigned char>(ifd_position >> 16),
                                     static_cast<unsigned char>(ifd_position >> 8),
                                     static_cast<unsigned char>(ifd_position)};
    if (!write_all(header, sizeof header, 0)) abandon_output("file not stored.");
    std::free(strip_byte_counts);
    const int descriptor = output_state.descriptor;
    output_state.descriptor = -1;
    if (close(descriptor) != 0) abandon_output("file not stored.");
}

}  // namespace pixdif
