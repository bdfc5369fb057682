// The byte seams every decoder goes through, on the stream of the strip it decodes; the strip
// decoders behind one small table of operations; and the one table of storage forms, which ties
// each Compression value to its decoder and the row loops made with it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tiff_format/tiff_format.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/input_state.hpp"

namespace pixdif {

// 0 to 255, or -1 at or past the end of the file. The header, directory and tag readers fold
// the -1 into their results; the strip decoders refuse it, since a strip byte the file does not
// hold is missing.
inline int read_byte(InputStream& stream) {
    if (stream.next < stream.end) return *stream.next++;
    return refill_and_read_byte(stream);
}

inline int read_byte() {
    return read_byte(input_state->stream);
}

// The stored bytes of the current strip held in its stream from next on, at most bytes_left;
// refills first when fewer than wanted (at most the buffer's size) are held and the strip has more.
inline std::size_t strip_bytes_held(StripState& strip, std::size_t wanted) {
    const InputStream& stream = *strip.stream;
    const std::size_t budget = strip.bytes_left;
    auto held = static_cast<std::size_t>(stream.end - stream.next);
    if (held < wanted && held < budget) {
        ensure_buffered(*strip.stream, std::min(wanted, budget));
        held = static_cast<std::size_t>(stream.end - stream.next);
    }
    return std::min(held, budget);
}

// A decoder that cannot have the memory it needs. In the row loop this is the input's fault, with
// the message; a thread that decodes ahead gives the strip back to the row loop instead, which
// decodes it itself and so meets the shortage, or not, as a run of one thread would.
[[noreturn]] void strip_memory_error(const StripState& strip, const char* message);

// Every operation works on the caller's strip record, so that the row loop and each thread that
// decodes ahead decode strips side by side, each through its own.
struct StripDecoder {
    void (*begin_strip)(StripState& strip, const StripPlace& place);
    int (*next_byte)(
        StripState& strip);  // 0..255; a byte the strip cannot give ends the run with its message
    void (*end_strip)(StripState& strip);
    // The bulk form of count calls of next_byte, for whole rows: the same bytes, the same state
    // after them and the same messages, in the same order.
    void (*take_bytes)(StripState& strip, unsigned char* destination, std::size_t count);
};

void raw_begin_strip(StripState& strip, const StripPlace& place);
int raw_next_byte(StripState& strip);
void raw_end_strip(StripState& strip);
void raw_take_bytes(StripState& strip, unsigned char* destination, std::size_t count);

void lzw_begin_strip(StripState& strip, const StripPlace& place);
int lzw_next_byte(StripState& strip);
void lzw_end_strip(StripState& strip);
void lzw_take_bytes(StripState& strip, unsigned char* destination, std::size_t count);

void packbits_begin_strip(StripState& strip, const StripPlace& place);
int packbits_next_byte(StripState& strip);
void packbits_end_strip(StripState& strip);
void packbits_take_bytes(StripState& strip, unsigned char* destination, std::size_t count);

void deflate_begin_strip(StripState& strip, const StripPlace& place);
int deflate_next_byte(StripState& strip);
void deflate_end_strip(StripState& strip);
void deflate_take_bytes(StripState& strip, unsigned char* destination, std::size_t count);

void zstd_begin_strip(StripState& strip, const StripPlace& place);
int zstd_next_byte(StripState& strip);
void zstd_end_strip(StripState& strip);
void zstd_take_bytes(StripState& strip, unsigned char* destination, std::size_t count);

// The libraries' records in a strip record, released.
void deflate_release(StripState& strip);
void zstd_release(StripState& strip);

// A row loop instantiated with one of these, as a template argument, calls its operations
// directly: each is a constant the compiler reads out of the table, with no comparison of
// addresses in a constant expression (which GCC refuses in the sanitizer builds).
inline constexpr StripDecoder raw_strip_decoder{raw_begin_strip, raw_next_byte, raw_end_strip,
                                                raw_take_bytes};
inline constexpr StripDecoder lzw_strip_decoder{lzw_begin_strip, lzw_next_byte, lzw_end_strip,
                                                lzw_take_bytes};
inline constexpr StripDecoder packbits_strip_decoder{packbits_begin_strip, packbits_next_byte,
                                                     packbits_end_strip, packbits_take_bytes};
inline constexpr StripDecoder deflate_strip_decoder{deflate_begin_strip, deflate_next_byte, deflate_end_strip,
                                                    deflate_take_bytes};
inline constexpr StripDecoder zstd_strip_decoder{zstd_begin_strip, zstd_next_byte, zstd_end_strip,
                                                 zstd_take_bytes};

struct AheadContext;
struct AheadJob;

// A storage form: the Compression value it is stored under, its decoder, the row loops of strips
// and of tiles made with that decoder, the same for a thread's job of strips or tiles decoded ahead
// (read_ahead.hpp; null for a form that threads would only copy), and what releases the libraries'
// records its decoder keeps in a strip record (null when it keeps none). storage_forms.cpp holds
// the table, a row a form.
struct StorageForm {
    std::uint16_t compression;
    const StripDecoder* decoder;
    const void* (*strip_rows)(InputState& input);
    const void* (*tile_rows)(InputState& input);
    void (*strips_ahead)(AheadContext& context, AheadJob& job);
    void (*tiles_ahead)(AheadContext& context, AheadJob& job);
    void (*release)(StripState& strip);
};

// The form stored under a Compression value, or null for one the reader does not decode.
const StorageForm* find_storage_form(std::uint16_t compression);

// Releases what every form's decoder keeps in the record.
void release_strip_state(StripState& strip);

}  // namespace pixdif
