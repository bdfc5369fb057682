// libFuzzer over the tool's whole run: the command as main runs it, a single pair or a batch, on
// input files written into a folder of the process's own, and the outcome checked against what
// reading each input alone says.
//
// An input is a choice byte, the first file's length in two bytes (big-endian, cut to what
// follows) and the two files one after the other. The choice byte picks the offset text from a
// table (its low four bits), whether the second input is the first file itself (bit 4), whether
// the folder holds earlier outputs that a run replaces (bit 5 clear) or none, and the form of the
// command (its top two bits, so that a seed of the single pair stays one):
//   0  pixdif first.tif second.tif out.tif OFFSET
//   1  pixdif --target-directory=target first.tif second.tif OFFSET
//   2  the same with the first file given twice, under two names in two folders:
//      --target-directory=target/ first.tif copy/other.tif second.tif OFFSET
//   3  the first file given twice under one file name, first.tif and copy/first.tif, which the
//      batch refuses before it reads anything: "copy/first.tif : file name given twice."
// The length's top bit set says an option byte follows it, before the files, and leaves 15 bits
// of length; clear, the input is as it was before there were options, so older seeds and grown
// corpora keep their meaning. The option byte gives the options every form runs with: --clamp
// (bit 0), --keep-metadata (bit 1), the result's --compression (bits 2 and 3: none given, lzw,
// deflate, zstd) and --threads (bits 4 and 5: none given, 1, 2, 4). Compression and threads
// change neither the lines nor the samples read back.
//
// The expected outcome comes from the reader itself, reading each file from memory by itself
// and every page of it, as far as it goes: each frame's IFD and the start of its rows, then its
// rows, then the next frame, up to the end of the chain or the first fault (a frame's, a
// passed-over page's or the chain's own), with the number of frames the walk of the chain
// counts. From those two readings a pair's outcome follows by the order the manual gives, in
// expect() below: a fault of the first input's page wins over one of the second's page it is
// paired with, either input's fault over their size check, pair after pair; a second input of
// one frame goes with every frame of the first, equal counts go page by page, and any other pair
// of counts is reported once both inputs were read whole, after every fault of either; and a
// pair that reads through but whose second input has a 0-bit frame is refused by the writer,
// last, naming the output. A batch reads its second input whole before any first input, so a
// fault anywhere in it, however late, is the batch's only line and nothing is written; otherwise
// each first input gets exactly its pair's outcome, under its own name, and the status is 1 when
// any of them failed. Every line is checked for its exact message, the file and the page it
// names, and their order; every folder afterwards for what it holds: the inputs, and each output
// either as it was (the earlier one, or none) after a refusal or, after success, one whose every
// page reads back with its second-input frame's size and depth, its first-input frame's
// description and, for every sample, (first + offset - second) modulo 2^depth, computed here
// apart from the driver's row arithmetic. So the run's lock-step reading across pages, its fault
// order, the batch's reuse of its records and held frames from one first input to the next, the
// writer and its replacement of the output are checked on every input; the reader's decoders are
// checked against themselves only, which the read target and the tests cover.
//
// Left out: inputs whose outcome hangs on a part of an input past the reading's budget (more
// than frame_limit frames, or more than sample_limit samples over its frames): a run reads every
// row, while the read target reads such images within a budget. So the batch's second input is
// always one it holds decoded (64 MiB is far past the budget), never one read again per pair.
//
// Nothing outlives an input: the readings' descriptions are freed after it, and a block still
// live then, the harness's, the reader's or the run's, refused or not, is a finding
// (fuzz_allocations.hpp).
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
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
    std::int64_t exact;   // and exactly, as --clamp takes it
};

// Texts as scripts give them, and ones that wrap or stop early.
constexpr OffsetChoice offset_choices[16] = {
    {"0", 0, 0},
    {"1", 1, 1},
    {"100", 100, 100},
    {"-1", 0xffffffffu, -1},
    {"65535", 65535, 65535},
    {"65536", 65536, 65536},
    {"-65536", 0u - 65536u, -65536},
    {"2147483647", 2147483647u, 2147483647},
    {"-2147483648", 0x80000000u, -2147483648},
    {"4294967297", 1, 4294967297},
    {" \t+7", 7, 7},
    {"-100", 0u - 100u, -100},
    {"12x", 12, 12},
    {"255", 255, 255},
    {"", 0, 0},
    {"32768", 32768, 32768},
};

