// The run's threads and each page's window of bands decoded ahead: the threads' queue of jobs, the
// bands planned from the strip or tile tables as the row loop frees room, and the row loop that
// takes them in order.
//
// The row loop's thread is one of the threads that decode: when the band it needs next has a job
// no thread has taken yet, it takes that job itself. Every thread decodes through its own
// AheadContext, whose strip record no other thread touches, and names no input when it faults
// (reported_input is each thread's own), so its faults go up to the job as messages alone.
#include "tiff_read/read_ahead.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "raster/raster.hpp"

namespace pixdif {

namespace {

// The decoders keep their state in records, not on the stack: a thread needs little of one.
constexpr std::size_t thread_stack_bytes = std::size_t{1} << 20;
// Strips are put together into bands of about this many bytes of rows: a strip of one row of a
// camera frame is a few KiB, and a job for every one of them would cost more in handing over than
// in decoding.
constexpr std::uint64_t band_target_bytes = std::uint64_t{512} << 10;
// A row of tiles is cut into jobs of about this many decoded bytes, for the threads to share.
constexpr std::uint64_t job_target_bytes = std::uint64_t{256} << 10;
// The bands in flight of one input hold at most this much per thread, and at most the larger
// limit in all; a strip or row of tiles of more than half of it is left to the row loop.
constexpr std::uint64_t window_bytes_per_thread = std::uint64_t{512} << 10;
constexpr std::uint64_t most_window_bytes = std::uint64_t{16} << 20;
constexpr std::uint32_t most_bands = 64;
constexpr std::uint32_t most_strips_per_band = 1024;
// By default a page of fewer bytes of rows than this is left to the row loop alone, where threads
// would cost more than they save, and a larger one is given a thread for every so many of its
// bytes, up to the count: starting and feeding more would cost more than they decode.
constexpr std::uint64_t least_page_bytes = std::uint64_t{4} << 20;
constexpr std::uint64_t page_bytes_per_thread = std::uint64_t{2} << 20;

// The stored bytes a strip or tile may declare for it to be read ahead: twice what it decodes to,
// and a little, which no writer's compression exceeds; a declared count beyond it is read by the
// row loop, streamed, so that no file can make a thread hold more than its window.
constexpr std::uint64_t stored_limit(std::uint64_t decoded) {
    return 2 * decoded + (std::uint64_t{64} << 10);
}

// The most stored bytes of a job read at once, back to back: what a band of strips may declare.
constexpr std::uint64_t most_span_bytes = 2 * band_target_bytes + (std::uint64_t{64} << 10);

// What a thread throws when its decoder cannot have memory: the job goes back to the row loop.
struct GivenBack {};

}  // namespace

struct DecodeThreads {
    unsigned count = 1;
    bool by_page = false;          // as many as each page is worth, up to count and the processors free
    unsigned processors_free = 0;  // found at the first page that asks; 0 before
    std::mutex lock;
    std::condition_variable work;      // a job was queued, or the threads are to stop
    std::condition_variable finished;  // a job is done
    AheadJob* head = nullptr;
    AheadJob* tail = nullptr;
    bool refused = false;  // the memory guard refused more threads
    bool stopping = false;
    std::vector<pthread_t> handles;
    std::vector<AheadContext*> contexts;  // one per thread, the row loop's first
};

void strip_memory_error(const StripState& strip, const char* message) {
    if (strip.ahead) throw GivenBack{};
    input_error(message);
}

unsigned available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count < 1 ? 1u : static_cast<unsigned>(count);
}

// The processors of the machine that no other runnable thread wants at this moment: those online,
// less the threads the kernel counts as runnable (/proc/loadavg), this one aside. Runs of one frame
// per processor side by side (parallel, xargs -P) each find the others running and take no more;
// a frame run alone finds the machine free. All of them when the count cannot be read.
unsigned processors_free() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1) return 1;
    std::FILE* file = std::fopen("/proc/loadavg", "re");
    if (file == nullptr) return static_cast<unsigned>(online);
    unsigned long running = 0;
    const bool read = std::fscanf(file, "%*s %*s %*s %lu/", &running) == 1;
    std::fclose(file);
    if (!read || running < 1) return static_cast<unsigned>(online);
    const unsigned long others = running - 1;
    const auto count = static_cast<unsigned long>(online);
    return others >= count ? 1u : static_cast<unsigned>(count - others);
}

