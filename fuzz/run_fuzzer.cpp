// libFuzzer over the tool's whole run: the command as main runs it, on two input files, written into a folder
// of the process's own, and the outcome checked against what reading each input alone says.
//
// An input is a choice byte, the first file's length in two bytes (big-endian, cut to what
// follows) and the two files one after the other. The choice byte picks the offset text from a
// table (its low four bits), whether the second input is the first file itself (bit 4),
// whether the folder holds an earlier output that a run replaces (bit 5 clear) or none, and the
// run's --threads, 1 to 4 (bits 6 and 7): the outcome expected is the same for every count.
//
// The expected outcome comes from the reader itself, reading each file from memory by itself
// and every page of it, as far as it goes: each frame's IFD and the start of its rows, then its
// rows, then the next frame, up to the end of the chain or the first fault (a frame's, a
// passed-over page's or the chain's own), with the number of frames the walk of the chain
// counts. From those two readings the run's outcome follows by the order the manual gives, in
// expect() below: a fault of the first input's page wins over one of the second's page it is
// paired with, either input's fault over their size check, pair after pair; a second input of
// one frame goes with every frame of the first, equal counts go page by page, and any other pair
// of counts is reported once both inputs were read whole, after every fault of either. Every
// refusal is checked for its exact message, the input it names and the page it names, and for a
// folder left as it was: the inputs, and the earlier output unchanged or none. On success every
// page of the output is read back and must hold its second-input frame's size and depth, its
// first-input frame's description and, for every sample, (first + offset - second) modulo
// 2^depth, computed here apart from the driver's row arithmetic. So the run's lock-step reading
// across pages, its fault order, the writer and its replacement of the output are checked on
// every input; the reader's decoders are checked against themselves only, which the read target
// and the tests cover.
//
// Left out: runs that would fail on the output alone (a 0-bit second frame, which the writer
// refuses), whose outcome the expectation does not model; and inputs
// whose outcome hangs on a part of an input past the reading's budget (more than frame_limit
// frames, or more than sample_limit samples over its frames): a run reads every row, while the
// read target reads such images within a budget.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diagnostics/diagnostics.hpp"
#include "driver/driver.hpp"
#include "fuzz_allocations.hpp"
#include "fuzz_target.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/input_state.hpp"
#include "tiff_read/tiff_read.hpp"
#include "tiff_write/tiff_write.hpp"

namespace pixdif {

namespace {

constexpr std::uint64_t sample_limit = std::uint64_t{1} << 20;
constexpr std::size_t frame_limit = 256;

struct OffsetChoice {
    const char* text;
    std::uint32_t value;  // what the text means, modulo 2^32
};

// Texts as scripts give them, and ones that wrap or stop early.
constexpr OffsetChoice offset_choices[16] = {
    {"0", 0},
    {"1", 1},
    {"100", 100},
    {"-1", 0xffffffffu},
    {"65535", 65535},
    {"65536", 65536},
    {"-65536", 0u - 65536u},
    {"2147483647", 2147483647u},
    {"-2147483648", 0x80000000u},
    {"4294967297", 1},
    {" \t+7", 7},
    {"-100", 0u - 100u},
    {"12x", 12},
    {"255", 255},
    {"", 0},
    {"32768", 32768},
};

std::string folder;
std::string first_path;
std::string second_path;
std::string output_path;
constexpr char earlier_output[] = "an earlier output";

// The harness's own record, for the readings it expects the run's outcome from.
InputState* expected_input = nullptr;

// A message the run gives, or none for success.
struct Outcome {
    const char* message = nullptr;
    const char* path = nullptr;  // the input it names, or null
    std::uint64_t page = 1;      // the page of that input it names
};

struct Frame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bits = 0;
    const char* description = nullptr;  // released with the input's other blocks
    std::size_t first_sample = 0;       // in the reading's samples
};

// How the reading of one file by itself went. Its steps come in the order the tool takes them:
// step 2k opens frame k (its IFD, then the start of its rows), step 2k + 1 reads its rows; the
// steps before stop_step went through, and stop_step is where it stopped and why.
enum class Stop { end, fault, budget };
struct Reading {
    Frame frames[frame_limit];
    std::size_t stop_step = 0;  // an opening step for Stop::end: the chain ended there cleanly
    Stop stop = Stop::end;
    Outcome fault;
    std::uint64_t walked_frames = 0;  // the frames the walk of the chain counted
    std::uint16_t* samples = nullptr;
};

// What a step of a reading gave: done (for an opening step, a frame opened), the end of the
// chain (an opening step only), the reading's fault, or nothing known, past the budget.
enum class Step { done, end, fault, unknown };

std::uint16_t first_samples[sample_limit];
std::uint16_t second_samples[sample_limit];
Reading first_reading{{}, 0, Stop::end, {}, 0, first_samples};
Reading second_reading{{}, 0, Stop::end, {}, 0, second_samples};

void remove_folder();

// A check of this harness failed: the input that made it is the finding.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "pixdif_run_fuzzer: %s\n", what);
    remove_folder();
    std::abort();
}

