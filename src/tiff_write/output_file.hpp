// Safe replacement of an output file: what the path holds is either what it held before or the
// whole new file, whatever fails and whoever else writes it.
//
// A regular output, or one that does not exist yet, is written into a new file of a unique name
// in the same folder (".pixdif-" and twelve letters or digits) and renamed over the output when
// complete; links are followed to the file they name, and a replaced file keeps its permission
// bits. Devices, FIFOs and outputs in a folder that refuses new files are written in place,
// through the path itself; what cannot seek (a FIFO, a pipe, a device) front to back.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>

namespace pixdif {

// The most outputs a process writes at once (a batch's frames side by side), each with a new file
// the exit signals take back.
inline constexpr int most_outputs_at_once = 64;

// The file one output is written to, held by its caller for the time of one output.
struct OutputFile {
    const char* path = nullptr;  // as given
    int descriptor = -1;
    bool replacing = false;       // the file is new and goes to target_path by a rename at the end
    bool in_place = false;        // written through the path itself: a device, a FIFO, a closed folder
    bool opened = false;          // the file the bytes go to is open
    bool finished = false;        // the output is complete and in place
    bool direct_regular = false;  // written in place into this regular file (device, inode)
    bool sequential = false;      // cannot seek (a FIFO, a pipe, a device): written front to back
    int slot = -1;                // where the signal handler finds the new file, while it exists
    dev_t direct_device = 0;
    ino_t direct_inode = 0;
    // The file the new one replaces or becomes: the output path with its links followed.
    char target_path[PATH_MAX] = {};
};

// Makes the new file beside the output, or finds that the output is to be written in place
// (file.in_place), which is opened only by open_output_in_place: writing in place cannot be taken
// back, so the caller opens such an output once it knows the run will write it. False when the
// output cannot be written at all.
bool open_output_file(OutputFile& file, const char* path);
bool open_output_in_place(OutputFile& file);
// False when path is a FIFO, a socket or a device, which are written front to back; true for a
// regular file or a folder, and for what cannot be looked at, which fails when it is opened.
bool output_can_seek(const char* path);
// count bytes at position, or after the bytes before them where the output cannot seek.
bool write_output_bytes(OutputFile& file, const unsigned char* bytes, std::size_t count,
                        std::uint64_t position);
// Closes the file and puts it in place: false when that fails, and the output is then abandoned
// by the caller.
bool put_output_in_place(OutputFile& file);
// Takes back what an output that failed or was not finished left: the new file, or what was
// written in place into a regular file while the path still names it. Nothing of a finished one.
void abandon_output_file(OutputFile& file);

// For the process's main, once: SIGINT, SIGTERM and SIGHUP remove the new file being written
// before they end the process by their default action (a signal ignored when the process started
// stays ignored), and SIGXFSZ is ignored, so that a write past the file size limit fails like any
// other failed write instead of ending the process with the new file left behind.
void install_output_signal_handlers();

}  // namespace pixdif
