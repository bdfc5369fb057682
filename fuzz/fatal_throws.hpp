// The refusal that the fuzzer's fatal reporters throw in place of ending the process.
#pragma once

namespace pixdif {

struct Refusal {
    const char* message;
    const char* path;  // the input the message names; null for a message that names none
};

}  // namespace pixdif