DecodeThreads* make_decode_threads(unsigned count, bool by_page) {
    if (count <= 1) return nullptr;
    auto* threads = new (std::nothrow) DecodeThreads;
    if (threads == nullptr) return nullptr;
    threads->count = count;
    threads->by_page = by_page;
    // Room for every thread now, so that starting them allocates nothing that could throw.
    try {
        threads->handles.reserve(count);
        threads->contexts.reserve(count);
    } catch (const std::bad_alloc&) {
        delete threads;
        return nullptr;
    }
    return threads;
}

void release_decode_threads(DecodeThreads* threads) {
    if (threads == nullptr) return;
    {
        const std::lock_guard<std::mutex> hold(threads->lock);
        threads->stopping = true;
    }
    threads->work.notify_all();
    for (const pthread_t handle : threads->handles)
        pthread_join(handle, nullptr);
    for (AheadContext* context : threads->contexts) {
        release_strip_state(context->strip);
        std::free(context->stored);
        delete context;
    }
    delete threads;
}

namespace {

AheadContext* make_context(DecodeThreads& threads) {
    auto* context = new (std::nothrow) AheadContext;
    if (context == nullptr) return nullptr;
    context->threads = &threads;
    // Its stream holds the stored bytes of one strip at a time, as a file held whole.
    context->stream.whole_file = true;
    context->stream.at_end = true;
    context->strip.stream = &context->stream;
    context->strip.ahead = true;
    return context;
}

// The job's decoding, its faults kept with it.
void run_job(AheadContext& context, AheadJob& job) {
    const ReadAhead& ahead = *job.band->ahead;
    try {
        (ahead.tiled ? ahead.form->tiles_ahead : ahead.form->strips_ahead)(context, job);
    } catch (const Fault& fault) {
        job.fault = fault.message;
    } catch (...) {
        job.given_back = true;
    }
}

void* decode_thread(void* argument) {
    auto* context = static_cast<AheadContext*>(argument);
    DecodeThreads* const threads = context->threads;
    std::unique_lock<std::mutex> lock(threads->lock);
    for (;;) {
        threads->work.wait(lock, [&] { return threads->stopping || threads->head != nullptr; });
        if (threads->stopping) return nullptr;
        AheadJob* job = threads->head;
        threads->head = job->next;
        if (threads->head == nullptr) threads->tail = nullptr;
        job->queued = false;
        lock.unlock();
        run_job(*context, *job);
        lock.lock();
        job->done = true;
        threads->finished.notify_all();
    }
}

// The threads beside the row loop's, up to wanted in all, started at the first page decoded ahead
// that wants them. False when not one could be had: the pages are then the row loop's alone.
bool start_threads(DecodeThreads& threads, unsigned wanted) {
    if (threads.handles.size() + 1 >= wanted || threads.refused) return !threads.handles.empty();
    const auto others = static_cast<unsigned>(wanted - 1 - threads.handles.size());
    // Every thread's stack, record and room for the stored bytes of a band, asked of the memory guard
    // first.
    const std::uint64_t bytes =
        std::uint64_t{others} * (thread_stack_bytes + sizeof(AheadContext) + most_span_bytes) +
        sizeof(AheadContext);
    if (!memory_can_hold(bytes)) {
        // Asked once: the memory a run can be given does not grow as it goes.
        threads.refused = true;
        return !threads.handles.empty();
    }
    if (threads.contexts.empty()) {
        AheadContext* own = make_context(threads);
        if (own == nullptr) return false;
        threads.contexts.push_back(own);
    }
    // The threads allocate little, and rarely: one heap for all keeps the address space what the
    // memory guard sees, where a heap of their own would reserve 64 MiB for each.
    mallopt(M_ARENA_MAX, 1);
    for (unsigned k = 0; k < others; ++k) {
        AheadContext* context = make_context(threads);
        if (context == nullptr) break;
        pthread_t handle;
        if (!start_quiet_thread(handle, thread_stack_bytes, decode_thread, context)) {
            delete context;
            break;
        }
        threads.contexts.push_back(context);
        threads.handles.push_back(handle);
    }
    return !threads.handles.empty();
}

}  // namespace

