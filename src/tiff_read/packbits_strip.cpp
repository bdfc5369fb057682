// PackBits strips: runs opened by a header byte, expanded one decoded byte per call, so a run
// may go on across the end of a row but must be used up exactly where the strip ends.
#include <algorithm>
#include <cstring>

#include "diagnostics/diagnostics.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

namespace {

constexpr std::int32_t no_operation = 128;

// A stored byte within the strip's budget and the file.
int packbits_get_byte() {
    if (input_state->bytes_left == 0) input_error("MPB too few codes.");
    --input_state->bytes_left;
    const int byte = read_byte();
    if (byte < 0) input_error("MPB too few codes.");
    return byte;
}

// Whole runs while the buffer holds the longest run with a piece to spare and the destination has
// room for it: each run is copied or filled in 16-byte pieces, which may reach past its end into
// bytes that later runs overwrite. Ends at a run boundary, with repeat_byte as the byte path
// leaves it; gives the new count of bytes taken.
std::size_t packbits_take_runs(unsigned char* destination, std::size_t taken, std::size_t count) {
    constexpr std::size_t piece = 16;
    constexpr std::size_t longest_run = 128;
    InputStream& stream = input_state->stream;
    const std::size_t held =
        std::min<std::size_t>(input_state->bytes_left, static_cast<std::size_t>(stream.end - stream.next));
    if (held < 1 + longest_run + piece || count - taken < longest_run + piece) return taken;
    const unsigned char* in = stream.next;
    const unsigned char* const in_start = in;
    const unsigned char* const in_last = in + (held - (1 + longest_run + piece));
    unsigned char* out = destination + taken;
    unsigned char* const out_last = destination + (count - (longest_run + piece));
    std::int32_t repeat_byte = input_state->packbits.repeat_byte;
    while (in <= in_last && out <= out_last) {
        const std::uint32_t header = *in;
        if (header < no_operation) {
            const std::size_t length = header + 1;
            for (std::size_t k = 0; k < length; k += piece)
                std::memcpy(out + k, in + 1 + k, piece);
            in += 1 + length;
            out += length;
        } else if (header > no_operation) {
            const std::size_t length = 257 - header;
            repeat_byte = in[1];
            const std::uint64_t pattern = 0x0101010101010101u * static_cast<std::uint64_t>(repeat_byte);
            for (std::size_t k = 0; k < length; k += 8)
                std::memcpy(out + k, &pattern, sizeof pattern);
            in += 2;
            out += length;
        } else {
            ++in;
        }
    }
    stream.next = in;
    input_state->bytes_left -= static_cast<std::uint32_t>(in - in_start);
    input_state->packbits.repeat_byte = repeat_byte;
    return static_cast<std::size_t>(out - destination);
}

}  // namespace

void packbits_begin_strip(std::uint32_t file_offset, std::uint32_t byte_count) {
    seek_input(file_offset);
    input_state->packbits.run = 0;
    input_state->bytes_left = byte_count;
}

int packbits_next_byte() {
    PackBitsState& state = input_state->packbits;
    if (state.run == 0) {
        std::int32_t header = packbits_get_byte();
        while (header == no_operation)
            header = packbits_get_byte();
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

void packbits_take_bytes(unsigned char* destination, std::size_t count) {
    PackBitsState& state = input_state->packbits;
    InputStream& stream = input_state->stream;
    std::size_t taken = 0;
    // Each step is taken whole or not at all; whatever the buffer cannot serve (a budget spent,
    // the end of the file) goes through packbits_next_byte, which says what it means.
    while (taken < count) {
        if (state.run == 0) {
            taken = packbits_take_runs(destination, taken, count);
            if (taken == count) break;
        }
        if (state.run < 0) {
            const std::size_t copies = std::min(count - taken, static_cast<std::size_t>(-state.run));
            std::memset(destination + taken, state.repeat_byte, copies);
            state.run += static_cast<std::int32_t>(copies);
            taken += copies;
        } else if (state.run > 0) {
            const std::size_t held = strip_bytes_held(1);
            if (held == 0) input_error("MPB too few codes.");
            const std::size_t bytes = std::min({count - taken, static_cast<std::size_t>(state.run), held});
            std::memcpy(destination + taken, stream.next, bytes);
            stream.next += bytes;
            input_state->bytes_left -= static_cast<std::uint32_t>(bytes);
            state.run -= static_cast<std::int32_t>(bytes);
            taken += bytes;
        } else {
            // A header and the byte after it, or a no-operation header alone.
            if (strip_bytes_held(2) < 2) {
                destination[taken++] = static_cast<unsigned char>(packbits_next_byte());
                continue;
            }
            const std::int32_t header = *stream.next;
            if (header == no_operation) {
                ++stream.next;
                --input_state->bytes_left;
                continue;
            }
            const std::int32_t byte = stream.next[1];
            stream.next += 2;
            input_state->bytes_left -= 2;
            if (header > no_operation) {
                state.run = header - 256;
                state.repeat_byte = byte;
            } else {
                state.run = header;
            }
            destination[taken++] = static_cast<unsigned char>(byte);
        }
    }
}

void packbits_end_strip() {
    if (input_state->packbits.run != 0) input_error("MPB too many codes.");
    if (input_state->bytes_left != 0) input_error("MPB too many codes.");
}

}  // namespace pixdif
