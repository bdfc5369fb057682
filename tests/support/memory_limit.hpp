// Whether a test can put its process under an address-space limit: the address sanitizer's shadow
// memory needs far more address space than any such limit allows.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define PIXDIF_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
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

}  // namespace tiff_bytes