enum class Form { pair, batch_once, batch_twice, batch_same_name };

// The kept tags of every frame of the first input's reading, for an output read back with its
// own: room for a few pages' worth, past which a reading is over its budget.
constexpr std::size_t kept_value_limit = std::size_t{1} << 20;
TagBytes kept_records[frame_limit * kept_tag_kinds];
unsigned char kept_values[kept_value_limit];
std::size_t kept_values_used = 0;

// The folder of the process's own and the names in it, fixed before the first input.
struct Paths {
    std::string folder;
    std::string first;   // first.tif: the first input, in every form
    std::string second;  // second.tif, unless the second input is the first file itself
    std::string output;  // out.tif: the single pair's output
    std::string copy_folder;
    std::string copy;          // copy/other.tif: the batch's first input again, under another name
    std::string same_name;     // copy/first.tif: the same under its file name
    std::string target;        // target: the batch's target directory
    std::string target_first;  // target/first.tif and target/other.tif: the batch's outputs
    std::string target_copy;
    std::string target_option;        // --target-directory=target
    std::string target_option_slash;  // --target-directory=target/
};
Paths paths;
constexpr char earlier_output[] = "an earlier output";

// One input's command: its form and files from the choice byte, as the header says.
struct FuzzCommand {
    Form form = Form::pair;
    const OffsetChoice* offset = nullptr;
    bool same_input = false;
    bool earlier = false;
    std::size_t first_count = 1;         // the first inputs the command names
    const char* firsts[2] = {};          // their paths
    std::size_t output_count = 1;        // the outputs they go to: one name given twice is one
    const std::string* outputs[2] = {};  // and their paths
    const char* second = nullptr;
    bool clamp = false;
    bool keep = false;
    const char* compression = nullptr;  // the option's text, or null for none given
    const char* threads = nullptr;
};

// The harness's own record, for the readings it expects the run's outcome from.
InputState* expected_input = nullptr;
// The runs' records, made once: making and releasing a few megabytes for every input cost most
// of the target's time under the address sanitizer.
RunRecords run_records;

// A message the run gives, or none for success.
struct Outcome {
    const char* message = nullptr;
    const char* path = nullptr;  // the file it names, or null
    std::uint64_t page = 1;      // the page of that file it names
};

struct Frame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bits = 0;
    char* description = nullptr;   // the reading's, freed after the input
    std::size_t first_sample = 0;  // in the reading's samples
    TagList kept;                  // in kept_records and kept_values, when read with them
};

