// The run from command line to output file, the offset text and the difference of two rows.
//
// Both inputs are read side by side, a row of each in turn, and each row of the result goes to
// the output as soon as it is made, so a run holds a few rows whatever the size of its frames.
// What it reports is what reading the first input whole, then the second, then writing would
// report: a fault of the first input ends the run at once; a fault of the second is reported
// only once the first has been read to its end without one; the size check, and every fault of
// the output, only once both inputs were read to their ends.
#include "driver/driver.hpp"

#include <cstdio>
#include <cstdlib>

#include "diagnostics/diagnostics.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/strip_decoder.hpp"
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

// The low 16 bits of a 32-bit sum, formed unsigned so that nothing overflows; an 8-bit first
// row is widened as it is read.
template <typename First>
void difference_16(const First* first, const std::uint16_t* second, std::uint32_t shift, std::size_t width,
                   std::uint16_t* result) {
    for (std::size_t c = 0; c < width; ++c)
        result[c] = static_cast<std::uint16_t>(first[c] + shift - second[c]);
}

// The low 8 bits of a sum depend only on the low 8 bits of its terms, so a result of 8 bits or
// fewer is formed in bytes; a 16-bit first row gives its low bytes.
template <typename First>
void difference_8(const First* first, const std::uint8_t* second, std::uint32_t shift, std::size_t width,
                  std::uint8_t* result) {
    const auto low_shift = static_cast<std::uint8_t>(shift);
    for (std::size_t c = 0; c < width; ++c) {
        result[c] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(first[c]) + low_shift - second[c]);
    }
}

void difference_row(const RowView& first, const RowView& second, std::int32_t offset, std::uint32_t width,
                    void* result) {
    const auto shift = static_cast<std::uint32_t>(offset);
    if (second.bytes_per_sample == 1) {
        const auto* b = static_cast<const std::uint8_t*>(second.samples);
        auto* out = static_cast<std::uint8_t*>(result);
        if (first.bytes_per_sample == 1) {
            difference_8(static_cast<const std::uint8_t*>(first.samples), b, shift, width, out);
        } else {
            difference_8(static_cast<const std::uint16_t*>(first.samples), b, shift, width, out);
        }
        return;
    }
    const auto* b = static_cast<const std::uint16_t*>(second.samples);
    auto* out = static_cast<std::uint16_t*>(result);
    if (first.bytes_per_sample == 1) {
        difference_16(static_cast<const std::uint8_t*>(first.samples), b, shift, width, out);
    } else {
        difference_16(static_cast<const std::uint16_t*>(first.samples), b, shift, width, out);
    }
}

namespace {

InputState first_input;
InputState second_input;

void read_to_end(InputState& input) {
    select_input(input);
    while (input.image.next_row < input.image.height)
        read_tiff_row();
}

// Before a fault of the second input is reported: the first input's faults win, wherever in
// its rows they are.
void read_first_to_end() {
    read_to_end(first_input);
}

// The run's output, removed by every way out of the process but success: a fault met after the
// new file was made ends the run through a reporter, and so through exit.
void abandon_output_at_exit() {
    abandon_tiff_output();
}

// What the two directories say: the second input's size and depth, which the result takes, and
// the first input's size.
struct Sizes {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bits_per_sample = 0;
    std::int32_t first_width = 0;
    std::int32_t first_height = 0;
    bool operator==(const Sizes&) const = default;
};

void open_inputs(const char* first_path, const char* second_path, Sizes& sizes, char** description) {
    select_input(first_input);
    open_tiff_image(first_path, &sizes.first_width, &sizes.first_height, nullptr, description);
    begin_tiff_rows();
    select_input(second_input);
    second_input.before_error = read_first_to_end;
    // The second input's description is read as the first's is, for the faults it can have.
    char* second_description = nullptr;
    open_tiff_image(second_path, &sizes.width, &sizes.height, &sizes.bits_per_sample, &second_description);
    std::free(second_description);
    begin_tiff_rows();
}

RowView row_view(const InputState& input, const void* samples) {
    return RowView{samples, input.image.bits_per_sample <= 8 ? 1u : 2u};
}

// Both inputs a row at a time, each result row into the output while it can take them.
void write_difference(std::int32_t offset, std::uint32_t width, std::uint32_t height, void* result,
                      bool& output_ok) {
    const bool byte_rows = second_input.image.bits_per_sample <= 8;
    for (std::uint32_t r = 0; r < height; ++r) {
        select_input(first_input);
        const RowView first = row_view(first_input, read_tiff_row());
        select_input(second_input);
        const RowView second = row_view(second_input, read_tiff_row());
        if (!output_ok) continue;
        difference_row(first, second, offset, width, result);
        output_ok = byte_rows ? write_tiff_byte_row(static_cast<const std::uint8_t*>(result))
                              : write_tiff_row(static_cast<const std::uint16_t*>(result));
    }
    // A first input larger than the second still has every row read, for its faults.
    read_to_end(first_input);
    second_input.before_error = nullptr;
}

void close_inputs() {
    select_input(first_input);
    close_tiff_image();
    select_input(second_input);
    close_tiff_image();
}

}  // namespace

