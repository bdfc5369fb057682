// Runs a fuzz target once on each file given, and on every file under each folder given, with no
// libFuzzer: any compiler builds it, so a finding is replayed, and the seed corpus checked, by the
// ordinary build. The reader's target by default, the whole run's with --run first. A fault ends
// the process as under the fuzzer (an abort, an assert, a sanitizer report); the name of each input
// is printed before it runs, so the last one names the culprit.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_target.hpp"

namespace {

// The files to replay: each file argument itself, each folder's files in name order.
std::vector<std::filesystem::path> replay_list(int first, int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int k = first; k < argc; ++k) {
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
    const bool whole_run = argc > 1 && std::strcmp(argv[1], "--run") == 0;
    const int first = whole_run ? 2 : 1;
    if (argc <= first) {
        std::fputs("usage : pixdif_fuzz_replay [--run] file-or-folder...\n", stderr);
        return 2;
    }
    const std::vector<std::filesystem::path> files = replay_list(first, argc, argv);
    if (files.empty()) {
        std::fputs("pixdif_fuzz_replay : no files to replay.\n", stderr);
        return 1;
    }
    if (whole_run) {
        pixdif::run_fuzz_initialize();
    } else {
        pixdif::read_fuzz_initialize();
    }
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
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        if (whole_run) {
            pixdif::run_fuzz_one(data, bytes.size());
        } else {
            pixdif::read_fuzz_one(data, bytes.size());
        }
    }
    std::printf("replayed %zu files\n", files.size());
    return 0;
}
