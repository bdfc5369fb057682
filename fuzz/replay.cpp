// Runs the read fuzzer's target once on each file given, and on every file under each folder given,
// with no libFuzzer: any compiler builds it, so a finding is replayed, and the seed corpus checked,
// by the ordinary build. A fault ends the process as under the fuzzer (an abort, an assert, a
// sanitizer report); the name of each input is printed before it runs, so the last one names the
// culprit.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_target.hpp"

namespace {

// The files to replay: each file argument itself, each folder's files in name order.
std::vector<std::filesystem::path> replay_list(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int k = 1; k < argc; ++k) {
        const std::filesystem::path argument = argv[k];
        std::error_code error;
        if (!std::filesystem::is_directory(argument, error)) {
            files.push_back(argument);
            continue;
        }
        std::vector<std::filesystem::path> inside;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(argument))
            if (entry.is_regular_file()) inside.push_back(entry.path());
        std::sort(inside.begin(), inside.end());
        files.insert(files.end(), inside.begin(), inside.end());
    }
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage : pixdif_fuzz_replay file-or-folder...\n", stderr);
        return 2;
    }
    const std::vector<std::filesystem::path> files = replay_list(argc, argv);
    if (files.empty()) {
        std::fputs("pixdif_fuzz_replay : no files to replay.\n", stderr);
        return 1;
    }
    LLVMFuzzerInitialize(&argc, &argv);
    for (const std::filesystem::path& file : files) {
        std::printf("%s\n", file.c_str());
        std::fflush(stdout);
        std::ifstream stream(file, std::ios::binary);
        if (!stream) {
            std::fprintf(stderr, "pixdif_fuzz_replay : %s : cannot open.\n", file.c_str());
            return 1;
        }
        const std::vector<char> bytes{std::istreambuf_iterator<char>(stream),
                                      std::istreambuf_iterator<char>()};
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("replayed %zu files\n", files.size());
    return 0;
}
