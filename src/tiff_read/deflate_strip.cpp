// Deflate strips (zlib streams, Compression 8 and 32946). A strip that decodes to at most
// whole_strip_limit bytes, as writers store camera frames, is decoded whole by libdeflate, which
// is half again as fast as zlib, into a buffer the rows are taken from. Any other strip, and any
// strip libdeflate does not decode to exactly its rows, is inflated by zlib straight into the rows,
// so that the memory a strip takes is zlib's window, whatever the strip declares; zlib, step by
// step, is what names a fault and finds the row where it shows. The stream must end, its checksum
// included, exactly where the strip's rows and bytes do; a short last strip's stream may also hold
// the rows it lacks to make RowsPerStrip, which zlib decodes and the end of the strip drops.
#define ZLIB_CONST
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "diagnostics/diagnostics.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

namespace {

// Stored bytes asked of the buffer at a time, so that a call of inflate has a good part to work on.
constexpr std::size_t input_step = std::size_t{1} << 16;

// The most decoded bytes of a strip held whole; strips of up to this many stored bytes fit in the
// input buffer, which libdeflate decodes them from.
constexpr std::size_t whole_strip_limit = std::size_t{1} << 20;
static_assert(whole_strip_limit <= input_buffer_size);

// Decodes the strip whole when it is small and libdeflate decodes it to exactly its rows, every
// stored byte it holds within the buffer; false, with the stream where it was, otherwise.
bool decode_whole(std::uint64_t byte_count) {
    DeflateState& state = input_state->deflate;
    InputStream& stream = input_state->stream;
    const std::uint64_t decoded = input_state->image.strip_bytes;
    if (decoded == 0 || decoded > whole_strip_limit || byte_count > whole_strip_limit) return false;
    const auto stored = static_cast<std::size_t>(byte_count);
    if (!ensure_buffered(stored)) return false;
    if (state.whole_decoder == nullptr) {
        state.whole_decoder = libdeflate_alloc_decompressor();
        state.whole = static_cast<unsigned char*>(std::malloc(whole_strip_limit));
        // Without them, strips are streamed.
        if (state.whole_decoder == nullptr || state.whole == nullptr) return false;
    }
    std::size_t used = 0;
    if (libdeflate_zlib_decompress_ex(state.whole_decoder, stream.next, stored, state.whole,
                                      static_cast<std::size_t>(decoded), &used,
                                      nullptr) != LIBDEFLATE_SUCCESS) {
        return false;
    }
    // The stream ended, checksum and all, with the rows' last byte, as zlib would find it.
    stream.next += used;
    input_state->bytes_left -= static_cast<std::uint64_t>(used);
    state.ended = true;
    state.whole_size = static_cast<std::size_t>(decoded);
    state.whole_next = 0;
    return true;
}

// One call of inflate on the stored bytes held, at most bytes_left, into room bytes at out. Gives
// the bytes written; a strip whose stored bytes are used up while the stream wants more has lost
// its end, and a stream zlib cannot read is damaged.
std::size_t inflate_step(unsigned char* out, std::size_t room) {
    DeflateState& state = input_state->deflate;
    InputStream& stream = input_state->stream;
    z_stream& inflater = *state.inflater;
    const std::size_t held = std::min<std::size_t>(strip_bytes_held(input_step), UINT_MAX);
    inflater.next_in = stream.next;
    inflater.avail_in = static_cast<uInt>(held);
    inflater.next_out = out;
    inflater.avail_out = static_cast<uInt>(std::min<std::size_t>(room, UINT_MAX));
    const int status = inflate(&inflater, Z_NO_FLUSH);
    const std::size_t used = held - inflater.avail_in;
    stream.next += used;
    input_state->bytes_left -= static_cast<std::uint64_t>(used);
    const std::size_t written = static_cast<std::size_t>(inflater.next_out - out);
    if (status == Z_STREAM_END) {
        state.ended = true;
    } else if (status == Z_BUF_ERROR || (status == Z_OK && used == 0 && written == 0)) {
        // No progress: every stored byte the strip and the file hold is used.
        input_error("Deflate too few codes.");
    } else if (status == Z_MEM_ERROR) {
        input_error("Deflate memory allocation error.");
    } else if (status != Z_OK) {
        input_error("Deflate data error.");  // a bad block, a preset dictionary or a wrong checksum
    }
    return written;
}

}  // namespace

void deflate_begin_strip(std::uint64_t file_offset, std::uint64_t byte_count) {
    DeflateState& state = input_state->deflate;
    if (state.inflater == nullptr) {
        auto* inflater = static_cast<z_stream*>(std::calloc(1, sizeof(z_stream)));
        if (inflater == nullptr) input_error("Deflate memory allocation error.");
        if (inflateInit(inflater) != Z_OK) {
            std::free(inflater);
            input_error("Deflate memory allocation error.");
        }
        state.inflater = inflater;
    } else if (inflateReset(state.inflater) != Z_OK) {
        input_error("Deflate memory allocation error.");
    }
    state.ended = false;
    state.whole_size = 0;
    state.whole_next = 0;
    seek_input(file_offset);
    input_state->bytes_left = byte_count;
    decode_whole(byte_count);
}

void deflate_take_bytes(unsigned char* destination, std::size_t count) {
    DeflateState& state = input_state->deflate;
    if (state.whole_size != 0) {
        // A strip's stream that has ended gives no more bytes.
        if (count > state.whole_size - state.whole_next) input_error("Deflate too few codes.");
        std::memcpy(destination, state.whole + state.whole_next, count);
        state.whole_next += count;
        return;
    }
    std::size_t taken = 0;
    while (taken < count) {
        // A stream that has ended gives no more bytes.
        if (input_state->deflate.ended) input_error("Deflate too few codes.");
        taken += inflate_step(destination + taken, count - taken);
    }
}

int deflate_next_byte() {
    unsigned char byte = 0;
    deflate_take_bytes(&byte, 1);
    return byte;
}

void deflate_end_strip() {
    // Decoded bytes the rows did not take are as many a stream holds past its rows.
    const DeflateState& state = input_state->deflate;
    if (state.whole_next != state.whole_size) input_error("Deflate too many codes.");
    // The rows are complete; a short last strip's padding rows, the stream's end and its checksum
    // may still be to come, and no byte after them.
    if (!stream_rest_is_padding(inflate_step, state.ended)) input_error("Deflate too many codes.");
    if (input_state->bytes_left != 0) input_error("Deflate too many codes.");
}

void deflate_release() {
    DeflateState& state = input_state->deflate;
    if (state.inflater != nullptr) inflateEnd(state.inflater);
    std::free(state.inflater);
    state.inflater = nullptr;
    libdeflate_free_decompressor(state.whole_decoder);
    state.whole_decoder = nullptr;
    std::free(state.whole);
    state.whole = nullptr;
    state.whole_size = 0;
}

}  // namespace pixdif