namespace {

// Room for bytes stored bytes in the thread's buffer.
void make_stored_room(AheadContext& context, std::size_t bytes) {
    if (bytes <= context.stored_room) return;
    auto* larger = static_cast<unsigned char*>(std::realloc(context.stored, bytes));
    if (larger == nullptr) throw GivenBack{};
    context.stored = larger;
    context.stored_room = bytes;
}

// Up to count bytes of the file from offset into the thread's buffer: as many as the file holds.
// A read error ends the bytes as the end of the file would, as the input's own stream has it.
std::size_t read_file_bytes(AheadContext& context, std::uint64_t offset, std::size_t count) {
    make_stored_room(context, count);
    std::size_t got = 0;
    while (got < count && offset <= static_cast<std::uint64_t>(INT64_MAX) - got) {
        const ssize_t read = pread(context.source->descriptor, context.stored + got, count - got,
                                   static_cast<off_t>(offset + got));
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) break;
        got += static_cast<std::size_t>(read);
    }
    return got;
}

}  // namespace

void read_stored_span(AheadContext& context, const AheadSource& source, const StripPlace* places,
                      std::uint32_t count) {
    context.source = &source;
    context.span = false;
    if (source.whole != nullptr || count < 2) return;
    const std::uint64_t first = places[0].file_offset;
    if (first > UINT64_MAX - most_span_bytes) return;
    std::uint64_t end = first;
    for (std::uint32_t k = 0; k < count; ++k) {
        if (places[k].file_offset != end || places[k].byte_count > most_span_bytes - (end - first)) return;
        end += places[k].byte_count;
    }
    context.span_size = read_file_bytes(context, first, static_cast<std::size_t>(end - first));
    context.span_offset = first;
    context.span = true;
}

void view_stored_bytes(AheadContext& context, const StripPlace& place) {
    InputStream& stream = context.stream;
    const AheadSource& source = *context.source;
    std::size_t got = 0;
    if (source.whole != nullptr) {
        // The bytes lie in memory already: the stream is a view of them.
        const std::uint64_t offset = std::min(place.file_offset, source.whole_size);
        got = static_cast<std::size_t>(std::min(place.byte_count, source.whole_size - offset));
        stream.data = source.whole + offset;
    } else if (context.span) {
        // Within the span, which read_stored_span made of these places.
        const auto at = static_cast<std::size_t>(place.file_offset - context.span_offset);
        got = static_cast<std::size_t>(
            std::min<std::uint64_t>(place.byte_count, context.span_size - std::min(at, context.span_size)));
        stream.data = context.stored + std::min(at, context.span_size);
    } else {
        // Within the stored limit, which the window was planned with.
        got = read_file_bytes(context, place.file_offset, static_cast<std::size_t>(place.byte_count));
        stream.data = context.stored;
    }
    stream.next = stream.data;
    stream.end = stream.data + got;
    stream.end_position = place.file_offset + got;
}

void finish_tile(const ImageLayout& image, unsigned char* buffer, std::uint32_t t) {
    const TileGrid& tiles = image.tiles;
    const std::uint32_t first_column = t * tiles.tile_width;
    const std::uint32_t columns = std::min(tiles.tile_width, image.width - first_column);
    const bool swap =
        image.bits_per_sample == 16 && image.little_endian != (std::endian::native == std::endian::little);
    unsigned char* at = buffer + std::size_t{t} * tiles.tile_row_bytes;
    for (std::uint32_t k = 0; k < tiles.tile_length; ++k, at += tiles.buffer_row_bytes) {
        if (image.bits_per_sample == 16) {
            auto* const samples = reinterpret_cast<std::uint16_t*>(at);
            if (swap) swap_row_bytes(samples, columns);
            if (image.predictor_mask != 0) undo_differencing(samples, columns, image.predictor_mask);
        } else if (image.predictor_mask != 0) {
            undo_byte_differencing(at, columns, image.predictor_mask);
        }
    }
}

