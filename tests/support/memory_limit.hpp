// Address-space limits for tests of what the reader and the tool ask of memory. The address and
// thread sanitizers' shadow memory needs far more address space than any such limit allows, so
// under them a test cannot limit its process.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PIXDIF_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PIXDIF_ADDRESS_SANITIZER 1
#endif
#endif

namespace tiff_bytes {

constexpr bool can_limit_memory() {
#ifdef PIXDIF_ADDRESS_SANITIZER
    return false;
#else
    return true;
#endif
}

// Lowers this process's address-space limit to bytes; false when the system refuses.
inline bool limit_address_space(std::uint64_t bytes) {
    const rlimit limit{bytes, bytes};
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

// For start_program: the child under a limit of bytes, or ended with status 126 when it cannot be.
template <std::uint64_t bytes>
void limit_address_space_in_child() {
    if (!limit_address_space(bytes)) _exit(126);
}

}  // namespace tiff_bytes
