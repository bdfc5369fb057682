// What one fuzz input allocated, logged through AddressSanitizer's allocation hooks and released
// before the next: a refusal throws out of the reader or the run and leaves its blocks behind,
// which the tool leaves to the process exit by design but a fuzzing process would pile up.
#pragma once

namespace pixdif {

// Installs the hooks; once, before the first input. Without AddressSanitizer's hooks (GCC ships no
// allocator_interface.h, a plain build no sanitizer) nothing is logged: a replay reads a fixed list
// of files, and what their refusals leave the process exit releases.
void fuzz_log_allocations();
// Between these two, every block the fuzzing thread allocates and does not free is logged, then
// freed. Nothing allocated in between may be kept for later.
void fuzz_begin_logging();
void fuzz_release_logged();

}  // namespace pixdif
