// The fuzz targets' check that an input leaves no block behind (fuzz_allocations.hpp).
#include "fuzz_allocations.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PIXDIF_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PIXDIF_ADDRESS_SANITIZER 1
#endif

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#if defined(PIXDIF_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// GCC's runtime has the hooks but installs no header for them: the declaration clang's header gives.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif
#define PIXDIF_ALLOCATION_HOOKS 1
#elif defined(PIXDIF_LIBFUZZER)
#error "the libFuzzer build needs AddressSanitizer's allocation hooks to check what an input leaves"
#endif

namespace pixdif {

namespace {

// A read holds a few blocks (a row, two strip tables, a description, the decoders' records), a
// run two reads, its result row and the second input's held frames: more than this many live at
// once is itself a fault, memory that grows with the file.
constexpr std::size_t allocation_log_capacity = 4096;
struct LoggedBlock {
    const volatile void* block;
    std::size_t size;
};
LoggedBlock allocation_log[allocation_log_capacity];
std::size_t allocation_log_size = 0;
// Only the fuzzing thread logs: libFuzzer's own threads allocate at any time.
thread_local bool logging_allocations = false;

#if defined(PIXDIF_ALLOCATION_HOOKS)
void log_allocation(const volatile void* block, std::size_t size) {
    if (!logging_allocations) return;
    if (allocation_log_size == allocation_log_capacity) {
        logging_allocations = false;
        std::fputs("fuzz target: more than 4096 blocks held by one input\n", stderr);
        std::abort();
    }
    allocation_log[allocation_log_size++] = LoggedBlock{block, size};
}

// Blocks are freed mostly soon after they were allocated, so the search starts at the end; the
// log is compacted from the end too, so that it stays as short as what is live. A block
// allocated before the input began is not in the log, and its release is passed over.
void log_release(const volatile void* block) {
    if (!logging_allocations) return;
    for (std::size_t k = allocation_log_size; k-- > 0;) {
        if (allocation_log[k].block == block) {
            allocation_log[k] = allocation_log[allocation_log_size - 1];
            --allocation_log_size;
            return;
        }
    }
}
#endif

}  // namespace

void fuzz_watch_allocations() {
#if defined(PIXDIF_ALLOCATION_HOOKS)
    __sanitizer_install_malloc_and_free_hooks(log_allocation, log_release);
#endif
}

void fuzz_begin_input() {
    allocation_log_size = 0;
    logging_allocations = true;
}

FuzzBlocksLeft fuzz_end_input() {
    logging_allocations = false;
    FuzzBlocksLeft left;
    left.count = allocation_log_size;
    for (std::size_t k = 0; k < allocation_log_size; ++k)
        left.bytes += allocation_log[k].size;
#if defined(PIXDIF_ALLOCATION_HOOKS)
    if (left.count != 0) __asan_describe_address(const_cast<void*>(allocation_log[0].block));
#endif
    return left;
}

}  // namespace pixdif