namespace {

void push_job(DecodeThreads& threads, AheadJob& job) {
    job.next = nullptr;
    job.queued = true;
    job.done = false;
    if (threads.tail == nullptr) {
        threads.head = &job;
    } else {
        threads.tail->next = &job;
    }
    threads.tail = &job;
}

void unlink_job(DecodeThreads& threads, AheadJob& job) {
    AheadJob* before = nullptr;
    for (AheadJob* k = threads.head; k != nullptr; before = k, k = k->next) {
        if (k != &job) continue;
        (before == nullptr ? threads.head : before->next) = job.next;
        if (threads.tail == &job) threads.tail = before;
        break;
    }
    job.queued = false;
}

// A slot made ready for the next band planned in it.
void clear_band(AheadBand& band) {
    band.row_loop = false;
    band.job_count = 0;
    band.rows = 0;
    band.bytes = 0;
}

std::uint64_t band_bytes(const ReadAhead& ahead, const AheadBand& band) {
    if (ahead.tiled) return std::uint64_t{ahead.facts.tiles.tile_length} * ahead.facts.tiles.buffer_row_bytes;
    return std::uint64_t{band.rows} * ahead.out_row_bytes;
}

// The next band of strips from the scheduled rows on: whole strips up to the band's target, or one
// strip the window cannot hold, left to the row loop.
void plan_strips(ReadAhead& ahead, AheadBand& band) {
    const ImageLayout& image = ahead.facts;
    const std::uint32_t rows_per_strip = image.rows_per_strip;
    const std::uint32_t first_strip = ahead.scheduled_rows / rows_per_strip;
    const std::uint64_t strip_bytes =
        std::uint64_t{std::min(rows_per_strip, image.height)} * ahead.out_row_bytes;
    std::uint64_t fit = strip_bytes == 0 ? most_strips_per_band : band_target_bytes / strip_bytes;
    fit = std::clamp<std::uint64_t>(fit, 1, most_strips_per_band);
    const auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(fit, image.strip_count - first_strip));
    read_tag_array(image.offset_array, first_strip, count, ahead.offsets);
    read_tag_array(image.byte_count_array, first_strip, count, ahead.byte_counts);
    band.first_row = ahead.scheduled_rows;
    std::uint64_t total = 0;
    std::uint32_t taken = 0;
    for (; taken < count; ++taken) {
        const StripPlace place =
            strip_place_of(image, first_strip + taken, ahead.offsets[taken], ahead.byte_counts[taken]);
        const std::uint32_t first_row = (first_strip + taken) * rows_per_strip;
        const std::uint32_t rows = std::min(rows_per_strip, image.height - first_row);
        const std::uint64_t bytes = std::uint64_t{rows} * ahead.out_row_bytes;
        const bool too_large =
            bytes > ahead.window_bytes / 2 || place.byte_count > stored_limit(place.decoded_bytes);
        if (too_large) {
            if (taken == 0) {
                band.row_loop = true;
                band.rows = rows;
            }
            break;
        }
        if (taken > 0 && total + bytes > band_target_bytes) break;
        band.places[taken] = place;
        band.rows += rows;
        total += bytes;
    }
    if (band.row_loop) return;
    band.job_count = 1;
    band.jobs[0].first = 0;
    band.jobs[0].count = taken;
}

// The next row of tiles, cut into jobs; left to the row loop when a tile declares more stored bytes
// than a thread may hold.
void plan_tiles(ReadAhead& ahead, AheadBand& band) {
    const ImageLayout& image = ahead.facts;
    const TileGrid& tiles = image.tiles;
    const std::uint32_t tile_row = ahead.scheduled_rows / tiles.tile_length;
    const std::uint32_t first = tile_row * tiles.tiles_across;
    read_tag_array(image.offset_array, first, tiles.tiles_across, ahead.offsets);
    read_tag_array(image.byte_count_array, first, tiles.tiles_across, ahead.byte_counts);
    band.first_row = ahead.scheduled_rows;
    band.rows = std::min(tiles.tile_length, image.height - band.first_row);
    const std::uint64_t tile_bytes = std::uint64_t{tiles.tile_length} * tiles.tile_row_bytes;
    for (std::uint32_t t = 0; t < tiles.tiles_across; ++t) {
        if (ahead.byte_counts[t] > stored_limit(tile_bytes)) {
            band.row_loop = true;
            return;
        }
        StripPlace& place = band.places[t];
        place.file_offset = ahead.offsets[t];
        place.byte_count = ahead.byte_counts[t];
        place.decoded_bytes = tile_bytes;
        place.padding = 0;
    }
    std::uint64_t per_job =
        tile_bytes == 0 ? tiles.tiles_across : std::max<std::uint64_t>(1, job_target_bytes / tile_bytes);
    per_job = std::max<std::uint64_t>(per_job, tiles.tiles_across / most_jobs_per_band + 1);
    for (std::uint32_t t = 0; t < tiles.tiles_across; ++band.job_count) {
        const auto count =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(per_job, tiles.tiles_across - t));
        band.jobs[band.job_count].first = t;
        band.jobs[band.job_count].count = count;
        t += count;
    }
}

