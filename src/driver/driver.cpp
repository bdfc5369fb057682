// The run from command line to output file, the offset text and the difference of two rows.
//
// Both inputs are read side by side, a row of each in turn, and each row of the result goes to
// the output as soon as it is made, so a run holds a few rows whatever the size of its frames.
// What it reports is what reading the first input whole, then the second, then writing would
// report: a fault of the first input ends the run at once; a fault of the second is reported
// only once the first has been read to its end without one; the size check, and every fault of
// the output, only once both inputs were read to their ends.
//
// Stacks are read a pair of pages at a time, each pair as above: frame k of the first input
// with frame k of the second, or with its only frame read again. Across pairs the first fault
// in the order of reading wins: nothing of a later pair is read before a pair is done. Page
// counts that do not pair are reported once the first pair was opened and its size checked and
// both inputs were then read whole, the first then the second. A second input of one frame is
// followed past it, for a fault in its chain, only after the last pair. Every fault of the output
// comes last.
#include "driver/driver.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The frames of each input, from their chains, walked before any row is read.
struct Stack {
    std::uint64_t first_frames = 1;
    std::uint64_t second_frames = 1;
    TiffOutputPlan plan;
    bool operator==(const Stack&) const = default;
};

// Every page of the result planned from what the IFDs say: the second input's frame size and
// depth with the description of the first input's frame.
Stack walk_inputs() {
    Stack stack;
    select_input(first_input);
    stack.first_frames = walk_tiff_pages();
    TiffPageCursor first_cursor = first_tiff_page();
    select_input(second_input);
    stack.second_frames = walk_tiff_pages();
    TiffPageCursor second_cursor = first_tiff_page();
    if (stack.second_frames != 1 && stack.second_frames != stack.first_frames) return stack;
    for (std::uint64_t k = 0; k < stack.first_frames; ++k) {
        select_input(first_input);
        if (k > 0) next_tiff_frame(first_cursor);
        const TiffFrameFacts first = tiff_frame_facts(first_cursor);
        select_input(second_input);
        if (k > 0 && stack.second_frames > 1) next_tiff_frame(second_cursor);
        const TiffFrameFacts second = tiff_frame_facts(second_cursor);
        // A size out of range is refused when its page is reached; the plan leaves it out.
        if (second.width < 0x80000000u && second.height < 0x80000000u) {
            plan_tiff_page(stack.plan, TiffPageShape{static_cast<std::uint32_t>(second.width),
                                                     static_cast<std::uint32_t>(second.height),
                                                     second.bits_per_sample, first.description_length});
        }
    }
    return stack;
}

// The rest of an input, every page after the one being read, for its faults.
void read_every_page(InputState& input) {
    read_to_end(input);
    char* description = nullptr;
    while (open_next_tiff_page(nullptr, nullptr, nullptr, &description)) {
        std::free(description);
        description = nullptr;
        begin_tiff_rows();
        read_to_end(input);
    }
}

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

// The second input's only frame, kept from the first pair for the pairs that follow when it is
// small enough: decoding an LZW dark frame again for every frame of a stack costs a third of the
// run. A larger one is decoded again each time, so that memory stays that of a few rows.
constexpr std::uint64_t held_frame_limit = std::uint64_t{64} << 20;
struct HeldFrame {
    unsigned char* samples = nullptr;  // null when the frame is read again for every pair
    std::size_t row_bytes = 0;
    bool ready = false;  // every row is held
};

// Room for the second input's frame, taken before its first row, when a stack needs it again.
void hold_frame(HeldFrame& held, const Stack& stack) {
    const ImageLayout& image = second_input.image;
    const std::uint64_t row_bytes = std::uint64_t{image.width} * (image.bits_per_sample <= 8 ? 1 : 2);
    const std::uint64_t bytes = row_bytes * image.height;
    if (stack.first_frames < 2 || stack.second_frames != 1 || bytes > held_frame_limit) return;
    if (!memory_can_hold(bytes)) return;
    held.samples = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(bytes)));
    held.row_bytes = static_cast<std::size_t>(row_bytes);
}

// Both inputs a row at a time, each result row into the output while it can take them. The
// second's rows come from held once it is ready, and fill it while it is not.
void write_difference(std::int32_t offset, std::uint32_t width, std::uint32_t height, void* result,
                      bool& output_ok, HeldFrame& held) {
    const bool byte_rows = second_input.image.bits_per_sample <= 8;
    for (std::uint32_t r = 0; r < height; ++r) {
        select_input(first_input);
        const RowView first = row_view(first_input, read_tiff_row());
        select_input(second_input);
        unsigned char* const held_row = held.samples == nullptr ? nullptr : held.samples + r * held.row_bytes;
        const void* second_samples = held.ready ? held_row : read_tiff_row();
        if (held_row != nullptr && !held.ready) std::memcpy(held_row, second_samples, held.row_bytes);
        const RowView second = row_view(second_input, second_samples);
        if (!output_ok) continue;
        difference_row(first, second, offset, width, result);
        output_ok = byte_rows ? write_tiff_byte_row(static_cast<const std::uint8_t*>(result))
                              : write_tiff_row(static_cast<const std::uint16_t*>(result));
    }
    // A first input larger than the second still has every row read, for its faults.
    read_to_end(first_input);
    second_input.before_error = nullptr;
    held.ready = held.samples != nullptr;
}