// How the reading of one file by itself went. Its steps come in the order the tool takes them:
// step 2k opens frame k (its IFD, then the start of its rows), step 2k + 1 reads its rows; the
// steps before stop_step went through, and stop_step is where it stopped and why.
enum class Stop { end, fault, budget };
struct Reading {
    Frame frames[frame_limit];
    std::size_t frames_held = 0;  // frames set, whose descriptions are the reading's
    std::size_t stop_step = 0;    // an opening step for Stop::end: the chain ended there cleanly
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
Reading first_reading{{}, 0, 0, Stop::end, {}, 0, first_samples};
Reading second_reading{{}, 0, 0, Stop::end, {}, 0, second_samples};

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

void release_reading(Reading& reading) {
    for (std::size_t k = 0; k < reading.frames_held; ++k) {
        std::free(reading.frames[k].description);
        reading.frames[k].description = nullptr;
    }
    reading.frames_held = 0;
}

// The page's kept tags copied for later, or false past the room for them.
bool keep_frame_tags(Frame& frame, std::size_t k) {
    const TagList tags = kept_tiff_tags();
    TagBytes* const records = kept_records + k * kept_tag_kinds;
    for (std::size_t t = 0; t < tags.count; ++t) {
        records[t] = tags.tags[t];
        if (tags.tags[t].values_size > kept_value_limit - kept_values_used) return false;
        // A tag of no values may come with no block of them.
        if (tags.tags[t].values_size > 0) {
            std::memcpy(kept_values + kept_values_used, tags.values + tags.tags[t].values_at,
                        static_cast<std::size_t>(tags.tags[t].values_size));
        }
        records[t].values_at = kept_values_used;
        kept_values_used += static_cast<std::size_t>(tags.tags[t].values_size);
    }
    frame.kept = TagList{records, tags.count, kept_values};
    return true;
}

// Every frame of a file read with expected_input selected, from memory, page after page as the
// tool reads them, until the chain ends, a fault or the budget stops it; with its kept tags when
// keep is set, as the tool reads a first input under --keep-metadata.
void read_alone(const char* path, const unsigned char* data, std::size_t size, Reading& reading, bool keep) {
    static const unsigned char no_bytes = 0;
    reading.stop_step = 0;
    reading.stop = Stop::end;
    reading.fault = Outcome{};
    reading.walked_frames = 0;
    select_input(*expected_input);
    expected_input->keep_tags = keep;
    if (keep) kept_values_used = 0;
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
                std::free(description);
                reading.stop = Stop::budget;
                break;
            }
            Frame& frame = reading.frames[k];
            frame = Frame{static_cast<std::uint32_t>(width),      static_cast<std::uint32_t>(height),
                          static_cast<std::uint32_t>(bits),       description,
                          static_cast<std::size_t>(samples_used), TagList{}};
            reading.frames_held = k + 1;
            if (keep && !keep_frame_tags(frame, k)) {
                reading.stop = Stop::budget;
                break;
            }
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
    // Ends the decoders' library records too, whose blocks are freed with the input.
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

// What a run is expected to give, or that it is left out.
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

// The inputs' part of a pair's outcome from the two readings, in the order the manual gives:
// frames are taken a pair at a time; within a pair the first input's frame is read whole (its
// IFD, the start of its rows, its rows) before a fault of the second's is reported, and both
// before their size check; across pairs the first fault in the order of reading wins. The page
// counts are compared after the first pair's size check, and counts that do not pair are
// reported after every fault of the first input, then of the second.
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

// A pair's whole outcome: its inputs' part, then the output's. A page of 0 bits has no form
// a file can store; the writer refuses it once both inputs were read through.
Expectation expect_pair(const Reading& first, const Reading& second, const char* output) {
    Expectation expectation = expect(first, second);
    if (expectation.left_out || expectation.outcome.message != nullptr) return expectation;
    for (std::size_t j = 0; j < second.walked_frames; ++j) {
        if (second.frames[j].bits == 0) expectation.outcome = Outcome{"file not stored.", output, 1};
    }
    return expectation;
}

// What the whole command is expected to give: a fault that stops it before any output, its only
// line; or else each first input's outcome, a line for each that fails, in order.
struct CommandExpectation {
    bool left_out = false;
    Outcome stop;
    Outcome firsts[2];
};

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

void place_earlier_output(const std::string& path, bool earlier) {
    if (earlier) {
        write_whole_file(path, reinterpret_cast<const unsigned char*>(earlier_output),
                         sizeof earlier_output - 1);
    } else {
        unlink(path.c_str());
    }
}

// Whether a folder holds just the names given, and nothing else.
bool folder_holds(const std::string& path, const char* const* names, std::size_t count) {
    DIR* const listing = opendir(path.c_str());
    if (listing == nullptr) fail("cannot list a folder");
    std::size_t found = 0;
    bool only_those = true;
    while (const dirent* entry = readdir(listing)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        ++found;
        bool known = false;
        for (std::size_t k = 0; k < count; ++k)
            known = known || std::strcmp(name, names[k]) == 0;
        if (!known) only_those = false;
    }
    closedir(listing);
    return only_those && found == count;
}

bool output_is_earlier_one(const std::string& path) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

// Whether every sample of an output row is (first + offset - second) modulo 2^bits, or with
// clamp that sum taken exactly, in 64 bits, and limited to 0 and 2^bits - 1, from the row of the
// two frames.
PIXDIF_NO_COVERAGE bool row_is_difference(const void* row, const std::uint16_t* first,
                                          const std::uint16_t* second, std::uint32_t width,
                                          std::uint32_t bits, const OffsetChoice& offset, bool clamp) {
    const std::uint32_t mask = bits >= 16 ? 0xffffu : (1u << bits) - 1;
    std::uint32_t wrong = 0;
    for (std::uint32_t c = 0; c < width; ++c) {
        const std::uint32_t out =
            bits <= 8 ? static_cast<const std::uint8_t*>(row)[c] : static_cast<const std::uint16_t*>(row)[c];
        const std::int64_t sum = std::int64_t{first[c]} + offset.exact - second[c];
        const std::uint32_t expected =
            clamp ? static_cast<std::uint32_t>(std::clamp<std::int64_t>(sum, 0, mask))
                  : (first[c] + offset.value - second[c]) & mask;
        wrong |= out ^ expected;
    }
    return wrong == 0;
}

// Whether an output page's kept tags are its frame's, but those of a BigTIFF type that a classic
// output leaves out.
bool same_kept_tags(const TagList& frame, const TagList& output, bool big_output) {
    std::size_t o = 0;
    for (std::size_t t = 0; t < frame.count; ++t) {
        const TagBytes& tag = frame.tags[t];
        if (tag.type >= field_type_long8 && !big_output) continue;
        if (o == output.count) return false;
        const TagBytes& found = output.tags[o++];
        if (found.tag != tag.tag || found.type != tag.type || found.count != tag.count ||
            found.values_size != tag.values_size ||
            (tag.values_size > 0 && std::memcmp(frame.values + tag.values_at, output.values + found.values_at,
                                                static_cast<std::size_t>(tag.values_size)) != 0)) {
            return false;
        }
    }
    return o == output.count;
}

// Every page of an output read back against the difference of its pair of frames.
void check_output(const std::string& path, const Reading& first, const Reading& second,
                  const FuzzCommand& command) {
    select_input(*expected_input);
    expected_input->keep_tags = command.keep;
    try {
        std::int32_t width = 0;
        std::int32_t height = 0;
        std::int32_t bits = 0;
        char* description = nullptr;
        open_tiff_image(path.c_str(), &width, &height, &bits, &description);
        if (walk_tiff_pages() != first.walked_frames) {
            std::free(description);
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
            const bool same_description = same_text(description, a.description);
            std::free(description);
            if (static_cast<std::uint32_t>(width) != b.width ||
                static_cast<std::uint32_t>(height) != b.height ||
                static_cast<std::uint32_t>(bits) != b.bits) {
                fail("an output page has another size or depth than its second-input frame");
            }
            if (!same_description) fail("an output page has another description than its first-input frame");
            if (command.keep &&
                !same_kept_tags(a.kept, kept_tiff_tags(), expected_input->form == &big_tiff)) {
                fail("an output page has other kept tags than its first-input frame");
            }
            begin_tiff_rows();
            for (std::uint32_t r = 0; r < b.height; ++r) {
                if (!row_is_difference(read_tiff_row(),
                                       first.samples + a.first_sample + std::size_t{r} * a.width,
                                       second.samples + b.first_sample + std::size_t{r} * b.width, b.width,
                                       b.bits, *command.offset, command.clamp)) {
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

// The lines the run reported, each copied as it comes: a fault of a batch's output names the
// output by a text the batch rewrites for the next first input.
struct ReportedFault {
    const char* message = nullptr;
    bool has_path = false;
    char path[4096] = {};
    std::uint64_t page = 1;
};
constexpr std::size_t reported_capacity = 4;
ReportedFault reported[reported_capacity];
std::size_t reported_count = 0;

void report_fault(const Fault& fault, void*) {
    if (reported_count < reported_capacity) {
        ReportedFault& line = reported[reported_count];
        line.message = fault.message;
        line.has_path = fault.path != nullptr;
        std::snprintf(line.path, sizeof line.path, "%s", fault.path == nullptr ? "" : fault.path);
        line.page = fault.page;
    }
    ++reported_count;
}

bool reported_as(const ReportedFault& line, const Outcome& expected) {
    return same_text(line.message, expected.message) && line.has_path == (expected.path != nullptr) &&
           (!line.has_path || std::strcmp(line.path, expected.path) == 0) && line.page == expected.page;
}

// The run's lines against the expected ones: the same messages about the same pages of the same
// files, in the same order, and the status that goes with them.
void check_lines(const Outcome* expected, std::size_t expected_count, int status) {
    bool same = reported_count == expected_count && status == (expected_count == 0 ? 0 : 1);
    for (std::size_t k = 0; same && k < expected_count; ++k)
        same = reported_as(reported[k], expected[k]);
    if (same) return;
    std::fprintf(stderr, "pixdif_run_fuzzer: expected status %d and %zu line(s):\n",
                 expected_count == 0 ? 0 : 1, expected_count);
    for (std::size_t k = 0; k < expected_count; ++k) {
        std::fprintf(stderr, "  %s%s page %llu: %s\n", expected[k].path == nullptr ? "" : expected[k].path,
                     expected[k].path == nullptr ? "" : " :",
                     static_cast<unsigned long long>(expected[k].page), expected[k].message);
    }
    std::fprintf(stderr, "pixdif_run_fuzzer: the run gave status %d and %zu line(s):\n", status,
                 reported_count);
    for (std::size_t k = 0; k < std::min(reported_count, reported_capacity); ++k) {
        std::fprintf(stderr, "  %s%s page %llu: %s\n", reported[k].path, reported[k].has_path ? " :" : "",
                     static_cast<unsigned long long>(reported[k].page), reported[k].message);
    }
    fail("the run's outcome is not the one its inputs give");
}

// Whether a reading that reached the end of its chain found the frames its walk counted.
void check_frame_count(const Reading& reading) {
    if (reading.stop == Stop::end && reading.stop_step != 2 * reading.walked_frames) {
        fail("reading an input page by page found another number of frames than walking its chain");
    }
}

FuzzCommand command_of(std::uint32_t choice, std::uint32_t options) {
    static const char* const compressions[4] = {nullptr, "--compression=lzw", "--compression=deflate",
                                                "--compression=zstd"};
    static const char* const thread_counts[4] = {nullptr, "--threads=1", "--threads=2", "--threads=4"};
    FuzzCommand command;
    command.clamp = (options & 1u) != 0;
    command.keep = (options & 2u) != 0;
    command.compression = compressions[(options >> 2) & 3u];
    command.threads = thread_counts[(options >> 4) & 3u];
    command.form = static_cast<Form>(choice >> 6);
    command.offset = &offset_choices[choice & 15u];
    command.same_input = (choice & 16u) != 0;
    command.earlier = (choice & 32u) == 0;
    command.second = command.same_input ? paths.first.c_str() : paths.second.c_str();
    command.firsts[0] = paths.first.c_str();
    command.outputs[0] = command.form == Form::pair ? &paths.output : &paths.target_first;
    if (command.form == Form::batch_twice) {
        command.first_count = 2;
        command.firsts[1] = paths.copy.c_str();
        command.output_count = 2;
        command.outputs[1] = &paths.target_copy;
    } else if (command.form == Form::batch_same_name) {
        command.first_count = 2;
        command.firsts[1] = paths.same_name.c_str();
    }
    return command;
}

// The expectation of the whole command from the readings of its two files. A batch reads its
// second input whole, every page to its end, before any first input: its fault, wherever it
// lies, wins over any fault of a first input, which a single pair would report first.
CommandExpectation expect_command(const FuzzCommand& command, const Reading& first, const Reading& second) {
    CommandExpectation expected;
    if (command.form != Form::pair) {
        if (second.stop == Stop::budget) {
            expected.left_out = true;
            return expected;
        }
        if (second.stop == Stop::fault) {
            expected.stop = second.fault;
            return expected;
        }
    }
    for (std::size_t k = 0; k < command.output_count; ++k) {
        const Expectation pair = expect_pair(first, second, command.outputs[k]->c_str());
        if (pair.left_out) expected.left_out = true;
        expected.firsts[k] = pair.outcome;
        // The first file given again faults as itself, under its own name.
        if (same_text(pair.outcome.path, command.firsts[0])) expected.firsts[k].path = command.firsts[k];
    }
    return expected;
}

// The files of the command in place: the inputs, and each output earlier or absent.
void place_files(const FuzzCommand& command, const unsigned char* first_data, std::size_t first_size,
                 const unsigned char* second_data, std::size_t second_size) {
    write_whole_file(paths.first, first_data, first_size);
    if (command.same_input) {
        unlink(paths.second.c_str());
    } else {
        write_whole_file(paths.second, second_data, second_size);
    }
    for (const std::string* copy : {&paths.copy, &paths.same_name}) {
        if (command.first_count == 2 && command.firsts[1] == copy->c_str()) {
            write_whole_file(*copy, first_data, first_size);
        } else {
            unlink(copy->c_str());
        }
    }
    for (const std::string* output : {&paths.output, &paths.target_first, &paths.target_copy}) {
        bool used = false;
        for (std::size_t k = 0; k < command.output_count; ++k)
            used = used || command.outputs[k] == output;
        place_earlier_output(*output, used && command.earlier);
    }
}

// Every folder afterwards: the inputs, each output written or as it was, nothing else.
void check_folders(const FuzzCommand& command, const CommandExpectation& expected, const Reading& first,
                   const Reading& second) {
    bool written[2] = {};
    for (std::size_t k = 0; k < command.output_count; ++k)
        written[k] = expected.stop.message == nullptr && expected.firsts[k].message == nullptr;
    const char* names[5] = {"first.tif", "copy", "target"};
    std::size_t count = 3;
    if (!command.same_input) names[count++] = "second.tif";
    if (command.form == Form::pair && (written[0] || command.earlier)) names[count++] = "out.tif";
    if (!folder_holds(paths.folder, names, count))
        fail("the folder holds other files than the inputs and output");
    count = 0;
    if (command.form == Form::batch_twice) names[count++] = "other.tif";
    if (command.form == Form::batch_same_name) names[count++] = "first.tif";
    if (!folder_holds(paths.copy_folder, names, count))
        fail("the copy's folder holds other files than the copy");
    count = 0;
    if (command.form != Form::pair) {
        for (std::size_t k = 0; k < command.output_count; ++k) {
            if (written[k] || command.earlier) names[count++] = k == 0 ? "first.tif" : "other.tif";
        }
    }
    if (!folder_holds(paths.target, names, count)) {
        fail("the target directory holds other files than the outputs written and the earlier ones");
    }
    for (std::size_t k = 0; k < command.output_count; ++k) {
        if (written[k]) {
            check_output(*command.outputs[k], first, second, command);
        } else if (command.earlier && !output_is_earlier_one(*command.outputs[k])) {
            fail("a refused output is not the earlier one");
        }
    }
}

// The command run as main runs it, its lines and its folders checked against the expectation.
void run_and_check(const FuzzCommand& command, const CommandExpectation& expected, const Reading& first,
                   const Reading& second) {
    const char* argv[11] = {"pixdif"};
    int argc = 1;
    if (command.clamp) argv[argc++] = "--clamp";
    if (command.keep) argv[argc++] = "--keep-metadata";
    if (command.compression != nullptr) argv[argc++] = command.compression;
    if (command.threads != nullptr) argv[argc++] = command.threads;
    if (command.form == Form::pair) {
        argv[argc++] = command.firsts[0];
        argv[argc++] = command.second;
        argv[argc++] = paths.output.c_str();
    } else {
        // The directory with and without a slash of its own, which the outputs' names join.
        argv[argc++] =
            (command.form == Form::batch_twice ? paths.target_option_slash : paths.target_option).c_str();
        for (std::size_t k = 0; k < command.first_count; ++k)
            argv[argc++] = command.firsts[k];
        argv[argc++] = command.second;
    }
    argv[argc++] = command.offset->text;
    Command parsed;
    if (parse_command_line(argc, argv, parsed)) fail("the run's command line was refused");
    reported_count = 0;
    // A compressed result's strip workers stay in the output record for the next run to reuse,
    // so the held records would keep blocks of this input past it: such a run gets records of
    // its own, made and released within the input as a single run's are.
    RunRecords own_records;
    const bool own = command.compression != nullptr;
    if (own && !make_run_records(own_records)) fail("no memory for a run's own records");
    const int status =
        run_command(own ? own_records : run_records, parsed, FaultReport{report_fault, nullptr});
    if (own) release_run_records(own_records);

    Outcome lines[2];
    std::size_t line_count = 0;
    if (expected.stop.message != nullptr) {
        lines[line_count++] = expected.stop;
    } else {
        for (std::size_t k = 0; k < command.output_count; ++k)
            if (expected.firsts[k].message != nullptr) lines[line_count++] = expected.firsts[k];
    }
    check_lines(lines, line_count, status);
    check_folders(command, expected, first, second);
}

void run_input(const std::uint8_t* data, std::size_t size) {
    const bool has_options = (data[1] & 0x80u) != 0;
    const std::size_t header = has_options ? 4 : 3;
    if (size < header) return;
    const FuzzCommand command = command_of(data[0], has_options ? data[3] : 0);
    const std::size_t rest = size - header;
    const std::size_t length =
        has_options ? (std::size_t{data[1] & 0x7fu} << 8) | data[2] : (std::size_t{data[1]} << 8) | data[2];
    const std::size_t first_size = std::min<std::size_t>(rest, length);
    const unsigned char* const first_data = data + header;
    const unsigned char* const second_data = command.same_input ? first_data : first_data + first_size;
    const std::size_t second_size = command.same_input ? first_size : rest - first_size;

    // One name given twice is refused before anything is read: no reading is needed.
    if (command.form == Form::batch_same_name) {
        CommandExpectation expected;
        expected.stop = Outcome{"file name given twice.", paths.same_name.c_str(), 1};
        place_files(command, first_data, first_size, second_data, second_size);
        run_and_check(command, expected, first_reading, first_reading);
        return;
    }
    Reading& first = first_reading;
    read_alone(command.firsts[0], first_data, first_size, first, command.keep);
    check_frame_count(first);
    // The same file read twice reads the same, unless the first reading read kept tags, which a
    // second input's never are. A single pair needs the second reading only once the first
    // opened its first frame; a batch reads its second input before any first.
    const bool read_again = !command.same_input || command.keep;
    Reading& second = read_again ? second_reading : first_reading;
    if (read_again && (command.form != Form::pair || open_step(first, 0) == Step::done)) {
        read_alone(command.second, second_data, second_size, second, false);
        check_frame_count(second);
    }
    const CommandExpectation expected = expect_command(command, first, second);
    if (!expected.left_out) {
        place_files(command, first_data, first_size, second_data, second_size);
        run_and_check(command, expected, first, second);
    }
    release_reading(first_reading);
    release_reading(second_reading);
}

void remove_folder() {
    for (const std::string* file : {&paths.first, &paths.second, &paths.output, &paths.copy, &paths.same_name,
                                    &paths.target_first, &paths.target_copy}) {
        unlink(file->c_str());
    }
    rmdir(paths.copy_folder.c_str());
    rmdir(paths.target.c_str());
    rmdir(paths.folder.c_str());
}

}  // namespace

// The C library keeps a block of thread-local bookkeeping with each thread's stack, and keeps the
// stacks of joined threads for later threads of the same size: the first run that starts threads
// would leave those blocks, the library's, behind its input. Threads of the tool's stack size,
// more than a run starts at once, started and joined before the first input leave stacks and
// blocks for every later run to reuse.
void start_threads_once() {
    constexpr std::size_t count = 36;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    pthread_attr_setstacksize(&attributes, std::size_t{1} << 20);
    pthread_t handles[count];
    std::size_t started = 0;
    while (started < count &&
           pthread_create(
               &handles[started], &attributes, [](void*) -> void* { return nullptr; }, nullptr) == 0)
        ++started;
    for (std::size_t k = 0; k < started; ++k)
        pthread_join(handles[k], nullptr);
    pthread_attr_destroy(&attributes);
}

void run_fuzz_initialize() {
    fuzz_watch_allocations();
    start_threads_once();
    expected_input = new InputState;
    if (!make_run_records(run_records)) {
        std::fputs("pixdif_run_fuzzer: no memory for the runs' records\n", stderr);
        std::abort();
    }
    const char* base = std::getenv("TMPDIR");
    std::string pattern = base != nullptr && *base != '\0'       ? base
                          : access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm"
                                                                 : "/tmp";
    pattern += "/pixdif_run_fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("pixdif_run_fuzzer: temporary folder");
        std::abort();
    }
    paths.folder = pattern;
    paths.first = paths.folder + "/first.tif";
    paths.second = paths.folder + "/second.tif";
    paths.output = paths.folder + "/out.tif";
    paths.copy_folder = paths.folder + "/copy";
    paths.copy = paths.copy_folder + "/other.tif";
    paths.same_name = paths.copy_folder + "/first.tif";
    paths.target = paths.folder + "/target";
    paths.target_first = paths.target + "/first.tif";
    paths.target_copy = paths.target + "/other.tif";
    paths.target_option = "--target-directory=" + paths.target;
    paths.target_option_slash = paths.target_option + "/";
    if (mkdir(paths.copy_folder.c_str(), 0755) != 0 || mkdir(paths.target.c_str(), 0755) != 0) {
        std::perror("pixdif_run_fuzzer: temporary folder");
        std::abort();
    }
    std::atexit(remove_folder);
}

void run_fuzz_one(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return;
    fuzz_begin_input();
    run_input(data, size);
    if (const FuzzBlocksLeft left = fuzz_end_input(); left.count != 0) {
        static char line[96];
        std::snprintf(line, sizeof line, "an input left %zu blocks of %zu bytes behind", left.count,
                      left.bytes);
        fail(line);
    }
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