// A row as 16-bit samples.
PIXDIF_NO_COVERAGE void copy_row(const void* row, std::uint32_t width, std::uint32_t bits,
                                 std::uint16_t* samples) {
    for (std::uint32_t c = 0; c < width; ++c) {
        samples[c] =
            bits <= 8 ? static_cast<const std::uint8_t*>(row)[c] : static_cast<const std::uint16_t*>(row)[c];
    }
}

// Every frame of a file read with expected_input selected, from memory, page after page as the
// tool reads them, until the chain ends, a fault or the budget stops it.
void read_alone(const char* path, const unsigned char* data, std::size_t size, Reading& reading) {
    static const unsigned char no_bytes = 0;
    reading.stop_step = 0;
    reading.stop = Stop::end;
    reading.fault = Outcome{};
    reading.walked_frames = 0;
    select_input(*expected_input);
    use_input_memory(size == 0 ? &no_bytes : data, size);
    std::uint64_t samples_used = 0;
    try {
        std::int32_t width = 0;
        std::int32_t height = 0;
        std::int32_t bits = 0;
        char* description = nullptr;
        open_tiff_image(path, &width, &height, &bits, &description);
        for (std::size_t k = 0;; ++k) {
            if (k > 0) {
                description = nullptr;
                if (!open_next_tiff_page(&width, &height, &bits, &description)) break;
            }
            const std::uint64_t samples =
                std::uint64_t{static_cast<std::uint32_t>(width)} * static_cast<std::uint32_t>(height);
            if (k == frame_limit || samples > sample_limit - samples_used) {
                reading.stop = Stop::budget;
                break;
            }
            Frame& frame = reading.frames[k];
            frame =
                Frame{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                      static_cast<std::uint32_t>(bits), description, static_cast<std::size_t>(samples_used)};
            begin_tiff_rows();
            if (k == 0) reading.walked_frames = walk_tiff_pages();
            ++reading.stop_step;
            for (std::uint32_t r = 0; r < frame.height; ++r) {
                copy_row(read_tiff_row(), frame.width, frame.bits,
                         reading.samples + frame.first_sample + std::size_t{r} * frame.width);
            }
            samples_used += samples;
            ++reading.stop_step;
        }
    } catch (const Fault& refusal) {
        reading.stop = Stop::fault;
        reading.fault = Outcome{refusal.message, refusal.path, refusal.page};
    }
    // Ends the decoders' library records too, whose blocks are freed after the input.
    close_tiff_image();
}

Step step_of(const Reading& reading, std::size_t step) {
    if (step < reading.stop_step) return Step::done;
    if (step > reading.stop_step) fail("the expectation looked past where a reading stopped");
    switch (reading.stop) {
        case Stop::end:
            if (step % 2 != 0) fail("a reading ended its chain within a frame");
            return Step::end;
        case Stop::fault:
            return Step::fault;
        case Stop::budget:
            break;
    }
    return Step::unknown;
}

Step open_step(const Reading& reading, std::size_t frame) {
    return step_of(reading, 2 * frame);
}

Step rows_step(const Reading& reading, std::size_t frame) {
    return step_of(reading, 2 * frame + 1);
}

// What the run is expected to give, or that it is left out.
struct Expectation {
    Outcome outcome;
    bool left_out = false;
};

// Whether a step decides the outcome: the reading's fault, or nothing known, which leaves the
// input out.
bool decides(const Reading& reading, Step step, Expectation& expectation) {
    if (step == Step::fault) {
        expectation.outcome = reading.fault;
        return true;
    }
    if (step == Step::unknown) {
        expectation.left_out = true;
        return true;
    }
    return false;
}

