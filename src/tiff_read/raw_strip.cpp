// Uncompressed strips: the stored bytes as they are, within the strip's byte count.
#include <cstring>

#include "diagnostics/diagnostics.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

void raw_begin_strip(StripState& strip, const StripPlace& place) {
    seek_input(*strip.stream, place.file_offset);
    strip.bytes_left = place.byte_count;
}

int raw_next_byte(StripState& strip) {
    if (strip.bytes_left == 0) input_error("too few codes.");
    --strip.bytes_left;
    // A byte the file does not hold is missing, as surely as one the budget does not allow.
    const int byte = read_byte(*strip.stream);
    if (byte < 0) input_error("too few codes.");
    return byte;
}

void raw_take_bytes(StripState& strip, unsigned char* destination, std::size_t count) {
    std::size_t taken = 0;
    while (taken < count) {
        if (strip.bytes_left == 0) input_error("too few codes.");
        std::size_t held = strip_bytes_held(strip, 1);
        if (held == 0) input_error("too few codes.");  // the file has ended inside the strip
        if (held > count - taken) held = count - taken;
        std::memcpy(destination + taken, strip.stream->next, held);
        strip.stream->next += held;
        strip.bytes_left -= static_cast<std::uint64_t>(held);
        taken += held;
    }
}

void raw_end_strip(StripState& strip) {
    if (strip.bytes_left != 0) input_error("too many codes.");
}

}  // namespace pixdif
