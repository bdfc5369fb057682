// The fuzz targets' check that an input leaves no block behind. The core releases what a refused
// read or run took, and the harnesses free what they keep themselves, so every block the fuzzing
// thread allocates for one input is freed by the time the input is done, refused or not: a block
// still live then is a finding, memory that a process running millions of inputs would pile up,
// and a batch that goes on past a bad frame would too.
#pragma once

#include <cstddef>

namespace pixdif {

// Installs AddressSanitizer's allocation hooks; once, before the first input. Every build with
// AddressSanitizer watches, under clang (the fuzz preset) and GCC (the ci preset's replay) alike;
// without it (the dev preset's replay) nothing is watched and every input passes.
void fuzz_watch_allocations();

// Between these two, every block the fuzzing thread allocates and does not free is logged; what
// is left at the end is counted, and one of its blocks described on standard error with where it
// was allocated, which names the code that lost it.
void fuzz_begin_input();
struct FuzzBlocksLeft {
    std::size_t count = 0;
    std::size_t bytes = 0;
};
[[nodiscard]] FuzzBlocksLeft fuzz_end_input();

}  // namespace pixdif
