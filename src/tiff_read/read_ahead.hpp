// Decoding ahead on threads. While the row loop reads a page's rows, the strips and rows of tiles
// after them are decoded by the run's threads into a bounded window of bands, each thread through a
// strip record and a stream of its own over stored bytes it read with pread; the row loop takes the
// bands in order. A fault a thread finds stays with its band, as its message and the row it shows at,
// and the row loop raises it when it reaches that row, through input_error, so that what a run prints
// and writes never depends on how many threads it has.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tiff_read/input_state.hpp"
#include "tiff_read/row_unpack.hpp"
#include "tiff_read/strip_decoder.hpp"
#include "tiff_read/strip_rows.hpp"
#include "tiff_read/tile_rows.hpp"

namespace pixdif {

// The threads of a run, shared by its inputs: count decode, the row loop's own thread among them,
// so that a count of 1 is the row loop alone. The others start when a page is first decoded ahead.
struct DecodeThreads;
// With by_page, each page gets the threads it is worth, up to count: none beside the row loop's for
// a small page, more for a larger one (read_ahead.cpp says how many); without, count for every page.
// Null when count is 1 or the record cannot be had: every page is then read by the row loop alone.
DecodeThreads* make_decode_threads(unsigned count, bool by_page);
// Stops and joins the threads; null is nothing to do.
void release_decode_threads(DecodeThreads* threads);

// The threads a run may use: the processors this process may run on (its affinity, which a batch
// system such as Slurm sets to the task's share of the machine), at least 1.
unsigned available_processors();
// The processors of the machine that no other runnable thread wants at this moment (the kernel's
// count of runnable threads, this one aside), at least 1.
unsigned processors_free();

// Where a page's stored bytes come from for the threads: its file, read with pread, or the file
// held whole in memory.
struct AheadSource {
    int descriptor = -1;
    const unsigned char* whole = nullptr;
    std::uint64_t whole_size = 0;
};

// What a thread decodes through: a stream over the stored bytes it read, and its strip record.
struct AheadContext {
    DecodeThreads* threads = nullptr;  // whose
    InputStream stream;
    StripState strip;
    const AheadSource* source = nullptr;  // of the job in decoding
    unsigned char* stored = nullptr;      // stored bytes read for it
    std::size_t stored_room = 0;
    // When the job's strips or tiles lie back to back in the file, stored holds them all, read at
    // once, from span_offset on; else it holds the one in decoding.
    bool span = false;
    std::uint64_t span_offset = 0;
    std::size_t span_size = 0;
};

struct AheadBand;

// One piece of work: strips [first, first + count) of a band, or tiles of a row of tiles.
struct AheadJob {
    AheadBand* band = nullptr;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    AheadJob* next = nullptr;  // in the threads' queue
    bool queued = false;       // waiting in the queue; both under the threads' lock
    bool done = false;
    // What the thread found: the first fault's message, and for strips the rows decoded whole before
    // it; or that it gave the work back for want of memory, for the row loop to do itself.
    const char* fault = nullptr;
    std::uint32_t rows_done = 0;
    bool given_back = false;
};

struct ReadAhead;

// The most jobs a band is cut into: a row of tiles, for the threads to share.
inline constexpr std::uint32_t most_jobs_per_band = 64;

// A run of the page's rows decoded ahead: whole strips, as one job, or one row of tiles, as jobs
// of a few tiles each. Its buffer holds the strips' rows unpacked, or the row of tiles as the row
// loop's tile buffer holds it.
struct AheadBand {
    ReadAhead* ahead = nullptr;
    std::uint32_t first_row = 0;
    std::uint32_t rows = 0;
    // Left to the row loop, which reads it as without threads: a strip or tile too large for the
    // window, or a band a thread gave back.
    bool row_loop = false;
    unsigned char* buffer = nullptr;
    std::size_t buffer_bytes = 0;
    std::uint64_t bytes = 0;       // what it counts in the window while in flight
    StripPlace* places = nullptr;  // of its strips, or of its row's tiles
    std::uint32_t job_count = 0;
    AheadJob jobs[most_jobs_per_band];
};

// A page's window: what the threads read (its layout, fixed while they run, and its stored bytes'
// source), the bands in flight in a ring, and where the row loop and the scheduling stand.
struct ReadAhead {
    DecodeThreads* threads = nullptr;
    const StorageForm* form = nullptr;
    ImageLayout facts;
    bool tiled = false;
    AheadSource source;
    std::size_t out_row_bytes = 0;   // of a row as the row loop gives it
    std::uint64_t window_bytes = 0;  // the most the bands in flight may hold
    std::uint64_t bytes_in_flight = 0;
    bool active = false;  // the page being read is decoded ahead; else the window waits for the next
    std::uint32_t slot_count = 0;
    std::uint32_t slot_capacity = 0;   // bands made, from a page before; slot_count of them in use
    std::uint32_t piece_capacity = 0;  // the places each band has room for
    AheadBand* bands = nullptr;
    std::uint32_t current = 0;         // the slot of the band the row loop reads
    std::uint32_t in_flight = 0;       // bands from current on, the current one included
    std::uint32_t band_end = 0;        // the row after the current band; 0 before the first
    std::uint32_t scheduled_rows = 0;  // rows put into bands so far
    std::uint64_t* offsets = nullptr;  // room for the table values of one band's strips or tiles
    std::uint64_t* byte_counts = nullptr;
};

// After begin_tiff_rows has set the page's row loop: sets up its window and the row loop that reads
// it, when the input has threads, the form is worth them and the page is large enough; otherwise
// leaves the page to the row loop alone. Raises nothing: whatever it cannot have, it goes without.
void begin_read_ahead(InputState& input);
// Waits for what the threads still do for the page; the window waits for the input's next page.
void end_read_ahead(InputState& input);
// Ends the page's and releases the window: when the input is closed.
void release_read_ahead(InputState& input);

// Reads the stored bytes of a job's strips or tiles at once when they lie back to back, as writers
// store them; then view_stored_bytes makes each the thread's stream, which begin_strip finds at the
// place's offset, as many bytes as the file holds of them.
void read_stored_span(AheadContext& context, const AheadSource& source, const StripPlace* places,
                      std::uint32_t count);
void view_stored_bytes(AheadContext& context, const StripPlace& place);

// A job of strips: each strip's rows unpacked and their differencing undone, into the band's rows.
template <const StripDecoder& decoder>
void decode_strips_ahead(AheadContext& context, AheadJob& job) {
    const AheadBand& band = *job.band;
    const ReadAhead& ahead = *band.ahead;
    const ImageLayout& image = ahead.facts;
    StripState& strip = context.strip;
    unsigned char* out = band.buffer;
    std::uint32_t r = band.first_row;
    read_stored_span(context, ahead.source, band.places + job.first, job.count);
    for (std::uint32_t k = 0; k < job.count; ++k) {
        const StripPlace& place = band.places[job.first + k];
        view_stored_bytes(context, place);
        decoder.begin_strip(strip, place);
        const std::uint32_t rows = std::min(image.rows_per_strip, image.height - r);
        for (std::uint32_t j = 0; j < rows; ++j, ++r, out += ahead.out_row_bytes) {
            unpack_row<decoder>(strip, image, out);
            if (j + 1 == rows) decoder.end_strip(strip);
            if (image.predictor_mask != 0) undo_row_differencing(image, out);
            ++job.rows_done;
        }
    }
}

// Under FillOrder 1, rows of 8 and 16-bit samples are handed out where they lie in the row of
// tiles: a thread exchanges their bytes and undoes their differencing, tile by tile, since the
// differencing restarts at each tile's left edge. Other rows are unpacked by the row loop.
inline bool tile_rows_as_stored(const ImageLayout& image) {
    return image.fill_order == 1 && (image.bits_per_sample == 8 || image.bits_per_sample == 16);
}

void finish_tile(const ImageLayout& image, unsigned char* buffer, std::uint32_t t);

// A job of tiles, each into its column of the band's row of tiles.
template <const StripDecoder& decoder>
void decode_tiles_ahead(AheadContext& context, AheadJob& job) {
    const AheadBand& band = *job.band;
    const ReadAhead& ahead = *band.ahead;
    const ImageLayout& image = ahead.facts;
    read_stored_span(context, ahead.source, band.places + job.first, job.count);
    for (std::uint32_t t = job.first; t < job.first + job.count; ++t) {
        view_stored_bytes(context, band.places[t]);
        decode_tile<decoder>(context.strip, image.tiles, band.buffer, t, band.places[t]);
        if (tile_rows_as_stored(image)) finish_tile(image, band.buffer, t);
    }
}

}  // namespace pixdif
