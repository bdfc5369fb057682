// PackBits strips: runs opened by a header byte, expanded one decoded byte per call, so a run
// may go on across the end of a row but must be used up exactly where the strip ends.
#include "driver/diagnostics.hpp"
#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

namespace {

struct PackBitsState {
    std::int32_t run = 0;  // >0: literal bytes still to take; <0: copies of repeat_byte still due
    std::int32_t repeat_byte = 0;
};

PackBitsState packbits_state;

constexpr std::int32_t no_operation = 128;

// A stored byte within the strip's budget: 0 to 255, or -1 past the end of the file.
int packbits_get_byte() {
    if (input_state.bytes_left == 0) input_error("MPB too few codes.");
    --input_state.bytes_left;
    return read_byte();
}

}  // namespace

void packbits_begin_strip(std::uint32_t file_offset, std::uint32_t byte_count) {
    seek_input(file_offset);
    packbits_state.run = 0;
    input_state.bytes_left = byte_count;
}

int packbits_next_byte() {
    PackBitsState& state = packbits_state;
    if (state.run == 0) {
        std::int32_t header = packbits_get_byte();
        while (header == no_operation)
            header = packbits_get_byte();
        // Compared as taken: a -1 from the end of the file opens a literal run with run -1,
        // so one stored byte now and one copy of repeat_byte after it.
        if (header > no_operation) {
            state.run = header - 256;
            state.repeat_byte = packbits_get_byte();
            return state.repeat_byte;
        }
        state.run = header;
        return packbits_get_byte();
    }
    if (state.run > 0) {
        --state.run;
        return packbits_get_byte();
    }
    ++state.run;
    return state.repeat_byte;
}

void packbits_end_strip() {
    if (packbits_state.run != 0) input_error("MPB too many codes.");
    if (input_state.bytes_left != 0) input_error("MPB too many codes.");
}

}  // namespace pixdif