// Plans and hands out bands while the window has room: slots free, rows left, and bytes within the
// window beside the bands in flight (the band the row loop needs next always goes).
void fill_window(ReadAhead& ahead) {
    DecodeThreads& threads = *ahead.threads;
    while (ahead.in_flight < ahead.slot_count && ahead.scheduled_rows < ahead.facts.height) {
        AheadBand& band = ahead.bands[(ahead.current + ahead.in_flight) % ahead.slot_count];
        clear_band(band);
        if (ahead.tiled) {
            plan_tiles(ahead, band);
        } else {
            plan_strips(ahead, band);
        }
        if (!band.row_loop) {
            const std::uint64_t bytes = band_bytes(ahead, band);
            if (ahead.in_flight > 0 && ahead.bytes_in_flight + bytes > ahead.window_bytes) {
                // Planned again once the row loop has freed room.
                clear_band(band);
                return;
            }
            if (bytes > band.buffer_bytes) {
                std::free(band.buffer);
                band.buffer = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(bytes)));
                band.buffer_bytes = band.buffer == nullptr ? 0 : static_cast<std::size_t>(bytes);
            }
            if (band.buffer == nullptr) {
                band.row_loop = true;
                band.job_count = 0;
            }
        }
        if (!band.row_loop) {
            band.bytes = band_bytes(ahead, band);
            ahead.bytes_in_flight += band.bytes;
            const std::lock_guard<std::mutex> hold(threads.lock);
            for (std::uint32_t j = 0; j < band.job_count; ++j) {
                AheadJob& job = band.jobs[j];
                job.band = &band;
                job.fault = nullptr;
                job.rows_done = 0;
                job.given_back = false;
                push_job(threads, job);
            }
        }
        ahead.scheduled_rows += band.rows;
        ++ahead.in_flight;
        // One thread woken for each job: waking them all for every band would cost each of them a
        // switch for the one that gets it.
        for (std::uint32_t j = 0; j < band.job_count; ++j)
            threads.work.notify_one();
    }
}

// Waits until every job of the band is done, taking those no thread has taken yet, and while the
// others are being decoded, the next job of the queue, of either input: the thread that takes the
// job the row loop needs is mostly the one that finished the job before it, so without this the row
// loop's thread would wait while a job it needs soon waits for a thread.
void wait_for_band(ReadAhead& ahead, AheadBand& band) {
    DecodeThreads& threads = *ahead.threads;
    std::unique_lock<std::mutex> lock(threads.lock);
    for (;;) {
        AheadJob* waiting = nullptr;
        bool all_done = true;
        for (std::uint32_t j = 0; j < band.job_count; ++j) {
            AheadJob& job = band.jobs[j];
            if (job.done) continue;
            all_done = false;
            if (job.queued) {
                waiting = &job;
                break;
            }
        }
        if (all_done) return;
        if (waiting == nullptr) waiting = threads.head;
        if (waiting == nullptr) {
            threads.finished.wait(lock);
            continue;
        }
        unlink_job(threads, *waiting);
        lock.unlock();
        // Decoded here as on any thread: faults kept with the job, naming no input.
        const ReportedInput named = reported_input;
        reported_input = unnamed_input();
        run_job(*threads.contexts.front(), *waiting);
        reported_input = named;
        lock.lock();
        waiting->done = true;
    }
}

// The band the row loop reads next, done: the first of its jobs that faulted or was given back
// decides, since every tile or strip before it decoded cleanly.
void take_band(InputState& input) {
    ReadAhead& ahead = *input.ahead;
    if (ahead.band_end != 0) {
        ahead.bytes_in_flight -= ahead.bands[ahead.current].bytes;
        ahead.current = (ahead.current + 1) % ahead.slot_count;
        --ahead.in_flight;
    }
    fill_window(ahead);
    AheadBand& band = ahead.bands[ahead.current];
    ahead.band_end = band.first_row + band.rows;
    if (band.row_loop) return;
    wait_for_band(ahead, band);
    for (std::uint32_t j = 0; j < band.job_count; ++j) {
        const AheadJob& job = band.jobs[j];
        if (job.given_back) {
            // Kept as planned, so that its bytes leave the window when it is done.
            band.row_loop = true;
            return;
        }
        if (job.fault != nullptr) return;
    }
}

