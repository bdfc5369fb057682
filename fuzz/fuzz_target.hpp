// The fuzz targets, as libFuzzer's entry points call them in each target's own binary and as the
// replay program calls them: the reader alone (read_fuzzer.cpp) and the tool's whole run
// (run_fuzzer.cpp). Each initialisation runs once, before the first input.
#pragma once

#include <cstddef>
#include <cstdint>

// The harnesses' own loops over samples are left out of the coverage: their traced comparisons
// cost more than the code under test, and tell the fuzzer nothing about it.
#if defined(__has_attribute)
#if __has_attribute(no_sanitize_coverage)
#define PIXDIF_NO_COVERAGE __attribute__((no_sanitize_coverage))
#endif
#endif
#if !defined(PIXDIF_NO_COVERAGE)
#define PIXDIF_NO_COVERAGE
#endif

namespace pixdif {

void read_fuzz_initialize();
void read_fuzz_one(const std::uint8_t* data, std::size_t size);

void run_fuzz_initialize();
void run_fuzz_one(const std::uint8_t* data, std::size_t size);

}  // namespace pixdif
