// The run from command line to output file, the offset text and the difference loop.
#include "driver/driver.hpp"

#include <cstdio>

#include "driver/diagnostics.hpp"
#include "tiff_read/tiff_read.hpp"
#include "tiff_write/tiff_write.hpp"

namespace pixdif {

std::int32_t parse_offset(const char* text) {
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\v' || *text == '\f' ||
           *text == '\r') {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    // Unsigned, so that any number of digits wraps modulo 2^32 instead of overflowing.
    std::uint32_t value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10u + static_cast<std::uint32_t>(*text - '0');
        ++text;
    }
    if (negative) value = 0u - value;
    return static_cast<std::int32_t>(value);
}

void compute_difference(const Raster& first, const Raster& second, std::int32_t offset, std::int32_t width,
                        std::int32_t height, Raster& result) {
    // The low 16 bits of a 32-bit sum, formed unsigned so that nothing overflows.
    const auto shift = static_cast<std::uint32_t>(offset);
    const auto columns = static_cast<std::size_t>(width);
    for (std::int32_t r = 0; r < height; ++r) {
        const std::uint16_t* first_row = first.rows[r];
        const std::uint16_t* second_row = second.rows[r];
        std::uint16_t* result_row = result.rows[r];
        for (std::size_t c = 0; c < columns; ++c) {
            result_row[c] = static_cast<std::uint16_t>(first_row[c] + shift - second_row[c]);
        }
    }
}

int run_pixdif(int argc, char** argv) {
    if (argc != 5) {
        std::fputs(usage_text, stderr);
        return 1;
    }
    const char* first_path = argv[1];
    const char* second_path = argv[2];
    const char* output_path = argv[3];

    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bits_per_sample = 0;
    Raster first;
    Raster second;
    char* first_description = nullptr;
    char* second_description = nullptr;
    read_tiff_image(first_path, &width, &height, &bits_per_sample, &first, &first_description);
    const std::int32_t first_width = width;
    const std::int32_t first_height = height;
    read_tiff_image(second_path, &width, &height, &bits_per_sample, &second, &second_description);
    // The result takes the second input's size; a smaller first input has no sample for part of it.
    if (first_width < width || first_height < height) fatal_message("image size mismatch.");

    // Asked first, so that a result the process cannot be given fails at once with its message.
    const std::uint64_t table_bytes = row_table_bytes(height);
    if (!memory_can_hold(table_bytes)) fatal_message("cell memory allocation error (1).");
    if (!memory_can_hold(raster_bytes(width, height) - table_bytes)) {
        fatal_message("cell memory allocation error (2).");
    }
    Raster result;
    result.rows = allocate_row_table(height);
    if (result.rows == nullptr) fatal_message("cell memory allocation error (1).");
    for (std::int32_t r = 0; r < height; ++r) {
        result.rows[r] = allocate_row(width);
        if (result.rows[r] == nullptr) fatal_message("cell memory allocation error (2).");
    }

    const std::int32_t offset = parse_offset(argv[4]);
    compute_difference(first, second, offset, width, height, result);
    write_tiff_image(output_path, width, height, bits_per_sample, result, first_description);
    return 0;
}

}  // namespace pixdif
