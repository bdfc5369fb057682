// PackBits strips: runs opened by a header byte, expanded one decoded byte per call, so a run
// may go on across the end of a row but must be used up exactly where the strip ends.
#include <array>
#include <cstring>

#include "driver/diagnostics.hpp"
#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

namespace {

struct PackBitsState {
    std::int32_t run = 0;  // >0: literal bytes still to take one by one; <0: copies of repeat_byte still due
    std::int32_t repeat_byte = 0;
};

PackBitsState packbits_state;

// The rest of the current run, ready to hand out: a literal run in the input buffer, when all
// of it lay there within the strip's budget and was taken at its header, or a replicate run
// written out in full. run is 0 meanwhile. Taking a literal run's bytes early changes nothing
// that can be seen: no check looks at the budget or the stream before the run is used up, and
// a run left open ends the strip with the same message whatever the budget holds.
const unsigned char* pending_next = nullptr;
const unsigned char* pending_end = nullptr;
std::array<unsigned char, 128> replicated;

constexpr std::int32_t no_operation = 128;

// A stored byte within the strip's budget: 0 to 255, or -1 past the end of the file.
int packbits_get_byte() {
    if (input_state.bytes_left == 0) input_error("MPB too few codes.");
    --input_state.bytes_left;
    return read_byte();
}

// Reads the next run's header, after any no-operations, and gives the run's first byte.
int packbits_open_run() {
    PackBitsState& state = packbits_state;
    std::int32_t header = packbits_get_byte();
    while (header == no_operation)
        header = packbits_get_byte();
    if (header > no_operation) {
        state.repeat_byte = packbits_get_byte();
        // A -1 from past the end of the file is no byte value: its copies come from run.
        if (state.repeat_byte < 0) {
            state.run = header - 256;
            return state.repeat_byte;
        }
        const auto copies = static_cast<std::size_t>(257 - header);
        std::memset(replicated.data(), state.repeat_byte, copies);
        pending_next = replicated.data() + 1;
        pending_end = replicated.data() + copies;
        return state.repeat_byte;
    }
    // Compared as taken: a -1 from the end of the file sets run to -1, so one stored byte now
    // and one copy of repeat_byte after it.
    if (header >= 0) {
        const auto length = static_cast<std::uint32_t>(header) + 1;
        if (input_state.bytes_left >= length && ensure_buffered(length)) {
            input_state.bytes_left -= length;
            pending_next = input_state.stream.next + 1;
            pending_end = input_state.stream.next + length;
            input_state.stream.next = pending_end;
            return pending_next[-1];
        }
    }
    state.run = header;
    return packbits_get_byte();
}

// Everything but a byte of a pending run. Kept out of line, so that packbits_next_byte stays
// small enough to be inlined into the row loop.
[[gnu::noinline]] int packbits_next_run_byte() {
    PackBitsState& state = packbits_state;
    if (state.run == 0) return packbits_open_run();
    if (state.run > 0) {
        --state.run;
        return packbits_get_byte();
    }
    ++state.run;
    return state.repeat_byte;
}

}  // namespace

void packbits_begin_strip(std::uint32_t file_offset, std::uint32_t byte_count) {
    seek_input(file_offset);
    packbits_state.run = 0;
    pending_next = nullptr;
    pending_end = nullptr;
    input_state.bytes_left = byte_count;
}

int packbits_next_byte() {
    if (pending_next != pending_end) return *pending_next++;
    return packbits_next_run_byte();
}

void packbits_end_strip() {
    if (packbits_state.run != 0 || pending_next != pending_end) input_error("MPB too many codes.");
    if (input_state.bytes_left != 0) input_error("MPB too many codes.");
}

}  // namespace pixdif
