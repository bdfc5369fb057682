// The fuzz targets, as libFuzzer's entry points call them in each target's own binary and as the
// replay program calls them: the reader alone (read_fuzzer.cpp) and the tool's whole run
// (run_fuzzer.cpp). Each initialisation runs once, before the first input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixdif {

void read_fuzz_initialize();
void read_fuzz_one(const std::uint8_t* data, std::size_t size);

void run_fuzz_initialize();
void run_fuzz_one(const std::uint8_t* data, std::size_t size);

}  // namespace pixdif
