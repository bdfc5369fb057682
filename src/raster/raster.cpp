// Allocation of raster rows and row tables, with sizes that never wrap.
#include "raster/raster.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#define PIXDIF_HUGE_PAGE_HEAP 1
#endif

namespace pixdif {

namespace {

void* allocate(std::int32_t count, std::size_t element_size) {
    if (count < 0) return nullptr;
    std::size_t bytes = 0;
    if (!byte_size(static_cast<std::size_t>(count), element_size, bytes)) return nullptr;
    // malloc(0) may give null; a zero-sized table is still a success.
    return std::malloc(bytes == 0 ? 1 : bytes);
}

#ifdef PIXDIF_HUGE_PAGE_HEAP
// The rows of three large frames are hundreds of megabytes of fresh heap, and faulting them in
// 4 KiB pages costs more than reading the files. So the heap grows in large steps, and the part of
// each step that nothing has touched yet is offered 2 MiB pages. This is advice only: where the
// system declines it, rows are made of small pages as before.
constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
constexpr int heap_step = 64 << 20;
constexpr int usual_top_pad = 128 << 10;
bool heap_steps = false;
std::uintptr_t heap_advised_to = 0;

void advise_heap(const void* row, std::size_t bytes) {
    const auto top = reinterpret_cast<std::uintptr_t>(sbrk(0));
    const std::uintptr_t row_end = reinterpret_cast<std::uintptr_t>(row) + bytes;
    // Rows mapped apart from the heap (the largest) are left as they are.
    if (row_end > top) return;
    // malloc has already written the header of the free space just past the row.
    const std::uintptr_t from = std::max(heap_advised_to, (row_end + 64 + huge_page - 1) & ~(huge_page - 1));
    const std::uintptr_t to = top & ~(huge_page - 1);
    if (to <= from) return;
    madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    heap_advised_to = to;
}
#endif

}  // namespace

std::uint16_t** allocate_row_table(std::int32_t height) {
    return static_cast<std::uint16_t**>(allocate(height, sizeof(std::uint16_t*)));
}

std::uint16_t* allocate_row(std::int32_t width) {
#ifdef PIXDIF_HUGE_PAGE_HEAP
    if (!heap_steps) {
        mallopt(M_TOP_PAD, heap_step);
        heap_steps = true;
    }
    auto* row = static_cast<std::uint16_t*>(allocate(width, sizeof(std::uint16_t)));
    if (row == nullptr) {
        // Near the end of the memory at hand, a large step may fail where the row alone fits.
        mallopt(M_TOP_PAD, usual_top_pad);
        row = static_cast<std::uint16_t*>(allocate(width, sizeof(std::uint16_t)));
    }
    if (row != nullptr) {
        advise_heap(row, std::size_t{static_cast<std::uint32_t>(width)} * sizeof(std::uint16_t));
    }
    return row;
#else
    return static_cast<std::uint16_t*>(allocate(width, sizeof(std::uint16_t)));
#endif
}

}  // namespace pixdif
