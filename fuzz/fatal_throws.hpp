// The refusal that the fuzzer's fatal reporters throw in place of ending the process.
#pragma once

#include <cstdint>

namespace pixdif {

struct Refusal {
    const char* message;
    const char* path;    // the input the message names; null for a message that names none
    std::uint64_t page;  // the page of the input it names, from 1; 1 where it names none
};

}  // namespace pixdif
