// Zstandard strips (Compression 50000): one frame a strip, decoded by libzstd's streaming decoder
// straight into the rows. The frame's window is all the memory a strip takes, and the decoder is
// told the most the process can be given, so that no file can make it ask for more. The frame
// must end, its checksum included, exactly where the strip's rows and bytes do; a short last
// strip's frame may also hold the rows it lacks to make RowsPerStrip, which are decoded and dropped.
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>

#include "diagnostics/diagnostics.hpp"
#include "raster/raster.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

namespace {

constexpr std::size_t input_step = std::size_t{1} << 16;

// The decoder's own default limit on the window and the narrowest window a frame can have, as
// powers of two (libzstd names them only among its unstable declarations).
constexpr int default_window_log_limit = 27;
constexpr int narrowest_window_log = 10;

// The largest window, as a power of two, that the memory guard lets the process have, from the
// decoder's own default limit down: a frame that wants a wider one is refused before any of it is
// taken.
int window_log_limit() {
    int log = default_window_log_limit;
    while (log > narrowest_window_log && !memory_can_hold(std::uint64_t{1} << log))
        --log;
    return log;
}

// One call of the decoder on the stored bytes held, at most bytes_left, into room bytes at out.
// Gives the bytes written.
std::size_t zstd_step(unsigned char* out, std::size_t room) {
    ZstdState& state = input_state->zstd;
    InputStream& stream = input_state->stream;
    const std::size_t held = strip_bytes_held(input_step);
    ZSTD_inBuffer in{stream.next, held, 0};
    ZSTD_outBuffer output{out, room, 0};
    const std::size_t status = ZSTD_decompressStream(state.context, &output, &in);
    stream.next += in.pos;
    input_state->bytes_left -= static_cast<std::uint64_t>(in.pos);
    if (ZSTD_isError(status)) {
        const ZSTD_ErrorCode code = ZSTD_getErrorCode(status);
        if (code == ZSTD_error_frameParameter_windowTooLarge || code == ZSTD_error_memory_allocation) {
            input_error("ZSTD memory allocation error.");
        }
        input_error("ZSTD data error.");  // a bad block or header, or a wrong checksum
    }
    // 0: the frame is decoded and every byte of it handed out.
    if (status == 0) {
        state.ended = true;
    } else if (in.pos == 0 && output.pos == 0 && held == 0) {
        // No progress: every stored byte the strip and the file hold is used.
        input_error("ZSTD too few codes.");
    }
    return output.pos;
}

}  // namespace

void zstd_begin_strip(std::uint64_t file_offset, std::uint64_t byte_count) {
    ZstdState& state = input_state->zstd;
    if (state.context == nullptr) {
        state.context = ZSTD_createDCtx();
        if (state.context == nullptr) input_error("ZSTD memory allocation error.");
        if (ZSTD_isError(ZSTD_DCtx_setParameter(state.context, ZSTD_d_windowLogMax, window_log_limit()))) {
            input_error("ZSTD memory allocation error.");
        }
    } else {
        ZSTD_DCtx_reset(state.context, ZSTD_reset_session_only);
    }
    state.ended = false;
    seek_input(file_offset);
    input_state->bytes_left = byte_count;
}

void zstd_take_bytes(unsigned char* destination, std::size_t count) {
    std::size_t taken = 0;
    while (taken < count) {
        // A frame that has ended gives no more bytes.
        if (input_state->zstd.ended) input_error("ZSTD too few codes.");
        taken += zstd_step(destination + taken, count - taken);
    }
}

int zstd_next_byte() {
    unsigned char byte = 0;
    zstd_take_bytes(&byte, 1);
    return byte;
}

void zstd_end_strip() {
    // The rows are complete; a short last strip's padding rows, the frame's last block and its
    // checksum may still be to come, and no byte after them.
    if (!stream_rest_is_padding(zstd_step, input_state->zstd.ended)) input_error("ZSTD too many codes.");
    if (input_state->bytes_left != 0) input_error("ZSTD too many codes.");
}

void zstd_release() {
    ZSTD_freeDCtx(input_state->zstd.context);
    input_state->zstd.context = nullptr;
}

}  // namespace pixdif