// The first faulty job of a band decoded ahead.
const AheadJob* band_fault(const AheadBand& band) {
    for (std::uint32_t j = 0; j < band.job_count; ++j) {
        if (band.jobs[j].fault != nullptr) return &band.jobs[j];
    }
    return nullptr;
}

const void* read_row_ahead(InputState& input) {
    ImageLayout& image = input.image;
    ReadAhead& ahead = *input.ahead;
    const std::uint32_t r = image.next_row;
    if (r == ahead.band_end) take_band(input);
    const AheadBand& band = ahead.bands[ahead.current];
    if (band.row_loop) return ahead.tiled ? ahead.form->tile_rows(input) : ahead.form->strip_rows(input);
    image.next_row = r + 1;
    const std::uint32_t k = r - band.first_row;
    // A strip's fault shows at the row it was decoding, a tile's at the first row of its row of
    // tiles: where the row loop alone would meet it.
    if (const AheadJob* faulty = band_fault(band)) {
        if (ahead.tiled || k == faulty->rows_done) input_error(faulty->fault);
    }
    if (!ahead.tiled) return band.buffer + std::size_t{k} * ahead.out_row_bytes;
    unsigned char* const at = band.buffer + std::size_t{k} * image.tiles.buffer_row_bytes;
    if (tile_rows_as_stored(image)) return at;
    input.strip.held_next = at;
    unpack_row<held_rows_decoder>(input.strip, image, image.row);
    if (image.predictor_mask != 0) undo_tile_differencing(image, image.row);
    return image.row;
}

void release_window(ReadAhead* ahead) {
    if (ahead->bands != nullptr) {
        for (std::uint32_t k = 0; k < ahead->slot_capacity; ++k) {
            std::free(ahead->bands[k].buffer);
            std::free(ahead->bands[k].places);
        }
    }
    delete[] ahead->bands;
    std::free(ahead->offsets);
    std::free(ahead->byte_counts);
    delete ahead;
}

// A window of slots bands with room for the places of pieces strips or tiles each: the input's
// from its page before when it is large enough, with the bands' buffers that page grew, so that a
// stack's pages do not take fresh memory for every page.
ReadAhead* window_for(InputState& input, std::uint32_t slots, std::uint32_t pieces) {
    ReadAhead* ahead = input.ahead;
    if (ahead != nullptr && ahead->slot_capacity >= slots && ahead->piece_capacity >= pieces) return ahead;
    if (ahead != nullptr) release_window(ahead);
    input.ahead = nullptr;
    ahead = new (std::nothrow) ReadAhead;
    if (ahead == nullptr) return nullptr;
    ahead->bands = new (std::nothrow) AheadBand[slots];
    ahead->offsets = static_cast<std::uint64_t*>(std::malloc(pieces * sizeof(std::uint64_t)));
    ahead->byte_counts = static_cast<std::uint64_t*>(std::malloc(pieces * sizeof(std::uint64_t)));
    bool ready = ahead->bands != nullptr && ahead->offsets != nullptr && ahead->byte_counts != nullptr;
    if (ahead->bands != nullptr) ahead->slot_capacity = slots;
    for (std::uint32_t k = 0; ready && k < slots; ++k) {
        AheadBand& band = ahead->bands[k];
        band.ahead = ahead;
        band.places = static_cast<StripPlace*>(std::malloc(pieces * sizeof(StripPlace)));
        ready = band.places != nullptr;
    }
    if (!ready) {
        release_window(ahead);
        return nullptr;
    }
    ahead->piece_capacity = pieces;
    input.ahead = ahead;
    return ahead;
}

}  // namespace

