// PackBits strips: runs opened by a header byte, expanded one decoded byte per call, so a run
// may go on across the end of a row but must be used up exactly where the strip ends.
#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "diagnostics/diagnostics.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

namespace {

constexpr std::int32_t no_operation = 128;
constexpr std::size_t longest_run = 128;

// The pieces runs are stored in.
constexpr std::size_t piece = 16;

#if defined(__SSE2__)
// All ones in mask for a literal run; fill holds the repeated byte in every lane.
struct Selector {
    __m128i mask;
    __m128i fill;
};

// literal is all ones for a literal run, none for a replicate one.
Selector make_selector(std::uint32_t literal, std::uint32_t byte) {
    return {_mm_set1_epi32(static_cast<int>(literal)), _mm_set1_epi8(static_cast<char>(byte))};
}

void store_piece(unsigned char* out, const unsigned char* in, const Selector& selector) {
    const __m128i stored = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i chosen =
        _mm_or_si128(_mm_and_si128(selector.mask, stored), _mm_andnot_si128(selector.mask, selector.fill));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chosen);
}
#else
struct Selector {
    bool literal;
    unsigned char byte;
};

Selector make_selector(std::uint32_t literal, std::uint32_t byte) {
    return {literal != 0, static_cast<unsigned char>(byte)};
}

void store_piece(unsigned char* out, const unsigned char* in, const Selector& selector) {
    if (selector.literal) {
        std::memcpy(out, in, piece);
    } else {
        std::memset(out, selector.byte, piece);
    }
}
#endif

// A stored byte within the strip's budget and the file.
int packbits_get_byte(StripState& strip) {
    if (strip.bytes_left == 0) input_error("MPB too few codes.");
    --strip.bytes_left;
    const int byte = read_byte(*strip.stream);
    if (byte < 0) input_error("MPB too few codes.");
    return byte;
}

// Whole runs from the bytes the buffer holds within the strip's budget into the destination's
// room. Camera rows are mostly short runs whose kind changes unpredictably, so a run of at most
// step bytes (16 for a replicate one) is one step that does not branch on its kind: its first
// piece is the bytes after the header or the repeated byte, whichever the header asks for, and
// the rest of the step copies the bytes after the header, which a short literal run needs and
// the runs after a short replicate run overwrite. Longer runs (and the no-operation header) go
// their own way, as pieces up to the longest run's end while that fits. Every load and store
// stays within the held bytes and the room, though they may reach past a run's end; a run they
// cannot serve so is left to the byte path. Ends at a run boundary, with repeat_byte as the byte
// path leaves it; gives the new count of bytes taken.
template <std::size_t step>
std::size_t packbits_take_runs(StripState& strip, unsigned char* destination, std::size_t taken,
                               std::size_t count) {
    InputStream& stream = *strip.stream;
    const std::size_t held =
        std::min<std::size_t>(strip.bytes_left, static_cast<std::size_t>(stream.end - stream.next));
    if (held < 1 + step || count - taken < step) return taken;
    const unsigned char* in = stream.next;
    const unsigned char* const in_start = in;
    const unsigned char* const in_end = in + held;
    const unsigned char* const in_last = in_end - (1 + step);
    unsigned char* out = destination + taken;
    unsigned char* const out_end = destination + count;
    unsigned char* const out_last = out_end - step;
    std::int32_t repeat_byte = strip.packbits.repeat_byte;
    while (in <= in_last && out <= out_last) {
        const std::uint32_t header = *in;
        // All ones for a replicate header, none for a literal one: the kind is worked out in
        // arithmetic, as a compiler turns a choice on it into a branch that camera rows defeat.
        const std::uint32_t replicate = 0u - (header >> 7);
        const std::uint32_t byte = in[1];
        // 129 for the no-operation header, which thus takes the long way.
        const std::size_t length = 1 + (((header ^ replicate) - replicate) & 0xffu);
        if (length <= step - (replicate & (step - piece))) {
            store_piece(out, in + 1, make_selector(~replicate, byte));
            for (std::size_t k = piece; k < step; k += piece)
                std::memcpy(out + k, in + 1 + k, piece);
        } else {
            if (header == no_operation) {
                ++in;
                continue;
            }
            // Pieces up to the longest run's end, a count the compiler unrolls; near the end of the
            // held bytes or the room, pieces up to the run's end, which reach at most a piece less a
            // byte past it, in the input as well.
            const bool roomy = in_end - in >= std::ptrdiff_t{1 + longest_run + piece} &&
                               out_end - out >= std::ptrdiff_t{longest_run + piece};
            const auto reach = static_cast<std::ptrdiff_t>(length + piece);
            if (!roomy && (in_end - in < 1 + reach || out_end - out < reach)) break;
            // Long runs are mostly literal, so this choice is foreseen.
            if (replicate == 0 && roomy) {
                for (std::size_t k = 0; k < longest_run; k += piece)
                    std::memcpy(out + k, in + 1 + k, piece);
            } else {
                const Selector selector = make_selector(~replicate, byte);
                for (std::size_t k = 0; k < length; k += piece)
                    store_piece(out + k, in + 1 + k, selector);
            }
        }
        repeat_byte = static_cast<std::int32_t>((static_cast<std::uint32_t>(repeat_byte) & ~replicate) |
                                                (byte & replicate));
        in += 2 + (header & ~replicate);
        out += length;
    }
    stream.next = in;
    strip.bytes_left -= static_cast<std::uint64_t>(in - in_start);
    strip.packbits.repeat_byte = repeat_byte;
    return static_cast<std::size_t>(out - destination);
}

}  // namespace

