// An image in memory: a table of row pointers, each row its own block of 16-bit samples,
// whatever depth the file stored.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace pixdif {

struct Raster {
    std::uint16_t** rows = nullptr;  // height pointers; sample (r, c) is rows[r][c]
};

// Multiplies without wrapping: false when count * size does not fit in a size_t.
constexpr bool byte_size(std::size_t count, std::size_t size, std::size_t& bytes) {
    if (size != 0 && count > SIZE_MAX / size) return false;
    bytes = count * size;
    return true;
}

// The heap bytes that a raster of height rows of width samples takes, its row table included, as
// malloc lays the blocks out; UINT64_MAX when that does not fit in 64 bits.
std::uint64_t raster_bytes(std::int32_t width, std::int32_t height);
std::uint64_t row_table_bytes(std::int32_t height);

// Whether the process can be given bytes more heap than it holds now: under its address-space and
// data limits, its control group's memory limit and the machine's memory and swap. A request that
// fails this would only end in a failed allocation or, without a limit, in the kernel's
// out-of-memory killer; asking first lets it fail at once with its message. Requests under 1 MiB
// are granted unasked: the caller's malloc answers them.
bool memory_can_hold(std::uint64_t bytes);

// Starts a thread on a stack of stack_bytes with every signal blocked, whatever the caller's mask:
// the exit signals then stay with the process's first thread, whose handler takes back the outputs
// being written. False when it could not be started.
bool start_quiet_thread(pthread_t& handle, std::size_t stack_bytes, void* (*function)(void*), void* argument);

// Each gives a null pointer when the block cannot be had (a size that does not fit included);
// the caller reports it with its own message. Nothing allocated here is ever released.
std::uint16_t** allocate_row_table(std::int32_t height);
std::uint16_t* allocate_row(std::int32_t width);

}  // namespace pixdif
