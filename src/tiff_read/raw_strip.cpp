// Uncompressed strips: the stored bytes as they are, within the strip's byte count.
#include "driver/diagnostics.hpp"
#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

void raw_begin_strip(std::uint32_t file_offset, std::uint32_t byte_count) {
    seek_input(file_offset);
    input_state.bytes_left = byte_count;
}

int raw_next_byte() {
    if (input_state.bytes_left == 0) input_error("too few codes.");
    --input_state.bytes_left;
    return read_byte();
}

void raw_end_strip() {
    if (input_state.bytes_left != 0) input_error("too many codes.");
}

}  // namespace pixdif
