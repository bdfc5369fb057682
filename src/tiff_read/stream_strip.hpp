// The one shape of the library-backed decoders, Deflate and Zstandard: a strip is one stream of
// the library's, decoded a step at a time straight into the rows, or, for a small strip that the
// library can decode whole, decoded whole first and handed out from there. A decoder's own file is
// then its library's calls and one StreamCodec.
#pragma once

#include <cstddef>

#include "tiff_read/input_state.hpp"

namespace pixdif {

// The stored bytes asked of the stream at a time, so that a call of the library has a good part to
// work on.
inline constexpr std::size_t stream_input_step = std::size_t{1} << 16;

// The most decoded bytes of a strip held whole; strips of up to this many stored bytes fit in the
// input buffer, which they are decoded from.
inline constexpr std::size_t whole_strip_limit = std::size_t{1} << 20;
static_assert(whole_strip_limit <= input_buffer_size);

struct StreamCodec {
    // Makes the library's record in the strip record, or readies it for a new stream.
    void (*reset)(StripState& strip);
    // One call of the library on the stored bytes held, at most bytes_left, into room bytes at out;
    // gives the bytes written and sets library.ended where the stream ends. The library's faults
    // are raised here, with the codec's own messages.
    std::size_t (*step)(StripState& strip, unsigned char* out, std::size_t room);
    // Decodes stored bytes at in into exactly decoded bytes at out, its end and checksum included,
    // giving the stored bytes used; false where it does not decode to exactly those or cannot be
    // tried, which leaves the strip to the steps. Null for a codec that always streams.
    bool (*decode_whole)(StripState& strip, const unsigned char* in, std::size_t stored, unsigned char* out,
                         std::size_t decoded, std::size_t& used);
    const char* too_few;   // the stream, or the stored bytes, end before the rows
    const char* too_many;  // the stream holds more than its rows, or stored bytes follow it
};

void stream_begin_strip(StripState& strip, const StripPlace& place, const StreamCodec& codec);
void stream_take_bytes(StripState& strip, unsigned char* destination, std::size_t count,
                       const StreamCodec& codec);
void stream_end_strip(StripState& strip, const StreamCodec& codec);
// Frees the buffer of strips decoded whole.
void stream_release(StripState& strip);

}  // namespace pixdif
