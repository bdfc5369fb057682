// libFuzzer over the reader's row API. Each input is read from memory as a file held whole, its
// chain of pages walked, and every frame opened with its description and decoded a row at a time,
// each row checked and then dropped, so no image is ever held whole. A refusal unwinds to the
// harness as the Fault the core's functions return; the harness closes the input and goes on.
//
// Memory and time stay bounded in two ways. Rows are decoded until row_sample_budget samples are
// done over all the frames, so an image that declares billions of rows over a few bytes costs its
// first million at most, and so does a chain of thousands of frames; no row wider than
// row_width_limit is begun (fuzz/run.sh also has the sanitizer refuse any one block over 64 MiB,
// as if memory had run out). And nothing outlives its input: the harness frees each description
// as soon as it is checked, close_tiff_image releases the rest, and a block still live after an
// input, refused or not, is a finding (fuzz_allocations.hpp).
//
// fuzz/replay.cpp runs the same target on given files under any compiler.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/diagnostics.hpp"
#include "fuzz_allocations.hpp"
#include "fuzz_target.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/input_state.hpp"
#include "tiff_read/tiff_read.hpp"

namespace {

// Rows are decoded while fewer samples than this are done, each row counted as at least
// row_cost_floor samples, since a row costs its call and its strip step whatever its width.
constexpr std::uint64_t row_sample_budget = std::uint64_t{1} << 20;
constexpr std::uint64_t row_cost_floor = 64;
// Wider images are opened but their rows not begun: a row of 64 MiB, the most the sanitizer lets a
// block be, took as long to map and fill as thousands of small inputs.
constexpr std::uint32_t row_width_limit = std::uint32_t{1} << 20;

// Every sample of a row within its depth: what a successful row promises. The bits above the
// depth are gathered and tested once.
PIXDIF_NO_COVERAGE void check_row(const void* row, std::uint32_t width, std::uint32_t bits) {
    const std::uint32_t above = bits >= 16 ? 0u : ~((1u << bits) - 1);
    std::uint32_t found = 0;
    if (bits <= 8) {
        const auto* samples = static_cast<const std::uint8_t*>(row);
        for (std::uint32_t c = 0; c < width; ++c)
            found |= samples[c];
    } else {
        const auto* samples = static_cast<const std::uint16_t*>(row);
        for (std::uint32_t c = 0; c < width; ++c)
            found |= samples[c];
    }
    if ((found & above) != 0) std::abort();
}

// A page's IFD as open_tiff_image and open_next_tiff_page promise it; the description they hand
// out is the caller's, and is freed here.
void check_page(std::int32_t width, std::int32_t height, std::int32_t bits, char* description) {
    if (width < 1 || height < 1 || bits < 0 || bits > 16) std::abort();
    if (description != nullptr) (void)std::strlen(description);
    std::free(description);
}

// Every page, as the tool reads a stack: the chain walked first, then each frame opened and its
// rows decoded while the budget lasts. A frame counts as row_cost_floor samples even when its
// rows are not begun, so that a chain of thousands of tiny frames ends within the budget too.
void read_input(const std::uint8_t* data, std::size_t size) {
    static const unsigned char no_bytes = 0;
    pixdif::use_input_memory(size == 0 ? &no_bytes : data, size);
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bits = 0;
    char* description = nullptr;
    pixdif::open_tiff_image("input.tif", &width, &height, &bits, &description);
    check_page(width, height, bits, description);
    (void)pixdif::walk_tiff_pages();
    std::uint64_t samples_done = 0;
    for (;;) {
        const auto columns = static_cast<std::uint32_t>(width);
        if (columns <= row_width_limit) {
            pixdif::begin_tiff_rows();
            for (std::int32_t r = 0; r < height && samples_done < row_sample_budget; ++r) {
                check_row(pixdif::read_tiff_row(), columns, static_cast<std::uint32_t>(bits));
                samples_done += std::max<std::uint64_t>(columns, row_cost_floor);
            }
        }
        samples_done += row_cost_floor;
        if (samples_done >= row_sample_budget) break;
        description = nullptr;
        if (!pixdif::open_next_tiff_page(&width, &height, &bits, &description)) break;
        check_page(width, height, bits, description);
    }
    pixdif::close_tiff_image();
}

}  // namespace

namespace pixdif {

namespace {

// The harness's record of the input, for every input of the process.
InputState* fuzz_input = nullptr;

}  // namespace

void read_fuzz_initialize() {
    fuzz_watch_allocations();
    fuzz_input = new InputState;
}

void read_fuzz_one(const std::uint8_t* data, std::size_t size) {
    fuzz_begin_input();
    select_input(*fuzz_input);
    try {
        read_input(data, size);
    } catch (const Fault&) {
        close_tiff_image();
    }
    if (const FuzzBlocksLeft left = fuzz_end_input(); left.count != 0) {
        std::fprintf(stderr, "pixdif_read_fuzzer: an input left %zu blocks of %zu bytes behind\n", left.count,
                     left.bytes);
        std::abort();
    }
}

}  // namespace pixdif

#if defined(PIXDIF_LIBFUZZER)
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pixdif::read_fuzz_initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pixdif::read_fuzz_one(data, size);
    return 0;
}
#endif
