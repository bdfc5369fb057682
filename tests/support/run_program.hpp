// Runs a program as a script would and captures its exit status, both output streams and its
// peak memory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "files.hpp"

namespace tiff_bytes {

struct ToolRun {
    int exit_status = -1;   // -1 when the process did not exit normally (a signal)
    int signal_number = 0;  // the signal that ended the process, 0 when it exited
    bool timed_out = false;
    long peak_kib = 0;  // the process's own peak resident set
    std::string out;
    std::string err;
};

// PIXDIF_TEST_THREADS=N runs the tool under test (a program whose file name is pixdif) with
// --threads=N before its arguments, unless they give --threads themselves: the tests of its faults
// and results run again at that count (tests/CMakeLists.txt), and must give the same lines and bytes.
inline std::vector<std::string> with_test_threads(const std::string& program,
                                                  const std::vector<std::string>& arguments) {
    const char* threads = std::getenv("PIXDIF_TEST_THREADS");
    const std::size_t slash = program.rfind('/');
    const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
    if (threads == nullptr || *threads == '\0' || name != "pixdif") return arguments;
    for (const std::string& argument : arguments) {
        if (argument.rfind("--threads", 0) == 0) return arguments;
    }
    std::vector<std::string> threaded{std::string("--threads=") + threads};
    threaded.insert(threaded.end(), arguments.begin(), arguments.end());
    return threaded;
}

// Starts the program with the arguments; standard input is /dev/null, the two output streams go
// to files beside capture_stem, or standard output to standard_output when that is given (the
// write end of a pipe). in_child, when given, runs in the child just before the program starts
// (to set a limit or drop a privilege).
inline pid_t start_program(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& capture_stem, void (*in_child)() = nullptr,
                           int standard_output = -1) {
    const std::string out_path = capture_stem + ".stdout";
    const std::string err_path = capture_stem + ".stderr";
    const std::vector<std::string> threaded = with_test_threads(program, arguments);
    const pid_t child = fork();
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = standard_output >= 0 ? standard_output
                                             : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& argument : threaded)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (in_child != nullptr) in_child();
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return child;
}

// Waits for a program start_program started and reads back both output streams. A run still
// going after timeout_seconds (when not 0) is killed and marked as timed out.
inline ToolRun finish_program(pid_t child, const std::string& capture_stem, int timeout_seconds = 0) {
    ToolRun run;
    int status = 0;
    if (child > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
        useconds_t pause = 50;
        pid_t done = 0;
        rusage usage{};
        while ((done = wait4(child, &status, timeout_seconds == 0 ? 0 : WNOHANG, &usage)) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(child, SIGKILL);
                done = wait4(child, &status, 0, &usage);
                run.timed_out = true;
                break;
            }
            usleep(pause);
            pause = std::min<useconds_t>(pause * 2, 5000);
        }
        if (done == child && WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
        if (done == child && WIFSIGNALED(status)) run.signal_number = WTERMSIG(status);
        if (done == child) run.peak_kib = usage.ru_maxrss;
    }
    run.out = read_text(capture_stem + ".stdout");
    run.err = read_text(capture_stem + ".stderr");
    return run;
}

inline ToolRun run_program(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& capture_stem, int timeout_seconds = 0) {
    return finish_program(start_program(program, arguments, capture_stem), capture_stem, timeout_seconds);
}

}  // namespace tiff_bytes
