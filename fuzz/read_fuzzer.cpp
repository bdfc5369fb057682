// libFuzzer over read_tiff_image. Each input is written to a temporary file and read twice: first
// with no raster and no description, which runs the header and every check on the IFD, then with
// the description and, for images of at most raster_sample_limit samples, the raster. A refusal
// throws (fatal_throws.cpp); the harness closes the image it left open and goes on.
//
// Memory stays bounded in two ways. Images that declare more than raster_sample_limit samples
// (width times height, as the first read reports them) are read without a raster, so no input can
// make the reader allocate more than a few million rows and samples (and fuzz/run.sh has the
// sanitizer refuse any one block over 64 MiB, as if memory had run out). And whatever the reader
// allocated for one input is released before the next: a refusal leaves its blocks to the process
// exit by design, which in a process that reads millions of inputs would add up, so the harness
// logs the blocks allocated during each read through the sanitizer's allocation hooks and frees
// those still live afterwards, the handed-out raster and description included.
//
// fuzz/replay.cpp runs the same target on given files under any compiler. Where AddressSanitizer
// and its allocation hooks are missing (GCC ships no allocator_interface.h, a plain build no
// sanitizer), nothing is logged: a replay reads a fixed list of files, and what their refusals
// leave the process exit releases.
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
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fatal_throws.hpp"
#include "fuzz_target.hpp"
#include "tiff_read/strip_decoder.hpp"
#include "tiff_read/tiff_read.hpp"

namespace {

constexpr std::uint64_t raster_sample_limit = std::uint64_t{1} << 22;

// Room for a row table, one block per row and a few more, at the largest image read with a raster.
constexpr std::size_t allocation_log_capacity = (std::size_t{1} << 22) + 64;
void* allocation_log[allocation_log_capacity];
std::size_t allocation_log_size = 0;
// Only the reading thread logs: libFuzzer's own threads allocate at any time.
thread_local bool logging_allocations = false;

#if defined(PIXDIF_ALLOCATION_HOOKS)
void log_allocation(const volatile void* block, std::size_t) {
    if (!logging_allocations || allocation_log_size == allocation_log_capacity) return;
    allocation_log[allocation_log_size++] = const_cast<void*>(block);
}

// A read frees few blocks (its strip tables, a thrown refusal), mostly recent ones.
void log_release(const volatile void* block) {
    if (!logging_allocations) return;
    for (std::size_t k = allocation_log_size; k-- > 0;) {
        if (allocation_log[k] == block) {
            allocation_log[k] = nullptr;
            return;
        }
    }
}
#endif

void release_logged_allocations() {
    for (std::size_t k = 0; k < allocation_log_size; ++k)
        std::free(allocation_log[k]);
    allocation_log_size = 0;
}

std::string input_path;
int input_descriptor = -1;

void remove_input_file() {
    if (!input_path.empty()) unlink(input_path.c_str());
}

void store_input(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(input_descriptor, 0) != 0) std::abort();
    std::size_t written = 0;
    while (written < size) {
        const ssize_t done =
            pwrite(input_descriptor, data + written, size - written, static_cast<off_t>(written));
        if (done <= 0) std::abort();
        written += static_cast<std::size_t>(done);
    }
}

// Runs one read; false when the reader refused the file.
template <typename Read>
bool guarded_read(Read read) {
    bool accepted = true;
    logging_allocations = true;
    try {
        read();
    } catch (const pixdif::Refusal&) {
        // Closes the image, which also ends the decoders' library records, whose blocks the
        // harness would otherwise free under them.
        pixdif::close_tiff_image();
        accepted = false;
    }
    logging_allocations = false;
    return accepted;
}

// What a successful read promises: every row there and written, every sample within its depth,
// a description that ends.
void check_image(std::uint32_t width, std::uint32_t height, std::uint32_t bits, const pixdif::Raster& raster,
                 const char* description) {
    if (description != nullptr) (void)std::strlen(description);
    if (raster.rows == nullptr) return;
    const std::uint32_t largest = bits >= 16 ? 0xffffu : (1u << bits) - 1;
    for (std::uint32_t r = 0; r < height; ++r) {
        for (std::uint32_t c = 0; c < width; ++c) {
            const std::uint32_t sample = raster.rows[r][c];
            if (sample > largest) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* folder = std::getenv("TMPDIR");
    std::string pattern =
        std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/pixdif_fuzz.XXXXXX";
    input_descriptor = mkstemp(pattern.data());
    if (input_descriptor < 0) {
        std::perror("pixdif_read_fuzzer: temporary file");
        std::abort();
    }
    input_path = pattern;
    std::atexit(remove_input_file);
#if defined(PIXDIF_ALLOCATION_HOOKS)
    __sanitizer_install_malloc_and_free_hooks(log_allocation, log_release);
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    store_input(data, size);
    const char* path = input_path.c_str();

    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bits = 0;
    const bool valid =
        guarded_read([&] { pixdif::read_tiff_image(path, &width, &height, &bits, nullptr, nullptr); });
    release_logged_allocations();
    if (!valid) return 0;
    if (width < 1 || height < 1 || bits < 0 || bits > 16) std::abort();

    const bool with_raster =
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= raster_sample_limit;
    pixdif::Raster raster;
    char* description = nullptr;
    if (guarded_read([&] {
            pixdif::read_tiff_image(path, nullptr, nullptr, nullptr, with_raster ? &raster : nullptr,
                                    &description);
        })) {
        check_image(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                    static_cast<std::uint32_t>(bits), raster, description);
    }
    release_logged_allocations();
    return 0;
}
