// Uncompressed strips: the stored bytes as they are, within the strip's byte count.
#include <cstring>

#include "diagnostics/diagnostics.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

void raw_begin_strip(std::uint64_t file_offset, std::uint64_t byte_count) {
    seek_input(file_offset);
    input_state->bytes_left = byte_count;
}

int raw_next_byte() {
    if (input_state->bytes_left == 0) input_error("too few codes.");
    --input_state->bytes_left;
    // A byte the file does not hold is missing, as surely as one the budget does not allow.
    const int byte = read_byte();
    if (byte < 0) input_error("too few codes.");
    return byte;
}

void raw_take_bytes(unsigned char* destination, std::size_t count) {
    std::size_t taken = 0;
    while (taken < count) {
        if (input_state->bytes_left == 0) input_error("too few codes.");
        std::size_t held = strip_bytes_held(1);
        if (held == 0) input_error("too few codes.");  // the file has ended inside the strip
        if (held > count - taken) held = count - taken;
        std::memcpy(destination + taken, input_state->stream.next, held);
        input_state->stream.next += held;
        input_state->bytes_left -= static_cast<std::uint64_t>(held);
        taken += held;
    }
}

void raw_end_strip() {
    if (input_state->bytes_left != 0) input_error("too many codes.");
}

}  // namespace pixdif
