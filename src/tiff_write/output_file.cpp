// Safe replacement of an output file: the new file beside the output, its rename into place, the
// output written in place, and the signals that take a new file back.
#include "tiff_write/output_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pixdif {

namespace {

// What the signal handler needs, in storage it can read at any moment: for each output being
// written, the new file's name and whether the file exists under it. A batch writes several
// outputs at once, one on each of its frame threads, so there is a slot for each.
//
// The exit signals are handled on the process's first thread alone: every other thread starts
// with them blocked, and the first thread blocks them around its own steps below. A frame thread
// cannot block the handler, so a slot is changed only inside a step marked busy: the handler
// first says the process is ending, then waits for every busy step to finish before it reads the
// slots, and a step that begins after that finds the process ending and waits for its end. With
// sequentially consistent atomics, either the step sees the ending or the handler sees the step.
struct NewFileSlot {
    char path[PATH_MAX] = {};
    std::atomic<int> exists{0};
    std::atomic<int> busy{0};
    std::atomic<int> taken{0};
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");

NewFileSlot new_files[most_outputs_at_once];
std::atomic<int> process_ending{0};

constexpr int exit_signals[] = {SIGHUP, SIGINT, SIGTERM};

void remove_new_files_and_end(int signal_number) {
    process_ending.store(1);
    for (NewFileSlot& slot : new_files) {
        while (slot.busy.load() != 0) {
        }
        if (slot.exists.load() != 0) {
            unlink(slot.path);
            slot.exists.store(0);
        }
    }
    // The default action, once this handler returns and the signal is no longer blocked, ends
    // the process with the status a shell reports as 128 + the signal's number.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    raise(signal_number);
}

// Marks a step on the slot busy; a thread that finds the process ending waits for its end, which
// the handler on the first thread brings.
void begin_slot_step(NewFileSlot& slot) {
    slot.busy.store(1);
    if (process_ending.load() != 0) {
        slot.busy.store(0);
        for (;;)
            pause();
    }
}

void end_slot_step(NewFileSlot& slot) {
    slot.busy.store(0);
}

sigset_t exit_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : exit_signals)
        sigaddset(&set, signal_number);
    return set;
}

}  // namespace

void install_output_signal_handlers() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
    struct sigaction handler {};
    handler.sa_handler = remove_new_files_and_end;
    handler.sa_mask = exit_signal_set();
    for (const int signal_number : exit_signals) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaction(signal_number, &handler, nullptr);
    }
}

namespace {

// Creating and renaming the new file, and recording that it exists, happen with the exit
// signals blocked, so a signal finds either no file or a file whose name the handler knows.
sigset_t block_exit_signals() {
    const sigset_t set = exit_signal_set();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &set, &previous);
    return previous;
}

void restore_signals(const sigset_t& previous) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Follows a chain of symbolic links from path to the name of the file that is to be replaced or
// created, into target_path. False when that is not a regular file or nothing (a device, a FIFO,
// a folder), or when the chain cannot be followed: the output is then opened as given.
bool resolve_output_target(const char* path, char (&target_path)[PATH_MAX], struct stat& status,
                           bool& exists) {
    const std::size_t length = std::strlen(path);
    if (length >= sizeof target_path) return false;
    std::memcpy(target_path, path, length + 1);
    for (int hops = 0; hops < 40; ++hops) {
        if (lstat(target_path, &status) != 0) {
            exists = false;
            // A link the kernel follows to what its text does not name (/dev/stdout to a pipe,
            // whose /proc/self/fd/1 reads "pipe:[...]") is written through the path itself.
            struct stat followed {};
            return errno == ENOENT && stat(path, &followed) != 0;
        }
        if (!S_ISLNK(status.st_mode)) {
            exists = true;
            return S_ISREG(status.st_mode);
        }
        char link[PATH_MAX];
        const ssize_t link_length = readlink(target_path, link, sizeof link);
        if (link_length <= 0 || static_cast<std::size_t>(link_length) >= sizeof link) return false;
        const auto text_length = static_cast<std::size_t>(link_length);
        // A relative link names a file in the link's own folder.
        const char* slash = link[0] == '/' ? nullptr : std::strrchr(target_path, '/');
        const std::size_t folder_length =
            slash == nullptr ? 0 : static_cast<std::size_t>(slash - target_path) + 1;
        if (folder_length + text_length >= sizeof target_path) return false;
        std::memcpy(target_path + folder_length, link, text_length);
        target_path[folder_length + text_length] = '\0';
    }
    return false;
}

