// Zstandard strips (Compression 50000), in the shape of stream_strip.hpp: one frame a strip,
// decoded by libzstd's streaming decoder straight into the rows. The frame's window is all the
// memory a strip takes, and the decoder is told the most the process can be given, so that no file
// can make it ask for more.
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>

#include "diagnostics/diagnostics.hpp"
#include "raster/raster.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/stream_strip.hpp"
#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

namespace {

// The decoder's own default limit on the window and the narrowest window a frame can have, as
// powers of two (libzstd names them only among its unstable declarations).
constexpr int default_window_log_limit = 27;
constexpr int narrowest_window_log = 10;
// A thread that decodes ahead takes frames of windows up to this (libtiff's frames have 4 MiB) and
// gives a strip of a wider one back to the row loop, so that every thread's window together stays
// within what the memory guard can grant a few of.
constexpr int ahead_window_log_limit = 23;

// The largest window, as a power of two, that the memory guard lets the process have, from the
// decoder's own default limit down: a frame that wants a wider one is refused before any of it is
// taken.
int window_log_limit() {
    int log = default_window_log_limit;
    while (log > narrowest_window_log && !memory_can_hold(std::uint64_t{1} << log))
        --log;
    return log;
}

void zstd_reset(StripState& strip) {
    ZstdState& state = strip.zstd;
    if (state.context == nullptr) {
        state.context = ZSTD_createDCtx();
        if (state.context == nullptr) strip_memory_error(strip, "ZSTD memory allocation error.");
        const int limit =
            strip.ahead ? std::min(window_log_limit(), ahead_window_log_limit) : window_log_limit();
        if (ZSTD_isError(ZSTD_DCtx_setParameter(state.context, ZSTD_d_windowLogMax, limit))) {
            strip_memory_error(strip, "ZSTD memory allocation error.");
        }
    } else {
        ZSTD_DCtx_reset(state.context, ZSTD_reset_session_only);
    }
}

// One call of the decoder.
std::size_t zstd_step(StripState& strip, unsigned char* out, std::size_t room) {
    InputStream& stream = *strip.stream;
    const std::size_t held = strip_bytes_held(strip, stream_input_step);
    ZSTD_inBuffer in{stream.next, held, 0};
    ZSTD_outBuffer output{out, room, 0};
    const std::size_t status = ZSTD_decompressStream(strip.zstd.context, &output, &in);
    stream.next += in.pos;
    strip.bytes_left -= static_cast<std::uint64_t>(in.pos);
    if (ZSTD_isError(status)) {
        const ZSTD_ErrorCode code = ZSTD_getErrorCode(status);
        if (code == ZSTD_error_frameParameter_windowTooLarge || code == ZSTD_error_memory_allocation) {
            strip_memory_error(strip, "ZSTD memory allocation error.");
        }
        input_error("ZSTD data error.");  // a bad block or header, or a wrong checksum
    }
    // 0: the frame is decoded and every byte of it handed out.
    if (status == 0) {
        strip.library.ended = true;
    } else if (in.pos == 0 && output.pos == 0 && held == 0) {
        // No progress: every stored byte the strip and the file hold is used.
        input_error("ZSTD too few codes.");
    }
    return output.pos;
}

constexpr StreamCodec zstd_codec{zstd_reset, zstd_step, nullptr, "ZSTD too few codes.",
                                 "ZSTD too many codes."};

}  // namespace

void zstd_begin_strip(StripState& strip, const StripPlace& place) {
    stream_begin_strip(strip, place, zstd_codec);
}

void zstd_take_bytes(StripState& strip, unsigned char* destination, std::size_t count) {
    stream_take_bytes(strip, destination, count, zstd_codec);
}

int zstd_next_byte(StripState& strip) {
    unsigned char byte = 0;
    stream_take_bytes(strip, &byte, 1, zstd_codec);
    return byte;
}

void zstd_end_strip(StripState& strip) {
    stream_end_strip(strip, zstd_codec);
}

void zstd_release(StripState& strip) {
    ZSTD_freeDCtx(strip.zstd.context);
    strip.zstd.context = nullptr;
    stream_release(strip);
}

}  // namespace pixdif
