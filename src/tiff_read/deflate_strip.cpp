// Deflate strips (zlib streams, Compression 8 and 32946), in the shape of stream_strip.hpp. A strip
// that decodes to at most whole_strip_limit bytes, as writers store camera frames, is decoded whole
// by libdeflate, which is half again as fast as zlib. Any other strip, and any strip libdeflate does
// not decode to exactly its rows, is inflated by zlib straight into the rows, so that the memory a
// strip takes is zlib's window, whatever the strip declares; zlib, step by step, is what names a
// fault and finds the row where it shows.
#define ZLIB_CONST
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "diagnostics/diagnostics.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/stream_strip.hpp"
#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

namespace {

void deflate_reset(StripState& strip) {
    DeflateState& state = strip.deflate;
    if (state.inflater == nullptr) {
        auto* inflater = static_cast<z_stream*>(std::calloc(1, sizeof(z_stream)));
        if (inflater == nullptr) strip_memory_error(strip, "Deflate memory allocation error.");
        if (inflateInit(inflater) != Z_OK) {
            std::free(inflater);
            strip_memory_error(strip, "Deflate memory allocation error.");
        }
        state.inflater = inflater;
    } else if (inflateReset(state.inflater) != Z_OK) {
        strip_memory_error(strip, "Deflate memory allocation error.");
    }
}

// A strip whole, by libdeflate: the stream ended, checksum and all, with the rows' last byte, as
// zlib would find it.
bool deflate_decode_whole(StripState& strip, const unsigned char* in, std::size_t stored, unsigned char* out,
                          std::size_t decoded, std::size_t& used) {
    DeflateState& state = strip.deflate;
    if (state.whole_decoder == nullptr) {
        state.whole_decoder = libdeflate_alloc_decompressor();
        if (state.whole_decoder == nullptr) return false;
    }
    return libdeflate_zlib_decompress_ex(state.whole_decoder, in, stored, out, decoded, &used, nullptr) ==
           LIBDEFLATE_SUCCESS;
}

// One call of inflate. A strip whose stored bytes are used up while the stream wants more has
// lost its end, and a stream zlib cannot read is damaged.
std::size_t inflate_step(StripState& strip, unsigned char* out, std::size_t room) {
    InputStream& stream = *strip.stream;
    z_stream& inflater = *strip.deflate.inflater;
    const std::size_t held = std::min<std::size_t>(strip_bytes_held(strip, stream_input_step), UINT_MAX);
    inflater.next_in = stream.next;
    inflater.avail_in = static_cast<uInt>(held);
    inflater.next_out = out;
    inflater.avail_out = static_cast<uInt>(std::min<std::size_t>(room, UINT_MAX));
    const int status = inflate(&inflater, Z_NO_FLUSH);
    const std::size_t used = held - inflater.avail_in;
    stream.next += used;
    strip.bytes_left -= static_cast<std::uint64_t>(used);
    const std::size_t written = static_cast<std::size_t>(inflater.next_out - out);
    if (status == Z_STREAM_END) {
        strip.library.ended = true;
    } else if (status == Z_BUF_ERROR || (status == Z_OK && used == 0 && written == 0)) {
        // No progress: every stored byte the strip and the file hold is used.
        input_error("Deflate too few codes.");
    } else if (status == Z_MEM_ERROR) {
        strip_memory_error(strip, "Deflate memory allocation error.");
    } else if (status != Z_OK) {
        input_error("Deflate data error.");  // a bad block, a preset dictionary or a wrong checksum
    }
    return written;
}

constexpr StreamCodec deflate_codec{deflate_reset, inflate_step, deflate_decode_whole,
                                    "Deflate too few codes.", "Deflate too many codes."};

}  // namespace

void deflate_begin_strip(StripState& strip, const StripPlace& place) {
    stream_begin_strip(strip, place, deflate_codec);
}

void deflate_take_bytes(StripState& strip, unsigned char* destination, std::size_t count) {
    stream_take_bytes(strip, destination, count, deflate_codec);
}

int deflate_next_byte(StripState& strip) {
    unsigned char byte = 0;
    stream_take_bytes(strip, &byte, 1, deflate_codec);
    return byte;
}

void deflate_end_strip(StripState& strip) {
    stream_end_strip(strip, deflate_codec);
}

void deflate_release(StripState& strip) {
    DeflateState& state = strip.deflate;
    if (state.inflater != nullptr) inflateEnd(state.inflater);
    std::free(state.inflater);
    state.inflater = nullptr;
    libdeflate_free_decompressor(state.whole_decoder);
    state.whole_decoder = nullptr;
    stream_release(strip);
}

}  // namespace pixdif
