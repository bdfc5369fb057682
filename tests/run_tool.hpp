// Runs the built pixdif binary (PIXDIF_BINARY) and captures what a script would see.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tiff_bytes {

struct ToolRun {
    int exit_status = -1;  // -1 when the process did not exit normally (a signal)
    std::string out;
    std::string err;
};

inline std::string pixdif_binary() {
    const char* from_environment = std::getenv("PIXDIF_BINARY");
    if (from_environment != nullptr && *from_environment != '\0') return from_environment;
#ifdef PIXDIF_BINARY
    return PIXDIF_BINARY;
#else
    return "pixdif";
#endif
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the program with the arguments; standard input is /dev/null, the two output streams go
// to files beside capture_stem and are read back.
inline ToolRun run_program(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& capture_stem) {
    const std::string out_path = capture_stem + ".stdout";
    const std::string err_path = capture_stem + ".stderr";
    const pid_t child = fork();
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    ToolRun run;
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        run.exit_status = WEXITSTATUS(status);
    }
    run.out = slurp(out_path);
    run.err = slurp(err_path);
    return run;
}

inline ToolRun run_pixdif(const std::vector<std::string>& arguments, const std::string& capture_stem) {
    return run_program(pixdif_binary(), arguments, capture_stem);
}

}  // namespace tiff_bytes