// An input read whole from where the rows of frame on: each frame's rows, then the next frame.
bool every_page_decides(const Reading& reading, std::size_t frame, Expectation& expectation) {
    for (std::size_t k = frame;; ++k) {
        if (decides(reading, rows_step(reading, k), expectation)) return true;
        const Step next = open_step(reading, k + 1);
        if (next == Step::end) return false;
        if (decides(reading, next, expectation)) return true;
    }
}

Expectation message(const char* text) {
    Expectation expectation;
    expectation.outcome.message = text;
    return expectation;
}

bool smaller(const Frame& first, const Frame& second) {
    return first.width < second.width || first.height < second.height;
}

// The run's outcome from the two readings, in the order the manual gives: frames are taken a
// pair at a time; within a pair the first input's frame is read whole (its IFD, the start of its
// rows, its rows) before a fault of the second's is reported, and both before their size check;
// across pairs the first fault in the order of reading wins. The page counts are compared after
// the first pair's size check, and counts that do not pair are reported after every fault of
// the first input, then of the second.
Expectation expect(const Reading& first, const Reading& second) {
    Expectation expectation;
    if (decides(first, open_step(first, 0), expectation)) return expectation;
    const Step second_open = open_step(second, 0);
    if (second_open == Step::fault && decides(first, rows_step(first, 0), expectation)) return expectation;
    if (decides(second, second_open, expectation)) return expectation;
    const std::uint64_t first_frames = first.walked_frames;
    const std::uint64_t second_frames = second.walked_frames;
    const bool paged = second_frames > 1;
    for (std::size_t k = 0;; ++k) {
        const std::size_t j = paged ? k : 0;
        if (k > 0) {
            const Step next = open_step(first, k);
            if (next != Step::end && decides(first, next, expectation)) return expectation;
            const bool more = next == Step::done;
            bool second_more = false;
            if (paged || !more) {
                // A second input of one frame is read to the end of its chain after the last pair.
                const Step second_next = open_step(second, paged ? k : 1);
                if (second_next == Step::fault && more && decides(first, rows_step(first, k), expectation)) {
                    return expectation;
                }
                if (second_next != Step::end && decides(second, second_next, expectation)) return expectation;
                second_more = second_next == Step::done;
            }
            if (paged ? second_more != more : second_more) return message("page count mismatch.");
            if (!more) return expectation;
        }
        if (smaller(first.frames[k], second.frames[j])) {
            if (decides(first, rows_step(first, k), expectation) ||
                decides(second, rows_step(second, j), expectation)) {
                return expectation;
            }
            return message("image size mismatch.");
        }
        if (k == 0 && paged && second_frames != first_frames) {
            if (every_page_decides(first, 0, expectation) || every_page_decides(second, 0, expectation)) {
                return expectation;
            }
            return message("page count mismatch.");
        }
        if (decides(first, rows_step(first, k), expectation) ||
            decides(second, rows_step(second, j), expectation)) {
            return expectation;
        }
    }
}

void write_whole_file(const std::string& path, const unsigned char* data, std::size_t size) {
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) fail("cannot write an input file");
    std::size_t written = 0;
    while (written < size) {
        const ssize_t done = write(descriptor, data + written, size - written);
        if (done <= 0) fail("cannot write an input file");
        written += static_cast<std::size_t>(done);
    }
    close(descriptor);
}

// Whether the folder holds just the inputs and the output, if there is one, and nothing else.
bool folder_holds(bool same_input, bool output_there) {
    DIR* const listing = opendir(folder.c_str());
    if (listing == nullptr) fail("cannot list the folder");
    int expected = 1 + (same_input ? 0 : 1) + (output_there ? 1 : 0);
    int found = 0;
    bool only_those = true;
    while (const dirent* entry = readdir(listing)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        ++found;
        const bool known = std::strcmp(name, "first.tif") == 0 ||
                           (!same_input && std::strcmp(name, "second.tif") == 0) ||
                           (output_there && std::strcmp(name, "out.tif") == 0);
        if (!known) only_those = false;
    }
    closedir(listing);
    return only_those && found == expected;
}