void packbits_begin_strip(StripState& strip, const StripPlace& place) {
    seek_input(*strip.stream, place.file_offset);
    strip.packbits.run = 0;
    strip.bytes_left = place.byte_count;
}

int packbits_next_byte(StripState& strip) {
    PackBitsState& state = strip.packbits;
    if (state.run == 0) {
        std::int32_t header = packbits_get_byte(strip);
        while (header == no_operation)
            header = packbits_get_byte(strip);
        if (header > no_operation) {
            state.run = header - 256;
            state.repeat_byte = packbits_get_byte(strip);
            return state.repeat_byte;
        }
        state.run = header;
        return packbits_get_byte(strip);
    }
    if (state.run > 0) {
        --state.run;
        return packbits_get_byte(strip);
    }
    ++state.run;
    return state.repeat_byte;
}

void packbits_take_bytes(StripState& strip, unsigned char* destination, std::size_t count) {
    PackBitsState& state = strip.packbits;
    InputStream& stream = *strip.stream;
    std::size_t taken = 0;
    // Each step is taken whole or not at all; whatever the buffer cannot serve (a budget spent,
    // the end of the file) goes through packbits_next_byte, which says what it means.
    while (taken < count) {
        if (state.run == 0) {
            // Steps as long as the longest run keep frames of long literal runs off the branch
            // to the long way; shorter ones serve the last runs before a row's or a strip's end.
            taken = packbits_take_runs<longest_run>(strip, destination, taken, count);
            taken = packbits_take_runs<3 * piece>(strip, destination, taken, count);
            if (taken == count) break;
        }
        if (state.run < 0) {
            const std::size_t copies = std::min(count - taken, static_cast<std::size_t>(-state.run));
            std::memset(destination + taken, state.repeat_byte, copies);
            state.run += static_cast<std::int32_t>(copies);
            taken += copies;
        } else if (state.run > 0) {
            const std::size_t held = strip_bytes_held(strip, 1);
            if (held == 0) input_error("MPB too few codes.");
            const std::size_t bytes = std::min({count - taken, static_cast<std::size_t>(state.run), held});
            std::memcpy(destination + taken, stream.next, bytes);
            stream.next += bytes;
            strip.bytes_left -= static_cast<std::uint64_t>(bytes);
            state.run -= static_cast<std::int32_t>(bytes);
            taken += bytes;
        } else {
            // A header and the byte after it, or a no-operation header alone.
            if (strip_bytes_held(strip, 2) < 2) {
                destination[taken++] = static_cast<unsigned char>(packbits_next_byte(strip));
                continue;
            }
            const std::int32_t header = *stream.next;
            if (header == no_operation) {
                ++stream.next;
                --strip.bytes_left;
                continue;
            }
            const std::int32_t byte = stream.next[1];
            stream.next += 2;
            strip.bytes_left -= 2;
            if (header > no_operation) {
                state.run = header - 256;
                state.repeat_byte = byte;
            } else {
                state.run = header;
            }
            destination[taken++] = static_cast<unsigned char>(byte);
        }
    }
}

void packbits_end_strip(StripState& strip) {
    if (strip.packbits.run != 0) input_error("MPB too many codes.");
    if (strip.bytes_left != 0) input_error("MPB too many codes.");
}

}  // namespace pixdif