// Twelve letters and digits, different in every process and in every attempt, whichever thread
// asks.
void make_new_file_name(char* name) {
    static const std::uint64_t seed = [] {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return (static_cast<std::uint64_t>(getpid()) << 32) ^ static_cast<std::uint64_t>(now.tv_nsec) ^
               (static_cast<std::uint64_t>(now.tv_sec) << 20);
    }();
    static std::atomic<std::uint64_t> attempts{0};
    std::uint64_t bits = seed + (attempts.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9e3779b97f4a7c15u;
    bits = (bits ^ (bits >> 30)) * 0xbf58476d1ce4e5b9u;
    bits = (bits ^ (bits >> 27)) * 0x94d049bb133111ebu;
    bits ^= bits >> 31;
    constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz012345";
    for (int k = 0; k < 12; ++k) {
        name[k] = alphabet[bits & 31u];
        bits >>= 5;
    }
    name[12] = '\0';
}

constexpr char new_file_prefix[] = ".pixdif-";

// A slot no other output holds, or -1 when every one is taken.
int take_slot() {
    for (int k = 0; k < most_outputs_at_once; ++k) {
        int free_slot = 0;
        if (new_files[k].taken.compare_exchange_strong(free_slot, 1)) return k;
    }
    return -1;
}

void give_slot_back(OutputFile& file) {
    if (file.slot < 0) return;
    new_files[file.slot].taken.store(0);
    file.slot = -1;
}

// Creates the new file beside target_path with O_EXCL, so that it is never a file someone
// else made, under the file's slot. Gives the descriptor, or -1 with errno set.
int create_new_file(const char* target_path, NewFileSlot& slot) {
    const char* slash = std::strrchr(target_path, '/');
    const std::size_t folder_length =
        slash == nullptr ? 0 : static_cast<std::size_t>(slash - target_path) + 1;
    if (folder_length + sizeof new_file_prefix + 12 > sizeof slot.path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const sigset_t previous = block_exit_signals();
        begin_slot_step(slot);
        std::memcpy(slot.path, target_path, folder_length);
        std::memcpy(slot.path + folder_length, new_file_prefix, sizeof new_file_prefix - 1);
        make_new_file_name(slot.path + folder_length + sizeof new_file_prefix - 1);
        int descriptor = -1;
        do {
            descriptor = open(slot.path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        } while (descriptor < 0 && errno == EINTR);
        const int error = errno;
        if (descriptor >= 0) slot.exists.store(1);
        end_slot_step(slot);
        restore_signals(previous);
        if (descriptor >= 0 || error != EEXIST) {
            errno = error;
            return descriptor;
        }
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

bool open_output_file(OutputFile& file, const char* path) {
    file = OutputFile{};
    file.path = path;
    struct stat status {};
    bool exists = false;
    if (!resolve_output_target(path, file.target_path, status, exists)) {
        file.in_place = true;
        return true;
    }
    // A file protected from writing stays refused, although its folder would let it be replaced.
    if (exists && faccessat(AT_FDCWD, file.target_path, W_OK, AT_EACCESS) != 0) return false;
    file.slot = take_slot();
    if (file.slot < 0) {
        errno = EMFILE;
        return false;
    }
    file.descriptor = create_new_file(file.target_path, new_files[file.slot]);
    if (file.descriptor < 0) {
        give_slot_back(file);
        // A folder that refuses a new file may still hold a writable output.
        if (errno == EACCES || errno == EPERM || errno == EROFS) {
            file.in_place = true;
            return true;
        }
        return false;
    }
    file.replacing = true;
    file.opened = true;
    // A replaced file keeps its permissions; a new one has 0666 less the umask, from open.
    if (exists && fchmod(file.descriptor, status.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO)) != 0) {
        return false;
    }
    return true;
}

// As the tool always wrote: through the path, creating or truncating.
bool open_output_in_place(OutputFile& file) {
    do {
        file.descriptor = open(file.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (file.descriptor < 0 && errno == EINTR);
    if (file.descriptor < 0) return false;
    file.opened = true;
    struct stat status {};
    if (fstat(file.descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
        file.direct_regular = true;
        file.direct_device = status.st_dev;
        file.direct_inode = status.st_ino;
    } else {
        file.sequential = true;
    }
    return true;
}

bool output_can_seek(const char* path) {
    struct stat status {};
    if (stat(path, &status) != 0) return true;
    return S_ISREG(status.st_mode) || S_ISDIR(status.st_mode);
}

bool write_output_bytes(OutputFile& file, const unsigned char* bytes, std::size_t count,
                        std::uint64_t position) {
    while (count > 0) {
        // An output that cannot seek takes each byte where the one before it ended.
        const ssize_t done = file.sequential
                                 ? write(file.descriptor, bytes, count)
                                 : pwrite(file.descriptor, bytes, count, static_cast<off_t>(position));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        bytes += done;
        count -= static_cast<std::size_t>(done);
        position += static_cast<std::uint64_t>(done);
    }
    return true;
}

bool put_output_in_place(OutputFile& file) {
    const int descriptor = file.descriptor;
    file.descriptor = -1;
    if (close(descriptor) != 0) return false;
    if (file.replacing) {
        NewFileSlot& slot = new_files[file.slot];
        const sigset_t previous = block_exit_signals();
        begin_slot_step(slot);
        const bool renamed = rename(slot.path, file.target_path) == 0;
        if (renamed) slot.exists.store(0);
        end_slot_step(slot);
        restore_signals(previous);
        if (!renamed) return false;
        give_slot_back(file);
    }
    file.finished = true;
    return true;
}

void abandon_output_file(OutputFile& file) {
    // Nothing to take back from a finished output, nor twice from an abandoned one.
    if (file.finished) return;
    if (file.descriptor >= 0) close(file.descriptor);
    file.descriptor = -1;
    if (file.replacing) {
        NewFileSlot& slot = new_files[file.slot];
        const sigset_t previous = block_exit_signals();
        begin_slot_step(slot);
        if (slot.exists.load() != 0) unlink(slot.path);
        slot.exists.store(0);
        end_slot_step(slot);
        restore_signals(previous);
        file.replacing = false;
        give_slot_back(file);
    } else if (file.direct_regular) {
        // Written in place: what was written is removed, but only while the path still names
        // that regular file, never a device, a link or a file another run put there since.
        struct stat status {};
        if (lstat(file.path, &status) == 0 && S_ISREG(status.st_mode) &&
            status.st_dev == file.direct_device && status.st_ino == file.direct_inode) {
            unlink(file.path);
        }
        file.direct_regular = false;
    }
}

}  // namespace pixdif
