// The refusal that the fuzzer's fatal reporters throw in place of ending the process.
#pragma once

namespace pixdif {

struct Refusal {
    const char* message;
};

}  // namespace pixdif
