// libFuzzer over the tool's whole run: run_pixdif on two input files, written into a folder of
// the process's own, and the outcome checked against what reading each input alone says.
//
// An input is a choice byte, the first file's length in two bytes (big-endian, cut to what
// follows) and the two files one after the other. The choice byte picks the offset text from a
// table (its low four bits), whether the second input is the first file itself (bit 4) and
// whether the folder holds an earlier output that a run replaces (bit 5 clear) or none.
//
// The expected outcome comes from the reader itself, reading each file from memory by itself,
// the first whole and then the second, as the tool's messages are defined: the first input's
// fault wins, then the second's, then the size check, then the output. On success the output is
// read back and must hold the second input's size and depth, the first's description and, for
// every sample, (first + offset - second) modulo 2^depth, computed here apart from the driver's
// row arithmetic. On a refusal the message and the input it names must be the expected ones, and
// the folder must hold what it held before the run: the inputs, and the earlier output unchanged
// or none. So the run's lock-step reading, its fault order, the writer and its replacement of the
// output are checked on every input; the reader's decoders are checked against themselves only,
// which the read target and the tests cover.
//
// Left out: runs that would fail on the output alone (a 0-bit second input), since the writer
// reports those through exit, as the tool does, which would end the fuzzing process; and inputs
// whose images declare more than image_sample_limit samples: a run reads every row of both, while
// the read target reads such images within a budget.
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

#include "driver/driver.hpp"
#include "fatal_throws.hpp"
#include "fuzz_allocations.hpp"
#include "fuzz_target.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/strip_decoder.hpp"
#include "tiff_read/tiff_read.hpp"
#include "tiff_write/tiff_write.hpp"

namespace pixdif {

namespace {

constexpr std::uint64_t image_sample_limit = std::uint64_t{1} << 20;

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

InputState expected_input;

// What reading one file by itself gave.
struct Reading {
    const char* message = nullptr;  // the refusal's; null when it was read to its end
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bits = 0;
    const char* description = nullptr;  // released with the input's other blocks
    bool too_large = false;             // declared more than image_sample_limit samples
};

std::uint16_t first_samples[image_sample_limit];
std::uint16_t second_samples[image_sample_limit];
std::uint16_t output_samples[image_sample_limit];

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

// The samples of a file read with expected_input selected, from memory or from its path, into
// samples as 16-bit values, row after row.
Reading read_alone(const char* path, const unsigned char* data, std::size_t size, std::uint16_t* samples) {
    static const unsigned char no_bytes = 0;
    Reading reading;
    select_input(expected_input);
    if (data != nullptr) use_input_memory(size == 0 ? &no_bytes : data, size);
    try {
        std::int32_t width = 0;
        std::int32_t height = 0;
        std::int32_t bits = 0;
        char* description = nullptr;
        open_tiff_image(path, &width, &height, &bits, &description);
        reading.width = static_cast<std::uint32_t>(width);
        reading.height = static_cast<std::uint32_t>(height);
        reading.bits = static_cast<std::uint32_t>(bits);
        reading.description = description;
        if (std::uint64_t{reading.width} * reading.height > image_sample_limit) {
            reading.too_large = true;
            close_tiff_image();
            return reading;
        }
        begin_tiff_rows();
        for (std::uint32_t r = 0; r < reading.height; ++r)
            copy_row(read_tiff_row(), reading.width, reading.bits, samples + std::size_t{r} * reading.width);
        close_tiff_image();
    } catch (const Refusal& refusal) {
        // Ends the decoders' library records too, whose blocks are freed after the input.
        close_tiff_image();
        reading.message = refusal.message;
    }
    return reading;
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

// Whether every output sample is (first + offset - second) modulo 2^bits, the first image
// first_width samples wide and the second, and the output, width by height.
PIXDIF_NO_COVERAGE bool samples_are_difference(std::uint32_t first_width, std::uint32_t width,
                                               std::uint32_t height, std::uint32_t bits,
                                               std::uint32_t offset) {
    const std::uint32_t mask = bits >= 16 ? 0xffffu : (1u << bits) - 1;
    std::uint32_t wrong = 0;
    for (std::uint32_t r = 0; r < height; ++r) {
        for (std::uint32_t c = 0; c < width; ++c) {
            const std::uint32_t a = first_samples[std::size_t{r} * first_width + c];
            const std::uint32_t b = second_samples[std::size_t{r} * width + c];
            wrong |= output_samples[std::size_t{r} * width + c] ^ ((a + offset - b) & mask);
        }
    }
    return wrong == 0;
}

// The output read back against the difference of the two readings.
void check_output(const Reading& first, const Reading& second, std::uint32_t offset) {
    const Reading output = read_alone(output_path.c_str(), nullptr, 0, output_samples);
    if (output.message != nullptr) fail("the output cannot be read back");
    if (output.width != second.width || output.height != second.height || output.bits != second.bits) {
        fail("the output has another size or depth than the second input");
    }
    if (!same_text(output.description, first.description)) {
        fail("the output has another description than the first input");
    }
    if (!samples_are_difference(first.width, second.width, second.height, second.bits, offset)) {
        fail("an output sample is not the difference");
    }
}

// The run's outcome against the expected one: the same message about the same input, or success.
void check_outcome(const char* expected_message, const char* expected_path, bool refused,
                   const Refusal& refusal) {
    if (expected_message == nullptr && !refused) return;
    if (expected_message != nullptr && refused && same_text(refusal.message, expected_message) &&
        same_text(refusal.path, expected_path)) {
        return;
    }
    std::fprintf(stderr, "pixdif_run_fuzzer: expected %s%s%s, the run gave %s%s%s\n",
                 expected_path == nullptr ? "" : expected_path, expected_path == nullptr ? "" : " : ",
                 expected_message == nullptr ? "success" : expected_message,
                 refused && refusal.path != nullptr ? refusal.path : "",
                 refused && refusal.path != nullptr ? " : " : "", refused ? refusal.message : "success");
    fail("the run's outcome is not the one its inputs give");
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

    const Reading first = read_alone(first_path.c_str(), first_data, first_size, first_samples);
    Reading second;
    if (first.message == nullptr) second = read_alone(second_name, second_data, second_size, second_samples);
    const char* expected_message = nullptr;
    const char* expected_path = nullptr;
    if (first.message != nullptr) {
        expected_message = first.message;
        expected_path = first_path.c_str();
    } else if (first.too_large) {
        return;
    } else if (second.message != nullptr) {
        expected_message = second.message;
        expected_path = second_name;
    } else if (second.too_large) {
        return;
    } else if (first.width < second.width || first.height < second.height) {
        expected_message = "image size mismatch.";
    } else if (second.bits == 0) {
        return;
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
    std::snprintf(offset_text, sizeof offset_text, "%s", offset.text);
    char* argv[] = {program,
                    const_cast<char*>(first_path.c_str()),
                    const_cast<char*>(second_name),
                    output_path.data(),
                    offset_text,
                    nullptr};
    bool refused = false;
    Refusal refusal{nullptr, nullptr};
    try {
        if (run_pixdif(5, argv) != 0) fail("a run ended with a status but no message");
    } catch (const Refusal& thrown) {
        refused = true;
        refusal = thrown;
        // What the tool's exit does after its message; the inputs are closed before the blocks
        // their reading took are freed under them.
        close_pixdif_inputs();
        abandon_tiff_output();
    }
    check_outcome(expected_message, expected_path, refused, refusal);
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