void begin_read_ahead(InputState& input) {
    DecodeThreads* const threads = input.threads;
    ImageLayout& image = input.image;
    const StorageForm& form = *image.form;
    const bool tiled = image.read_row == form.tile_rows;
    if (threads == nullptr || (tiled ? form.tiles_ahead : form.strips_ahead) == nullptr) return;
    const std::uint64_t out_row_bytes = std::uint64_t{image.width} * (image.bits_per_sample <= 8 ? 1 : 2);
    const std::uint64_t page_bytes = out_row_bytes * image.height;
    unsigned wanted = threads->count;
    if (threads->by_page) {
        if (page_bytes < least_page_bytes) return;
        wanted =
            static_cast<unsigned>(std::clamp<std::uint64_t>(page_bytes / page_bytes_per_thread, 2, wanted));
        // Threads beyond the processors free would only take turns with the runs that hold them.
        // Counted once, at the run's first large page: later the count holds this run's own.
        if (threads->processors_free == 0) threads->processors_free = processors_free();
        wanted = std::min(wanted, threads->processors_free);
        if (wanted < 2) return;
    }
    // A window as large as the threads can use, and no larger than a part of the page: the pages of a
    // small frame would otherwise cost more in fresh memory than its decoding.
    std::uint64_t window = std::min(most_window_bytes, window_bytes_per_thread * wanted);
    window = std::min(window, std::max(2 * band_target_bytes, page_bytes / 4));
    std::uint32_t slots = 0;
    std::uint32_t pieces = most_strips_per_band;
    if (tiled) {
        const TileGrid& tiles = image.tiles;
        const std::uint64_t row_of_tiles = std::uint64_t{tiles.tile_length} * tiles.buffer_row_bytes;
        // Two rows of tiles at least, one read while the next is decoded.
        window = std::max(window, 2 * row_of_tiles);
        if (row_of_tiles == 0 || window > most_window_bytes || tiles.tiles_across > most_strips_per_band)
            return;
        slots = static_cast<std::uint32_t>(std::min<std::uint64_t>(most_bands, window / row_of_tiles));
        pieces = tiles.tiles_across;
    } else {
        slots = static_cast<std::uint32_t>(
            std::clamp<std::uint64_t>(window / band_target_bytes + 1, 2, std::min(most_bands, wanted + 1)));
    }
    // The window's bands and tables, asked of the memory guard before they are taken.
    const std::uint64_t tables = std::uint64_t{slots} * (sizeof(AheadBand) + pieces * sizeof(StripPlace)) +
                                 2 * std::uint64_t{pieces} * sizeof(std::uint64_t);
    if (!memory_can_hold(window + tables)) return;
    if (!start_threads(*threads, wanted)) return;
    ReadAhead* const ahead = window_for(input, slots, pieces);
    if (ahead == nullptr) return;
    ahead->threads = threads;
    ahead->form = &form;
    ahead->facts = image;
    ahead->tiled = tiled;
    ahead->out_row_bytes = static_cast<std::size_t>(out_row_bytes);
    ahead->window_bytes = window;
    ahead->bytes_in_flight = 0;
    ahead->slot_count = slots;
    ahead->current = 0;
    ahead->in_flight = 0;
    ahead->band_end = 0;
    ahead->scheduled_rows = 0;
    ahead->source = AheadSource{};
    const InputStream& stream = input.stream;
    if (stream.whole_file) {
        ahead->source.whole = stream.data;
        ahead->source.whole_size = stream.file_size;
    } else {
        ahead->source.descriptor = stream.descriptor;
    }
    for (std::uint32_t k = 0; k < ahead->slot_capacity; ++k)
        clear_band(ahead->bands[k]);
    ahead->active = true;
    image.read_row = read_row_ahead;
    fill_window(*ahead);
}

void end_read_ahead(InputState& input) {
    ReadAhead* const ahead = input.ahead;
    if (ahead == nullptr || !ahead->active) return;
    DecodeThreads& threads = *ahead->threads;
    // Jobs no thread has taken are dropped; those being decoded are waited for.
    std::unique_lock<std::mutex> lock(threads.lock);
    for (std::uint32_t k = 0; k < ahead->slot_count; ++k) {
        AheadBand& band = ahead->bands[k];
        for (std::uint32_t j = 0; j < band.job_count; ++j) {
            if (band.jobs[j].queued) {
                unlink_job(threads, band.jobs[j]);
                band.jobs[j].done = true;
            }
        }
    }
    const auto all_done = [&] {
        for (std::uint32_t k = 0; k < ahead->slot_count; ++k) {
            const AheadBand& band = ahead->bands[k];
            for (std::uint32_t j = 0; j < band.job_count; ++j) {
                if (!band.jobs[j].done) return false;
            }
        }
        return true;
    };
    threads.finished.wait(lock, all_done);
    ahead->active = false;
}

void release_read_ahead(InputState& input) {
    end_read_ahead(input);
    if (input.ahead != nullptr) release_window(input.ahead);
    input.ahead = nullptr;
}

}  // namespace pixdif