bool output_is_earlier_one() {
    const int descriptor = open(output_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    char bytes[sizeof earlier_output + 1];
    const ssize_t got = read(descriptor, bytes, sizeof bytes);
    close(descriptor);
    return got == static_cast<ssize_t>(sizeof earlier_output - 1) &&
           std::memcmp(bytes, earlier_output, sizeof earlier_output - 1) == 0;
}

bool same_text(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

// Whether every sample of an output row is (first + offset - second) modulo 2^bits, from the
// row of the two frames.
PIXDIF_NO_COVERAGE bool row_is_difference(const void* row, const std::uint16_t* first,
                                          const std::uint16_t* second, std::uint32_t width,
                                          std::uint32_t bits, std::uint32_t offset) {
    const std::uint32_t mask = bits >= 16 ? 0xffffu : (1u << bits) - 1;
    std::uint32_t wrong = 0;
    for (std::uint32_t c = 0; c < width; ++c) {
        const std::uint32_t out =
            bits <= 8 ? static_cast<const std::uint8_t*>(row)[c] : static_cast<const std::uint16_t*>(row)[c];
        wrong |= out ^ ((first[c] + offset - second[c]) & mask);
    }
    return wrong == 0;
}

// Every page of the output read back against the difference of its pair of frames.
void check_output(const Reading& first, const Reading& second, std::uint32_t offset) {
    select_input(*expected_input);
    try {
        std::int32_t width = 0;
        std::int32_t height = 0;
        std::int32_t bits = 0;
        char* description = nullptr;
        open_tiff_image(output_path.c_str(), &width, &height, &bits, &description);
        if (walk_tiff_pages() != first.walked_frames) {
            fail("the output has another number of pages than the first input has frames");
        }
        for (std::size_t k = 0; k < first.walked_frames; ++k) {
            if (k > 0) {
                description = nullptr;
                if (!open_next_tiff_page(&width, &height, &bits, &description))
                    fail("an output page is missing");
            }
            const Frame& a = first.frames[k];
            const Frame& b = second.frames[second.walked_frames > 1 ? k : 0];
            if (static_cast<std::uint32_t>(width) != b.width ||
                static_cast<std::uint32_t>(height) != b.height ||
                static_cast<std::uint32_t>(bits) != b.bits) {
                fail("an output page has another size or depth than its second-input frame");
            }
            if (!same_text(description, a.description)) {
                fail("an output page has another description than its first-input frame");
            }
            begin_tiff_rows();
            for (std::uint32_t r = 0; r < b.height; ++r) {
                if (!row_is_difference(read_tiff_row(),
                                       first.samples + a.first_sample + std::size_t{r} * a.width,
                                       second.samples + b.first_sample + std::size_t{r} * b.width, b.width,
                                       b.bits, offset)) {
                    fail("an output sample is not the difference");
                }
            }
        }
        if (open_next_tiff_page(nullptr, nullptr, nullptr, nullptr)) fail("the output has a page too many");
    } catch (const Fault&) {
        fail("the output cannot be read back");
    }
    close_tiff_image();
}

// The run's outcome against the expected one: the same message about the same page of the same
// input, or success.
void check_outcome(const Outcome& expected, bool refused, const Fault& refusal) {
    if (expected.message == nullptr && !refused) return;
    if (expected.message != nullptr && refused && same_text(refusal.message, expected.message) &&
        same_text(refusal.path, expected.path) && refusal.page == expected.page) {
        return;
    }
    std::fprintf(stderr, "pixdif_run_fuzzer: expected %s%s page %llu: %s, the run gave %s%s page %llu: %s\n",
                 expected.path == nullptr ? "" : expected.path, expected.path == nullptr ? "" : " :",
                 static_cast<unsigned long long>(expected.page),
                 expected.message == nullptr ? "success" : expected.message,
                 refused && refusal.path != nullptr ? refusal.path : "",
                 refused && refusal.path != nullptr ? " :" : "",
                 static_cast<unsigned long long>(refused ? refusal.page : 1),
                 refused ? refusal.message : "success");
    fail("the run's outcome is not the one its inputs give");
}

// Whether a reading that reached the end of its chain found the frames its walk counted.
void check_frame_count(const Reading& reading) {
    if (reading.stop == Stop::end && reading.stop_step != 2 * reading.walked_frames) {
        fail("reading an input page by page found another number of frames than walking its chain");
    }
}

// One input, with the allocation log running.
void run_input(const std::uint8_t* data, std::size_t size) {
    const std::uint32_t choice = data[0];
    const OffsetChoice& offset = offset_choices[choice & 15u];
    const bool same_input = (choice & 16u) != 0;
    const bool earlier = (choice & 32u) == 0;
    const std::size_t rest = size - 3;
    const std::size_t first_size = std::min<std::size_t>(rest, (std::size_t{data[1]} << 8) | data[2]);
    const unsigned char* const first_data = data + 3;
    const unsigned char* const second_data = same_input ? first_data : first_data + first_size;
    const std::size_t second_size = same_input ? first_size : rest - first_size;
    const char* const second_name = same_input ? first_path.c_str() : second_path.c_str();

    Reading& first = first_reading;
    read_alone(first_path.c_str(), first_data, first_size, first);
    check_frame_count(first);
    // The same file read twice reads the same; the second reading is needed only once the first
    // opened its first frame.
    Reading& second = same_input ? first_reading : second_reading;
    if (!same_input && open_step(first, 0) == Step::done) {
        read_alone(second_name, second_data, second_size, second);
        check_frame_count(second);
    }
    const Expectation expectation = expect(first, second);
    if (expectation.left_out) return;
    if (expectation.outcome.message == nullptr) {
        for (std::size_t j = 0; j < second.walked_frames; ++j)
            if (second.frames[j].bits == 0) return;
    }

    write_whole_file(first_path, first_data, first_size);
    if (same_input) {
        unlink(second_path.c_str());
    } else {
        write_whole_file(second_path, second_data, second_size);
    }
    if (earlier) {
        write_whole_file(output_path, reinterpret_cast<const unsigned char*>(earlier_output),
                         sizeof earlier_output - 1);
    } else {
        unlink(output_path.c_str());
    }

    // Writable copies in static storage: nothing allocated here may outlive the input's log.
    static char program[] = "pixdif";
    static char offset_text[16];
    static char threads[] = "--threads=1";
    std::snprintf(offset_text, sizeof offset_text, "%s", offset.text);
    threads[sizeof threads - 2] = static_cast<char>('1' + (choice >> 6));
    char* argv[] = {program,
                    threads,
                    const_cast<char*>(first_path.c_str()),
                    const_cast<char*>(second_name),
                    output_path.data(),
                    offset_text,
                    nullptr};
    Command command;
    if (parse_command_line(6, argv, command)) fail("the run's command line was refused");
    Fault refusal;
    const FaultReport report{[](const Fault& fault, void* context) { *static_cast<Fault*>(context) = fault; },
                             &refusal};
    const int status = run_command(command, report);
    const bool refused = static_cast<bool>(refusal);
    if (refused != (status != 0)) fail("a run's status does not match its fault");
    check_outcome(expectation.outcome, refused, refusal);
    if (refused) {
        if (!folder_holds(same_input, earlier) || (earlier && !output_is_earlier_one())) {
            fail("a refused run changed the folder");
        }
        return;
    }
    if (!folder_holds(same_input, true)) fail("a run left the folder with other files than its output");
    check_output(first, second, offset.value);
}

void remove_folder() {
    unlink(first_path.c_str());
    unlink(second_path.c_str());
    unlink(output_path.c_str());
    rmdir(folder.c_str());
}

}  // namespace

void run_fuzz_initialize() {
    fuzz_log_allocations();
    expected_input = new InputState;
    const char* base = std::getenv("TMPDIR");
    std::string pattern = base != nullptr && *base != '\0'       ? base
                          : access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm"
                                                                 : "/tmp";
    pattern += "/pixdif_run_fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("pixdif_run_fuzzer: temporary folder");
        std::abort();
    }
    folder = pattern;
    first_path = folder + "/first.tif";
    second_path = folder + "/second.tif";
    output_path = folder + "/out.tif";
    std::atexit(remove_folder);
}

void run_fuzz_one(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return;
    fuzz_begin_logging();
    run_input(data, size);
    fuzz_release_logged();
}

}  // namespace pixdif

#if defined(PIXDIF_LIBFUZZER)
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pixdif::run_fuzz_initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pixdif::run_fuzz_one(data, size);
    return 0;
}
#endif
