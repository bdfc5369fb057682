// The steps of the library-backed decoders, shared: a strip begun, decoded whole when small, its
// rows taken, and its end checked, the padding rows of a short last strip included. The stream
// must end, its checksum included, exactly where the strip's rows and bytes do; a short last
// strip's stream may also hold the rows it lacks to make RowsPerStrip, decoded here and dropped.
#include "tiff_read/stream_strip.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "diagnostics/diagnostics.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

namespace {

// Room for the decoded bytes that a strip's end takes the rest of its stream into, a part at a
// time, and drops: a padded strip's rows cost this much, however many they are.
constexpr std::size_t stream_rest_room = std::size_t{1} << 14;

// After a strip's rows: the rest of its stream, decoded step by step until it ends. True when the
// rest is nothing or exactly the strip's padding; false as soon as it is seen to be anything else,
// so that a strip with a byte too many stops at that byte.
bool stream_rest_is_padding(StripState& strip, const StreamCodec& codec) {
    const std::uint64_t padding = strip.padding;
    std::array<unsigned char, stream_rest_room> room;
    std::uint64_t rest = 0;
    while (!strip.library.ended) {
        // One byte past the padding is enough to see a stream longer still.
        const std::uint64_t wanted = std::min<std::uint64_t>(padding - rest, stream_rest_room - 1) + 1;
        rest += codec.step(strip, room.data(), static_cast<std::size_t>(wanted));
        if (rest > padding) return false;
    }
    return rest == 0 || rest == padding;
}

// Decodes the strip whole when it is small and the codec decodes it to exactly its rows, every
// stored byte it holds within the stream's buffer; with the stream where it was otherwise.
void decode_whole(StripState& strip, const StripPlace& place, const StreamCodec& codec) {
    LibraryStreamState& state = strip.library;
    InputStream& stream = *strip.stream;
    const std::uint64_t decoded = place.decoded_bytes;
    if (codec.decode_whole == nullptr || decoded == 0 || decoded > whole_strip_limit ||
        place.byte_count > whole_strip_limit) {
        return;
    }
    const auto stored = static_cast<std::size_t>(place.byte_count);
    if (!ensure_buffered(stream, stored)) return;
    if (state.whole == nullptr) {
        state.whole = static_cast<unsigned char*>(std::malloc(whole_strip_limit));
        if (state.whole == nullptr) return;  // without it, strips are streamed
    }
    std::size_t used = 0;
    if (!codec.decode_whole(strip, stream.next, stored, state.whole, static_cast<std::size_t>(decoded),
                            used)) {
        return;
    }
    stream.next += used;
    strip.bytes_left -= static_cast<std::uint64_t>(used);
    state.ended = true;
    state.whole_size = static_cast<std::size_t>(decoded);
    state.whole_next = 0;
}

}  // namespace

void stream_begin_strip(StripState& strip, const StripPlace& place, const StreamCodec& codec) {
    codec.reset(strip);
    LibraryStreamState& state = strip.library;
    state.ended = false;
    state.whole_size = 0;
    state.whole_next = 0;
    seek_input(*strip.stream, place.file_offset);
    strip.bytes_left = place.byte_count;
    strip.padding = place.padding;
    decode_whole(strip, place, codec);
}

void stream_take_bytes(StripState& strip, unsigned char* destination, std::size_t count,
                       const StreamCodec& codec) {
    LibraryStreamState& state = strip.library;
    if (state.whole_size != 0) {
        // A strip's stream that has ended gives no more bytes.
        if (count > state.whole_size - state.whole_next) input_error(codec.too_few);
        std::memcpy(destination, state.whole + state.whole_next, count);
        state.whole_next += count;
        return;
    }
    std::size_t taken = 0;
    while (taken < count) {
        // A stream that has ended gives no more bytes.
        if (state.ended) input_error(codec.too_few);
        taken += codec.step(strip, destination + taken, count - taken);
    }
}

void stream_end_strip(StripState& strip, const StreamCodec& codec) {
    // Decoded bytes the rows did not take are as many a stream holds past its rows.
    const LibraryStreamState& state = strip.library;
    if (state.whole_next != state.whole_size) input_error(codec.too_many);
    // The rows are complete; a short last strip's padding rows, the stream's end and its checksum
    // may still be to come, and no byte after them.
    if (!stream_rest_is_padding(strip, codec)) input_error(codec.too_many);
    if (strip.bytes_left != 0) input_error(codec.too_many);
}

void stream_release(StripState& strip) {
    std::free(strip.library.whole);
    strip.library.whole = nullptr;
    strip.library.whole_size = 0;
    strip.library.whole_next = 0;
}

}  // namespace pixdif