void close_pixdif_inputs() {
    close_inputs();
}

int run_pixdif(int argc, char** argv) {
    if (argc == 2 && print_option_text(argv[1])) return 0;
    if (argc != 5) {
        std::fputs(usage_text, stderr);
        return 1;
    }
    const char* first_path = argv[1];
    const char* second_path = argv[2];
    const char* output_path = argv[3];

    // A process that makes many runs (the fuzzer's, whose refusals throw out of a run) starts
    // each with both inputs closed.
    close_inputs();

    Sizes sizes;
    char* description = nullptr;
    open_inputs(first_path, second_path, sizes, &description);
    const std::int32_t width = sizes.width;
    const std::int32_t height = sizes.height;
    const std::int32_t bits_per_sample = sizes.bits_per_sample;
    // The result takes the second input's size; a smaller first input has no sample for part of it.
    if (sizes.first_width < width || sizes.first_height < height) {
        read_to_end(first_input);
        read_to_end(second_input);
        fatal_message("image size mismatch.");
    }

    const std::uint64_t row_bytes =
        std::uint64_t{static_cast<std::uint32_t>(width)} * (bits_per_sample <= 8 ? 1 : 2);
    void* result = memory_can_hold(row_bytes) ? std::malloc(static_cast<std::size_t>(row_bytes)) : nullptr;
    if (result == nullptr) {
        read_to_end(first_input);
        read_to_end(second_input);
        fatal_message("cell memory allocation error (2).");
    }
    const std::int32_t offset = parse_offset(argv[4]);
    const auto columns = static_cast<std::uint32_t>(width);
    const auto rows = static_cast<std::uint32_t>(height);

    // Once, however many runs the process makes.
    static const bool abandon_registered = std::atexit(abandon_output_at_exit) == 0;
    (void)abandon_registered;
    bool output_ok = open_tiff_output(output_path, width, height, bits_per_sample, description);
    if (output_ok && tiff_output_in_place()) {
        // Written in place, the output cannot be taken back: the inputs are read to their ends
        // first, so that a fault in them leaves it as it was, and then read again. An input that
        // is the output itself is held in memory first, since writing would overwrite it.
        read_to_end(first_input);
        read_to_end(second_input);
        close_inputs();
        // The files are read afresh: one that changed in between no longer fits the rows of the
        // output and the result, and is refused as frames that do not match.
        Sizes again;
        char* description_again = nullptr;
        open_inputs(first_path, second_path, again, &description_again);
        if (!(again == sizes)) fatal_message("image size mismatch.");
        for (InputState* input : {&first_input, &second_input}) {
            select_input(*input);
            if (same_file_as_input(output_path) && !hold_whole_input()) {
                input_error("cell memory allocation error.");
            }
        }
        output_ok = open_tiff_output_in_place();
    }
    write_difference(offset, columns, rows, result, output_ok);
    close_inputs();
    if (!output_ok || !finish_tiff_output()) fail_tiff_output();
    return 0;
}

}  // namespace pixdif
