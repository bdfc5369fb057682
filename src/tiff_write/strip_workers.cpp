// The window of strips of a compressed output and the threads that encode them.
//
// The places of the window are used in turn: the writer fills the newest, the threads take the
// strips in the order they were handed over, and the writer takes each back in that order once
// encoded, before its place is filled again. Only the counters and the places' done flags are
// shared, under one lock; a place's bytes belong to whoever holds its strip.
#include "tiff_write/strip_workers.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include "raster/raster.hpp"

namespace pixdif {

namespace {

// Past eight threads, the writer's own reading, differencing and writing on camera frames is what
// the run waits for, even with Deflate, the slowest of the encoders.
constexpr unsigned largest_thread_count = 8;
// Encoding needs little stack; the threads' address space counts against ulimit -v.
constexpr std::size_t thread_stack_size = std::size_t{1} << 20;
// Waking a thread costs the writer a system call; a thread woken for a few strips takes them one
// after another without sleeping. The writer encodes a strip nobody took itself.
constexpr std::uint64_t strips_to_wake_for = 4;
// What an encoder holds beside its strip, at most (libzstd's at level 1 holds about 540 KiB),
// for the memory check.
constexpr std::uint64_t encoder_memory = std::uint64_t{1} << 20;

struct StripPlace {
    unsigned char* raw = nullptr;
    unsigned char* encoded = nullptr;
    std::size_t raw_bytes = 0;
    std::size_t encoded_size = 0;
    bool done = false;
};

struct WorkerStart {
    StripWorkers* workers;
    void* encoder;
};

}  // namespace

struct StripWorkers {
    const StripEncoder* encoder = nullptr;
    std::size_t strip_room = 0;
    std::size_t encoded_room = 0;
    unsigned char* block = nullptr;  // every place's raw and encoded bytes
    StripPlace* places = nullptr;
    std::size_t place_count = 0;
    void** encoders = nullptr;  // one a thread, then the writer's own
    WorkerStart* starts = nullptr;
    pthread_t* threads = nullptr;
    std::size_t thread_count = 0;

