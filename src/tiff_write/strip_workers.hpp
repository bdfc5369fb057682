// The strips of a compressed output on their way to the file: a window of a few strips, each
// filled with raw rows by the writer, encoded by worker threads (or by the writer itself while it
// waits) and handed back in the order they were filled. The window bounds the memory by the
// strip size, never the frame; what is written never depends on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tiff_write/strip_encoder.hpp"

namespace pixdif {

struct StripWorkers;

// A window for strips of up to strip_room raw bytes, encoded by encoder, with as many threads as
// the processors this process may run on can use, and no more than strip_total strips need nor
// most_threads, the writer's own among them, allow (0: no such limit); null when not even one
// strip's room and encoder can be had.
StripWorkers* make_strip_workers(const StripEncoder& encoder, std::size_t strip_room,
                                 std::uint64_t strip_total, unsigned most_threads);
// Stops the threads and releases everything.
void release_strip_workers(StripWorkers* workers);
// Whether the window can hold strips of strip_room raw bytes, encoded by encoder.
bool strip_workers_fit(const StripWorkers& workers, const StripEncoder& encoder, std::size_t strip_room);

// Whether every place in the window holds a strip not yet taken back: the oldest must go first.
bool strip_window_full(const StripWorkers& workers);
bool strip_window_empty(const StripWorkers& workers);
// The raw bytes of the next strip, which the caller fills and then hands over. The window must
// not be full.
unsigned char* next_strip_room(StripWorkers& workers);
void hand_over_strip(StripWorkers& workers, std::size_t raw_bytes);
// The oldest strip handed over, once encoded (the caller encodes it itself when no thread has
// begun it): its bytes stay valid until retire_oldest_strip. A size of 0 is a failed encoding.
struct EncodedStrip {
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
};
EncodedStrip oldest_strip(StripWorkers& workers);
void retire_oldest_strip(StripWorkers& workers);
// Empties the window without encoding what is left, once the threads are done with what they
// began: for an output that failed or is taken back.
void drop_strips(StripWorkers& workers);

}  // namespace pixdif