// Room for a result row of width samples; on failure, both inputs are read to their ends first.
void* result_row(void* row, std::uint64_t& room, std::uint32_t width, std::uint32_t bits_per_sample) {
    const std::uint64_t row_bytes = std::uint64_t{width} * (bits_per_sample <= 8 ? 1 : 2);
    if (row_bytes <= room) return row;
    void* larger =
        memory_can_hold(row_bytes) ? std::realloc(row, static_cast<std::size_t>(row_bytes)) : nullptr;
    if (larger == nullptr) {
        read_to_end(first_input);
        read_to_end(second_input);
        fatal_message("cell memory allocation error (2).");
    }
    room = row_bytes;
    return larger;
}

// The next pair of frames, checked as the first pair is; false after the last. A first input
// with more frames has each paired with the second's only frame, read again.
bool open_next_pair(const Stack& stack, Sizes& sizes, char** description, const HeldFrame& held) {
    select_input(first_input);
    const bool more = open_next_tiff_page(&sizes.first_width, &sizes.first_height, nullptr, description);
    if (more) begin_tiff_rows();
    select_input(second_input);
    second_input.before_error = read_first_to_end;
    char* second_description = nullptr;
    bool second_more = false;
    if (stack.second_frames > 1 || !more) {
        // A second input of one frame is still read to the end of its chain, for its faults.
        second_more =
            open_next_tiff_page(&sizes.width, &sizes.height, &sizes.bits_per_sample, &second_description);
        std::free(second_description);
    }
    if (stack.second_frames > 1 ? second_more != more : second_more) {
        // Only an input that changed since its chain was walked ends early or goes on.
        fatal_message("page count mismatch.");
    }
    if (!more) return false;
    if (stack.second_frames > 1) {
        begin_tiff_rows();
    } else if (!held.ready) {
        restart_tiff_rows();
    }
    if (sizes.first_width < sizes.width || sizes.first_height < sizes.height) {
        read_to_end(first_input);
        read_to_end(second_input);
        fatal_message("image size mismatch.");
    }
    return true;
}

// Every pair of frames, their rows into the output while it can take them; the first pair is
// open already.
void write_pages(const Stack& stack, Sizes sizes, std::int32_t offset, void* result, std::uint64_t room,
                 char* description, bool& output_ok) {
    char* page_description = description;
    HeldFrame held;
    hold_frame(held, stack);
    for (;;) {
        const auto width = static_cast<std::uint32_t>(sizes.width);
        result = result_row(result, room, width, static_cast<std::uint32_t>(sizes.bits_per_sample));
        write_difference(offset, width, static_cast<std::uint32_t>(sizes.height), result, output_ok, held);
        char* next_description = nullptr;
        if (!open_next_pair(stack, sizes, &next_description, held)) break;
        if (output_ok) {
            output_ok = next_tiff_page(sizes.width, sizes.height, sizes.bits_per_sample, next_description);
        }
        if (page_description != description) std::free(page_description);
        page_description = next_description;
    }
    // The last page's description is the writer's until the output is finished.
    second_input.before_error = nullptr;
    std::free(held.samples);
    std::free(result);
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

    std::uint64_t room = 0;
    void* result = result_row(nullptr, room, static_cast<std::uint32_t>(width),
                              static_cast<std::uint32_t>(bits_per_sample));
    const std::int32_t offset = parse_offset(argv[4]);

    const Stack stack = walk_inputs();
    if (stack.second_frames != 1 && stack.second_frames != stack.first_frames) {
        second_input.before_error = nullptr;
        select_input(first_input);
        read_every_page(first_input);
        select_input(second_input);
        read_every_page(second_input);
        fatal_message("page count mismatch.");
    }

    // Once, however many runs the process makes.
    static const bool abandon_registered = std::atexit(abandon_output_at_exit) == 0;
    (void)abandon_registered;
    bool output_ok =
        open_tiff_pages_output(output_path, stack.plan, width, height, bits_per_sample, description);
    if (output_ok && tiff_output_in_place()) {
        // Written in place, the output cannot be taken back: the inputs are read to their ends
        // first, so that a fault in them leaves it as it was, and then read again. An input that
        // is the output itself is held in memory first, since writing would overwrite it.
        bool reading_only = false;
        write_pages(stack, sizes, offset, nullptr, 0, nullptr, reading_only);
        close_inputs();
        // The files are read afresh: one that changed in between no longer fits the rows of the
        // output and the result, and is refused as frames that do not match.
        Sizes again;
        char* description_again = nullptr;
        open_inputs(first_path, second_path, again, &description_again);
        if (!(again == sizes) || !(walk_inputs() == stack)) fatal_message("image size mismatch.");
        for (InputState* input : {&first_input, &second_input}) {
            select_input(*input);
            if (same_file_as_input(output_path) && !hold_whole_input()) {
                input_error("cell memory allocation error.");
            }
        }
        output_ok = open_tiff_output_in_place();
    }
    write_pages(stack, sizes, offset, result, room, description, output_ok);
    close_inputs();
    if (!output_ok || !finish_tiff_output()) fail_tiff_output();
    return 0;
}

}  // namespace pixdif