    std::mutex lock;
    std::condition_variable work;  // a strip was handed over, or the threads are to stop
    std::condition_variable done;  // a thread finished a strip
    std::uint64_t handed = 0;      // strips handed over so far
    std::uint64_t taken = 0;       // of those, strips whose encoding began
    std::uint64_t retired = 0;     // of those, strips taken back
    std::size_t busy = 0;          // threads encoding a strip now
    bool stopping = false;
};

namespace {

void* encode_strips(void* argument) {
    const WorkerStart& start = *static_cast<WorkerStart*>(argument);
    StripWorkers& workers = *start.workers;
    std::unique_lock<std::mutex> held(workers.lock);
    for (;;) {
        workers.work.wait(held, [&] { return workers.stopping || workers.taken < workers.handed; });
        if (workers.stopping) return nullptr;
        StripPlace& place = workers.places[workers.taken++ % workers.place_count];
        ++workers.busy;
        held.unlock();
        const std::size_t size =
            workers.encoder->encode(start.encoder, place.raw, place.raw_bytes, place.encoded);
        held.lock();
        place.encoded_size = size;
        place.done = true;
        --workers.busy;
        workers.done.notify_all();
    }
}

// The processors this process may run on: its affinity, which taskset and batch schedulers set.
unsigned processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

// The bytes a window of places and threads takes, or UINT64_MAX.
std::uint64_t window_bytes(std::size_t place_count, std::size_t thread_count, std::uint64_t place_bytes) {
    const std::uint64_t places =
        place_bytes > UINT64_MAX / place_count ? UINT64_MAX : place_bytes * place_count;
    const std::uint64_t threads = (thread_count + 1) * encoder_memory + thread_count * thread_stack_size;
    return places > UINT64_MAX - threads ? UINT64_MAX : places + threads;
}

void start_threads(StripWorkers& workers, std::size_t wanted) {
    for (std::size_t k = 0; k < wanted; ++k) {
        void* encoder = workers.encoder->make();
        if (encoder == nullptr) break;
        workers.starts[k] = WorkerStart{&workers, encoder};
        if (!start_quiet_thread(workers.threads[k], thread_stack_size, encode_strips, &workers.starts[k])) {
            workers.encoder->release(encoder);
            break;
        }
        workers.encoders[k] = encoder;
        ++workers.thread_count;
    }
}

}  // namespace

StripWorkers* make_strip_workers(const StripEncoder& encoder, std::size_t strip_room,
                                 std::uint64_t strip_total, unsigned most_threads) {
    const std::uint64_t encoded_room = encoder.bound(strip_room);
    if (encoded_room > SIZE_MAX - strip_room) return nullptr;
    const std::uint64_t place_bytes = strip_room + encoded_room;
    // The threads beside the writer, which encodes too while it waits; more places than threads,
    // so that the writer fills strips while every thread encodes one.
    std::size_t thread_count = std::min<std::uint64_t>(
        {(most_threads == 0 ? processor_count() : std::min(most_threads, processor_count())) - 1u,
         largest_thread_count, strip_total == 0 ? 0 : strip_total - 1});
    while (thread_count > 0 &&
           !memory_can_hold(window_bytes(2 * thread_count + 1, thread_count, place_bytes)))
        thread_count /= 2;
    const std::size_t place_count = 2 * thread_count + 1;
    std::size_t block_bytes = 0;
    if (!memory_can_hold(window_bytes(place_count, thread_count, place_bytes)) ||
        !byte_size(place_count, static_cast<std::size_t>(place_bytes), block_bytes)) {
        return nullptr;
    }
    auto* workers = new (std::nothrow) StripWorkers;
    if (workers == nullptr) return nullptr;
    workers->encoder = &encoder;
    workers->strip_room = strip_room;
    workers->encoded_room = static_cast<std::size_t>(encoded_room);
    workers->block = static_cast<unsigned char*>(std::malloc(block_bytes));
    workers->places = new (std::nothrow) StripPlace[place_count];
    workers->encoders = new (std::nothrow) void*[thread_count + 1]();
    workers->starts = new (std::nothrow) WorkerStart[thread_count + 1];
    workers->threads = new (std::nothrow) pthread_t[thread_count + 1];
    if (workers->block == nullptr || workers->places == nullptr || workers->encoders == nullptr ||
        workers->starts == nullptr || workers->threads == nullptr) {
        release_strip_workers(workers);
        return nullptr;
    }
    workers->place_count = place_count;
    for (std::size_t k = 0; k < place_count; ++k) {
        workers->places[k].raw = workers->block + k * place_bytes;
        workers->places[k].encoded = workers->places[k].raw + strip_room;
    }
    start_threads(*workers, thread_count);
    // The writer's own encoder goes after the threads'.
    workers->encoders[workers->thread_count] = encoder.make();
    if (workers->encoders[workers->thread_count] == nullptr) {
        release_strip_workers(workers);
        return nullptr;
    }
    return workers;
}

void release_strip_workers(StripWorkers* workers) {
    if (workers == nullptr) return;
    {
        const std::lock_guard<std::mutex> held(workers->lock);
        workers->stopping = true;
    }
    workers->work.notify_all();
    for (std::size_t k = 0; k < workers->thread_count; ++k)
        pthread_join(workers->threads[k], nullptr);
    if (workers->encoders != nullptr) {
        for (std::size_t k = 0; k <= workers->thread_count; ++k) {
            if (workers->encoders[k] != nullptr) workers->encoder->release(workers->encoders[k]);
        }
    }
    delete[] workers->threads;
    delete[] workers->starts;
    delete[] workers->encoders;
    delete[] workers->places;
    std::free(workers->block);
    delete workers;
}

bool strip_workers_fit(const StripWorkers& workers, const StripEncoder& encoder, std::size_t strip_room) {
    return workers.encoder == &encoder && workers.strip_room >= strip_room;
}

bool strip_window_full(const StripWorkers& workers) {
    return workers.handed - workers.retired == workers.place_count;
}

bool strip_window_empty(const StripWorkers& workers) {
    return workers.handed == workers.retired;
}

unsigned char* next_strip_room(StripWorkers& workers) {
    return workers.places[workers.handed % workers.place_count].raw;
}

void hand_over_strip(StripWorkers& workers, std::size_t raw_bytes) {
    StripPlace& place = workers.places[workers.handed % workers.place_count];
    {
        const std::lock_guard<std::mutex> held(workers.lock);
        place.raw_bytes = raw_bytes;
        place.done = false;
        ++workers.handed;
        if (workers.handed - workers.taken < strips_to_wake_for) return;
    }
    if (workers.thread_count > 0) workers.work.notify_one();
}

EncodedStrip oldest_strip(StripWorkers& workers) {
    StripPlace& place = workers.places[workers.retired % workers.place_count];
    std::unique_lock<std::mutex> held(workers.lock);
    if (workers.taken == workers.retired) {
        // No thread has begun it: waiting would only leave this thread idle.
        ++workers.taken;
        held.unlock();
        place.encoded_size = workers.encoder->encode(workers.encoders[workers.thread_count], place.raw,
                                                     place.raw_bytes, place.encoded);
        held.lock();
        place.done = true;
    }
    workers.done.wait(held, [&] { return place.done; });
    return EncodedStrip{place.encoded, place.encoded_size};
}

void retire_oldest_strip(StripWorkers& workers) {
    const std::lock_guard<std::mutex> held(workers.lock);
    ++workers.retired;
}

void drop_strips(StripWorkers& workers) {
    std::unique_lock<std::mutex> held(workers.lock);
    workers.handed = workers.taken;
    workers.done.wait(held, [&] { return workers.busy == 0; });
    workers.retired = workers.handed;
}

}  // namespace pixdif
