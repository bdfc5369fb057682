// Deflate strips (zlib streams, Compression 8 and 32946): inflated by zlib straight into the
// rows, so that the memory a strip takes is zlib's window, whatever the strip declares. The
// stream must end, its checksum included, exactly where the strip's rows and bytes do.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "diagnostics/diagnostics.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

namespace {

// Stored bytes asked of the buffer at a time, so that a call of inflate has a good part to work on.
constexpr std::size_t input_step = std::size_t{1} << 16;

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
    seek_input(file_offset);
    input_state->bytes_left = byte_count;
}

void deflate_take_bytes(unsigned char* destination, std::size_t count) {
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
    // The rows are complete; the stream's end and its checksum may still be to come, and no byte
    // after them.
    while (!input_state->deflate.ended) {
        unsigned char extra = 0;
        if (inflate_step(&extra, 1) != 0) input_error("Deflate too many codes.");
    }
    if (input_state->bytes_left != 0) input_error("Deflate too many codes.");
}

void deflate_release() {
    DeflateState& state = input_state->deflate;
    if (state.inflater == nullptr) return;
    inflateEnd(state.inflater);
    std::free(state.inflater);
    state.inflater = nullptr;
}

}  // namespace pixdif
