// The allocation log of the fuzz targets (fuzz_allocations.hpp).
#include "fuzz_allocations.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PIXDIF_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PIXDIF_ADDRESS_SANITIZER 1
#endif
#if defined(PIXDIF_ADDRESS_SANITIZER) && __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#define PIXDIF_ALLOCATION_HOOKS 1
#elif defined(PIXDIF_LIBFUZZER)
#error "the libFuzzer build needs AddressSanitizer's allocation hooks to bound its memory"
#endif

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace pixdif {

namespace {

// A read holds a few blocks (a row, two strip tables, a description, a file held whole), a run
// two reads and its result row: more than this many live at once is itself a fault, memory that
// grows with the file.
constexpr std::size_t allocation_log_capacity = 4096;
void* allocation_log[allocation_log_capacity];
std::size_t allocation_log_size = 0;
// Only the fuzzing thread logs: libFuzzer's own threads allocate at any time.
thread_local bool logging_allocations = false;

#if defined(PIXDIF_ALLOCATION_HOOKS)
void log_allocation(const volatile void* block, std::size_t) {
    if (!logging_allocations) return;
    if (allocation_log_size == allocation_log_capacity) {
        logging_allocations = false;
        std::fputs("fuzz target: more than 4096 blocks held by one input\n", stderr);
        std::abort();
    }
    allocation_log[allocation_log_size++] = const_cast<void*>(block);
}

// Blocks are freed mostly soon after they were allocated, so the search starts at the end; the
// log is compacted from the end too, so that it stays as short as what is live.
void log_release(const volatile void* block) {
    if (!logging_allocations) return;
    for (std::size_t k = allocation_log_size; k-- > 0;) {
        if (allocation_log[k] == block) {
            allocation_log[k] = allocation_log[allocation_log_size - 1];
            --allocation_log_size;
            return;
        }
    }
}
#endif

}  // namespace

void fuzz_log_allocations() {
#if defined(PIXDIF_ALLOCATION_HOOKS)
    __sanitizer_install_malloc_and_free_hooks(log_allocation, log_release);
#endif
}

void fuzz_begin_logging() {
    logging_allocations = true;
}

void fuzz_release_logged() {
    logging_allocations = false;
    for (std::size_t k = 0; k < allocation_log_size; ++k)
        std::free(allocation_log[k]);
    allocation_log_size = 0;
}

}  // namespace pixdif
