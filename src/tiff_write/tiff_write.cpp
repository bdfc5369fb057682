// The image writer: a big-endian, uncompressed TIFF of one page or more, each page its
// description, its strips of at most 8192 bytes (a longer row makes a strip by itself), then its
// IFD of 11 or 12 entries linking to the next page's; the header written last (a new file that
// fits the buffer gets it in its one write). A result below 4 GiB is a classic TIFF, a larger one
// a BigTIFF, chosen before the first byte from the sizes of all its pages.
//
// A regular output, or one that does not exist yet, is written into a new file of a unique name
// in the same folder and renamed over the output when complete, so that the output path holds
// either what it held before or the whole result, whatever fails and whoever else writes it.
// Devices, FIFOs and outputs in a folder that refuses new files are written in place.
#include "tiff_write/tiff_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tiff_format/tiff_format.hpp"

namespace pixdif {

namespace {

constexpr std::uint64_t strip_size_limit = 8192;
constexpr std::uint64_t file_size_limit = std::uint64_t{1} << 32;  // classic positions are LONGs

constexpr std::size_t output_buffer_size = std::size_t{1} << 20;
constexpr std::size_t first_flush_size = std::size_t{64} << 10;
unsigned char output_buffer[output_buffer_size];

// Where the parts of a page lie in a file of the form, from where the page starts.
struct PageLayout {
    std::uint64_t bytes_per_row = 0;
    std::uint64_t rows_per_strip = 0;
    std::uint64_t strip_count = 0;
    std::uint64_t data_start = 0;
    std::uint64_t array_position = 0;
    std::uint64_t ifd_position = 0;
    std::uint64_t end = 0;
};

struct OutputState {
    const char* path = nullptr;     // as given: the messages name it
    const char* failure = nullptr;  // the message of the first failure; null while all went well
    int descriptor = -1;
    bool replacing = false;       // the file is new and goes to target_path by a rename at the end
    bool in_place = false;        // written through the path itself: a device, a FIFO, a closed folder
    bool opened = false;          // the file the rows go to is open
    bool finished = false;        // the output is complete and in place
    bool direct_regular = false;  // written in place into this regular file (device, inode)
    dev_t direct_device = 0;
    ino_t direct_inode = 0;
    unsigned char* next = output_buffer;                      // where the next byte goes
    unsigned char* limit = output_buffer + first_flush_size;  // the buffer is flushed when next gets here
    std::uint64_t flushed = 0;                                // bytes already handed to the file

    const TiffForm* form = &classic_tiff;
    std::uint64_t first_ifd = 0;  // for the header
    // The page being written.
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
    std::uint32_t bits = 0;
    const char* description = nullptr;
    std::uint64_t description_length = 0;
    std::uint64_t page_start = 0;  // where its description block goes
    PageLayout layout;
    std::uint32_t rows_written = 0;
};

OutputState output_state;

// The file the new one replaces or becomes: the output path with its links followed.
char target_path[PATH_MAX];

// What the signal handler needs, in storage it can read at any moment: the new file's name, and
// whether the file exists under it. Both change only while the exit signals are blocked.
char new_file_path[PATH_MAX];
volatile sig_atomic_t new_file_exists = 0;

constexpr int exit_signals[] = {SIGHUP, SIGINT, SIGTERM};

void remove_new_file_and_end(int signal_number) {
    if (new_file_exists != 0) {
        unlink(new_file_path);
        new_file_exists = 0;
    }
    // The default action, once this handler returns and the signal is no longer blocked, ends
    // the process with the status a shell reports as 128 + the signal's number.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    raise(signal_number);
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
    handler.sa_handler = remove_new_file_and_end;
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

void fail_output(const char* message) {
    if (output_state.failure == nullptr) output_state.failure = message;
}

// Follows a chain of symbolic links from path to the name of the file that is to be replaced or
// created, into target_path. False when that is not a regular file or nothing (a device, a FIFO,
// a folder), or when the chain cannot be followed: the output is then opened as given.
bool resolve_output_target(const char* path, struct stat& status, bool& exists) {
    const std::size_t length = std::strlen(path);
    if (length >= sizeof target_path) return false;
    std::memcpy(target_path, path, length + 1);
    for (int hops = 0; hops < 40; ++hops) {
        if (lstat(target_path, &status) != 0) {
            exists = false;
            return errno == ENOENT;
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

// Twelve letters and digits, different in every process and in every attempt.
void make_new_file_name(char* name) {
    static std::uint64_t state = 0;
    if (state == 0) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        state = (static_cast<std::uint64_t>(getpid()) << 32) ^ static_cast<std::uint64_t>(now.tv_nsec) ^
                (static_cast<std::uint64_t>(now.tv_sec) << 20);
    }
    state += 0x9e3779b97f4a7c15u;
    std::uint64_t bits = state;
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

// Creates the new file beside target_path with O_EXCL, so that it is never a file someone
// else made. Gives the descriptor, or -1 with errno set.
int create_new_file() {
    const char* slash = std::strrchr(target_path, '/');
    const std::size_t folder_length =
        slash == nullptr ? 0 : static_cast<std::size_t>(slash - target_path) + 1;
    if (folder_length + sizeof new_file_prefix + 12 > sizeof new_file_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const sigset_t previous = block_exit_signals();
        std::memcpy(new_file_path, target_path, folder_length);
        std::memcpy(new_file_path + folder_length, new_file_prefix, sizeof new_file_prefix - 1);
        make_new_file_name(new_file_path + folder_length + sizeof new_file_prefix - 1);
        int descriptor = -1;
        do {
            descriptor = open(new_file_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        } while (descriptor < 0 && errno == EINTR);
        const int error = errno;
        if (descriptor >= 0) new_file_exists = 1;
        restore_signals(previous);
        if (descriptor >= 0 || error != EEXIST) {
            errno = error;
            return descriptor;
        }
    }
    errno = EEXIST;
    return -1;
}

// As the tool always wrote: through the path, creating or truncating.
bool open_output_directly() {
    do {
        output_state.descriptor = open(output_state.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (output_state.descriptor < 0 && errno == EINTR);
    if (output_state.descriptor < 0) return false;
    output_state.opened = true;
    struct stat status {};
    if (fstat(output_state.descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
        output_state.direct_regular = true;
        output_state.direct_device = status.st_dev;
        output_state.direct_inode = status.st_ino;
    }
    return true;
}

// Writing in place cannot be taken back, so the caller opens such an output only once it knows
// the run will write it (open_tiff_output_in_place).
bool open_output_file() {
    struct stat status {};
    bool exists = false;
    if (!resolve_output_target(output_state.path, status, exists)) {
        output_state.in_place = true;
        return true;
    }
    // A file protected from writing stays refused, although its folder would let it be replaced.
    if (exists && faccessat(AT_FDCWD, target_path, W_OK, AT_EACCESS) != 0) return false;
    output_state.descriptor = create_new_file();
    if (output_state.descriptor < 0) {
        // A folder that refuses a new file may still hold a writable output.
        if (errno == EACCES || errno == EPERM || errno == EROFS) {
            output_state.in_place = true;
            return true;
        }
        return false;
    }
    output_state.replacing = true;
    output_state.opened = true;
    // A replaced file keeps its permissions; a new one has 0666 less the umask, from open.
    if (exists && fchmod(output_state.descriptor, status.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO)) != 0) {
        return false;
    }
    return true;
}

bool write_all(const unsigned char* bytes, std::size_t count, std::uint64_t position) {
    while (count > 0) {
        const ssize_t done = pwrite(output_state.descriptor, bytes, count, static_cast<off_t>(position));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        bytes += done;
        count -= static_cast<std::size_t>(done);
        position += static_cast<std::uint64_t>(done);
    }
    return true;
}

// After a failure the bytes go nowhere, so the callers need no test per byte.
void flush_output() {
    const auto count = static_cast<std::size_t>(output_state.next - output_buffer);
    if (output_state.failure == nullptr && !write_all(output_buffer, count, output_state.flushed)) {
        fail_output("file not stored.");
    }
    output_state.flushed += count;
    output_state.next = output_buffer;
    // A quarter of what went out so far, at least 64 KiB and at most the buffer, as the reader
    // reads: a small file reuses a few pages of the buffer, a large one soon goes out a buffer
    // at a time.
    output_state.limit = output_buffer + std::clamp<std::uint64_t>(output_state.flushed / 4, first_flush_size,
                                                                   output_buffer_size);
}

inline void put_byte(std::uint32_t byte) {
    if (output_state.next == output_state.limit) flush_output();
    *output_state.next++ = static_cast<unsigned char>(byte);
}

void put_u16_be(std::uint32_t value) {
    put_byte((value >> 8) & 0xff);
    put_byte(value & 0xff);
}

void put_u32_be(std::uint32_t value) {
    put_u16_be(value >> 16);
    put_u16_be(value & 0xffff);
}

void put_u64_be(std::uint64_t value) {
    put_u32_be(static_cast<std::uint32_t>(value >> 32));
    put_u32_be(static_cast<std::uint32_t>(value & 0xffffffffu));
}

// A count, value field or position in the size of the output's form.
void put_field(std::uint64_t value) {
    if (output_state.form->field_size == 8) {
        put_u64_be(value);
    } else {
        put_u32_be(static_cast<std::uint32_t>(value));
    }
}

std::uint64_t output_position() {
    return output_state.flushed + static_cast<std::uint64_t>(output_state.next - output_buffer);
}

// Whole rows of 8 or 16-bit samples go into the buffer with no test per byte, when the row fits
// in it; the bytes are those of the byte path.
template <typename Sample>
bool put_whole_row(const Sample* row, std::uint32_t width, std::uint32_t bytes_per_sample) {
    const std::size_t count = std::size_t{width} * bytes_per_sample;
    if (count > output_buffer_size) return false;
    if (count > static_cast<std::size_t>(output_state.limit - output_state.next)) flush_output();
    // A row longer than the flush size goes in whole all the same.
    if (count > static_cast<std::size_t>(output_state.limit - output_state.next)) {
        output_state.limit = output_buffer + output_buffer_size;
    }
    unsigned char* const out = output_state.next;
    if (bytes_per_sample == 1) {
        for (std::size_t c = 0; c < width; ++c)
            out[c] = static_cast<unsigned char>(row[c] & 0xffu);
    } else {
        for (std::size_t c = 0; c < width; ++c) {
            out[2 * c] = static_cast<unsigned char>(row[c] >> 8);
            out[2 * c + 1] = static_cast<unsigned char>(row[c] & 0xffu);
        }
    }
    output_state.next += count;
    return true;
}

// The low bits_per_sample bits of each sample, most significant first, the row completed with
// zero bits to a whole byte. Rows of bytes hold samples of 8 bits or fewer.
template <typename Sample>
void put_row(const Sample* row, std::uint32_t width, std::uint32_t bits_per_sample) {
    const bool whole_bytes = bits_per_sample == 8 || bits_per_sample == 16;
    if (whole_bytes && put_whole_row(row, width, bits_per_sample / 8)) return;
    if (bits_per_sample == 8) {
        for (std::uint32_t c = 0; c < width; ++c)
            put_byte(row[c] & 0xffu);
    } else if (bits_per_sample == 16) {
        for (std::uint32_t c = 0; c < width; ++c) {
            put_byte(std::uint32_t{row[c]} >> 8);
            put_byte(row[c] & 0xffu);
        }
    } else {
        std::uint32_t byte = 0;
        std::uint32_t mask = 0x80;
        for (std::uint32_t c = 0; c < width; ++c) {
            for (std::uint32_t bit = bits_per_sample; bit-- > 0;) {
                if ((std::uint32_t{row[c]} >> bit) & 1u) byte |= mask;
                if (mask == 0x01) {
                    put_byte(byte);
                    byte = 0;
                    mask = 0x80;
                } else {
                    mask >>= 1;
                }
            }
        }
        if (mask != 0x80) put_byte(byte);
    }
}

// Strip k's byte count: its rows, all of the same length. Every strip but the last is full.
std::uint32_t strip_bytes(std::uint64_t k) {
    const std::uint64_t first_row = k * output_state.layout.rows_per_strip;
    const std::uint64_t rows =
        std::min<std::uint64_t>(output_state.layout.rows_per_strip, output_state.rows - first_row);
    return static_cast<std::uint32_t>(rows * output_state.layout.bytes_per_row);
}

// The description block of a page, unless the text fits in its entry.
void put_page_head() {
    const std::uint64_t description_length = output_state.description_length;
    if (description_length > output_state.form->field_size) {
        for (std::uint64_t k = 0; k < description_length; ++k) {
            put_byte(static_cast<unsigned char>(output_state.description[k]));
        }
        if (description_length % 2 != 0) put_byte(0);
    }
}

// The header, zero until the end so that a file cut short never looks complete, and the first
// page's description block.
void put_head() {
    for (std::uint32_t k = 0; k < output_state.form->header_size; ++k)
        put_byte(0);
    put_page_head();
}

template <typename Sample>
bool write_row(const Sample* row) {
    assert(output_state.rows_written < output_state.rows);
    put_row(row, output_state.columns, output_state.bits);
    ++output_state.rows_written;
    return output_state.failure == nullptr;
}

void put_entry(std::uint16_t tag, std::uint16_t type, std::uint64_t count, std::uint64_t value) {
    put_u16_be(tag);
    put_u16_be(type);
    put_field(count);
    // The value from the field's first byte on, the rest of the field zero.
    const std::uint32_t value_size = type == field_type_short ? 2 : (type == field_type_long ? 4 : 8);
    if (value_size == 2) {
        put_u16_be(static_cast<std::uint32_t>(value));
    } else if (value_size == 4) {
        put_u32_be(static_cast<std::uint32_t>(value));
    } else {
        put_u64_be(value);
    }
    for (std::uint32_t k = value_size; k < output_state.form->field_size; ++k)
        put_byte(0);
}

// ImageWidth and ImageLength are SHORTs while they fit, LONGs beyond.
void put_dimension_entry(std::uint16_t tag, std::uint32_t value) {
    if (value > 0xffff) {
        put_entry(tag, field_type_long, 1, value);
    } else {
        put_entry(tag, field_type_short, 1, value);
    }
}

// a + b, false where the sum would wrap.
bool add_size(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
    if (a > UINT64_MAX - b) return false;
    sum = a + b;
    return true;
}

// Every size and position in 64 bits, every sum checked: false for a page the form cannot hold.
bool lay_out_page(const TiffPageShape& page, std::uint64_t start, const TiffForm& form, PageLayout& layout) {
    if (page.width == 0 || page.height == 0 || page.bits_per_sample == 0 || page.bits_per_sample > 16) {
        return false;
    }
    const std::uint64_t rows = page.height;
    const std::uint64_t bytes_per_row = (std::uint64_t{page.width} * page.bits_per_sample + 7) / 8;
    const std::uint64_t rows_per_strip =
        bytes_per_row <= strip_size_limit ? strip_size_limit / bytes_per_row : 1;
    const std::uint64_t strip_count = (rows + rows_per_strip - 1) / rows_per_strip;
    const std::uint64_t description_length = page.description_length;
    const std::uint64_t field = form.field_size;
    std::uint64_t data_start = start;
    std::uint64_t data_end = 0;
    std::uint64_t array_position = 0;
    std::uint64_t ifd_position = 0;
    std::uint64_t end = 0;
    const std::uint64_t entry_count = description_length == 0 ? 11 : 12;
    // The rows of a page below 2^31 x 2^31 samples of 16 bits are below 2^63 bytes.
    if ((description_length > field &&
         !add_size(start, description_length + (description_length % 2), data_start)) ||
        !add_size(data_start, bytes_per_row * rows, data_end) ||
        !add_size(data_end, data_end % 2, array_position) ||
        !add_size(array_position, strip_count > 1 ? 2 * field * strip_count : 0, ifd_position) ||
        !add_size(ifd_position, tiff_ifd_size(form, entry_count), end)) {
        return false;
    }
    layout =
        PageLayout{bytes_per_row, rows_per_strip, strip_count, data_start, array_position, ifd_position, end};
    return true;
}

// The page the rows that follow belong to.
bool begin_page(const TiffPageShape& page, const char* description, std::uint64_t start) {
    PageLayout layout;
    if (!lay_out_page(page, start, *output_state.form, layout)) return false;
    if (output_state.form == &classic_tiff && layout.end >= file_size_limit) return false;
    output_state.columns = page.width;
    output_state.rows = page.height;
    output_state.bits = page.bits_per_sample;
    output_state.description = description;
    output_state.description_length = page.description_length;
    output_state.page_start = start;
    output_state.layout = layout;
    output_state.rows_written = 0;
    return true;
}

TiffPageShape page_shape(std::int32_t width, std::int32_t height, std::int32_t bits_per_sample,
                         const char* description) {
    if (width <= 0 || height <= 0 || bits_per_sample <= 0 || bits_per_sample > 16) return TiffPageShape{};
    return TiffPageShape{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                         static_cast<std::uint32_t>(bits_per_sample),
                         description == nullptr ? 0 : std::strlen(description) + 1};
}

// The strip tables of the page written, then its IFD, which links to next (0 for none).
void finish_page(std::uint64_t next);

}  // namespace

void plan_tiff_page(TiffOutputPlan& plan, const TiffPageShape& page) {
    PageLayout layout;
    // A page that cannot be written fails when it is reached; a plan past every form fails first.
    if (plan.classic_size == UINT64_MAX) return;
    if (lay_out_page(page, plan.classic_size, classic_tiff, layout)) {
        plan.classic_size = layout.end;
    } else if (page.width != 0 && page.height != 0 && page.bits_per_sample != 0 &&
               page.bits_per_sample <= 16) {
        plan.classic_size = UINT64_MAX;
    }
}

bool open_tiff_output(const char* path, std::int32_t width, std::int32_t height, std::int32_t bits_per_sample,
                      const char* description) {
    // One page, always classic: a page past 4 GiB is refused before anything is opened.
    return open_tiff_pages_output(path, TiffOutputPlan{}, width, height, bits_per_sample, description);
}

bool open_tiff_pages_output(const char* path, const TiffOutputPlan& plan, std::int32_t width,
                            std::int32_t height, std::int32_t bits_per_sample, const char* description) {
    output_state = OutputState{};
    output_state.path = path;
    // The classic form while the whole file stays below 4 GiB.
    output_state.form = plan.classic_size < file_size_limit ? &classic_tiff : &big_tiff;
    // The whole first page checked before anything is opened.
    if (!begin_page(page_shape(width, height, bits_per_sample, description), description,
                    output_state.form->header_size)) {
        fail_output("file not stored.");
        return false;
    }
    output_state.first_ifd = output_state.layout.ifd_position;

    if (!open_output_file()) {
        fail_output("file not stored.");
        return false;
    }
    if (output_state.in_place) return true;
    put_head();
    return output_state.failure == nullptr;
}

bool tiff_output_in_place() {
    return output_state.in_place && !output_state.opened;
}

bool open_tiff_output_in_place() {
    if (!open_output_directly()) {
        fail_output("file not stored.");
        return false;
    }
    put_head();
    return output_state.failure == nullptr;
}

bool write_tiff_row(const std::uint16_t* row) {
    return write_row(row);
}

bool write_tiff_byte_row(const std::uint8_t* row) {
    return write_row(row);
}

bool next_tiff_page(std::int32_t width, std::int32_t height, std::int32_t bits_per_sample,
                    const char* description) {
    assert(output_state.rows_written == output_state.rows);
    const std::uint64_t start = output_state.layout.end;
    const TiffPageShape page = page_shape(width, height, bits_per_sample, description);
    PageLayout layout;
    // Past the form chosen for the whole file only when an input changed since it was planned.
    if (!lay_out_page(page, start, *output_state.form, layout) ||
        (output_state.form == &classic_tiff && layout.end >= file_size_limit)) {
        fail_output("file not stored.");
        return false;
    }
    finish_page(layout.ifd_position);
    begin_page(page, description, start);
    put_page_head();
    return output_state.failure == nullptr;
}

namespace {

void finish_page(std::uint64_t next) {
    const std::uint64_t strip_count = output_state.layout.strip_count;
    const bool big = output_state.form == &big_tiff;
    if (output_position() % 2 != 0) put_byte(0);

    if (strip_count > 1) {
        std::uint64_t strip_position = output_state.layout.data_start;
        for (std::uint64_t k = 0; k < strip_count; ++k) {
            put_field(strip_position);
            strip_position += strip_bytes(k);
        }
        for (std::uint64_t k = 0; k < strip_count; ++k)
            put_field(strip_bytes(k));
    }

    const char* description = output_state.description;
    const std::uint64_t description_length = output_state.description_length;
    const std::uint32_t bits = output_state.bits;
    assert(output_position() == output_state.layout.ifd_position);
    const std::uint64_t entry_count = description == nullptr ? 11 : 12;
    if (big) {
        put_u64_be(entry_count);
    } else {
        put_u16_be(static_cast<std::uint32_t>(entry_count));
    }
    put_dimension_entry(tag_image_width, output_state.columns);
    put_dimension_entry(tag_image_length, output_state.rows);
    put_entry(tag_bits_per_sample, field_type_short, 1, bits);
    put_entry(tag_compression, field_type_short, 1, 1);
    put_entry(tag_photometric, field_type_short, 1,
              bits == 1 ? 0 : 1);  // WhiteIsZero for bilevel, BlackIsZero else
    put_entry(tag_fill_order, field_type_short, 1, 1);
    if (description != nullptr) {
        put_u16_be(tag_image_description);
        put_u16_be(field_type_ascii);
        put_field(description_length);
        const std::uint64_t field = output_state.form->field_size;
        if (description_length <= field) {
            for (std::uint64_t k = 0; k < field; ++k) {
                put_byte(k < description_length ? static_cast<unsigned char>(description[k]) : 0u);
            }
        } else {
            put_field(output_state.page_start);
        }
    }
    // Positions and strip sizes are LONGs in a classic file, LONG8s in a BigTIFF.
    const std::uint16_t position_type = big ? field_type_long8 : field_type_long;
    const std::uint64_t strip_array = output_state.layout.array_position;
    const std::uint64_t field = output_state.form->field_size;
    put_entry(tag_strip_offsets, position_type, strip_count,
              strip_count > 1 ? strip_array : output_state.layout.data_start);
    put_entry(tag_samples_per_pixel, field_type_short, 1, 1);
    put_entry(tag_rows_per_strip, field_type_short, 1, output_state.layout.rows_per_strip);
    put_entry(tag_strip_byte_counts, position_type, strip_count,
              strip_count > 1 ? strip_array + field * strip_count : strip_bytes(0));
    put_entry(tag_planar_configuration, field_type_short, 1, 1);
    put_field(next);
}

}  // namespace

bool finish_tiff_output() {
    assert(output_state.rows_written == output_state.rows);
    finish_page(0);

    // MM, the version, for BigTIFF the size of a position and a 0, then the first IFD's position.
    const TiffForm& form = *output_state.form;
    unsigned char header[16] = {0x4d, 0x4d, 0x00, static_cast<unsigned char>(form.version)};
    std::size_t header_length = 4;
    if (&form == &big_tiff) {
        header[5] = static_cast<unsigned char>(big_tiff_offset_size);
        header_length = 8;
    }
    for (std::uint32_t k = 0; k < form.field_size; ++k) {
        header[header_length++] =
            static_cast<unsigned char>(output_state.first_ifd >> (8 * (form.field_size - 1 - k)));
    }
    // A new file is seen under the output's name only once it is whole and renamed, so while its
    // start is still in the buffer the header goes out with the rest, in the same write. Written
    // in place, the header comes last.
    const bool header_in_buffer = output_state.replacing && output_state.flushed == 0;
    if (header_in_buffer) std::memcpy(output_buffer, header, header_length);
    flush_output();
    if (output_state.failure != nullptr) return false;
    if (!header_in_buffer && !write_all(header, header_length, 0)) {
        fail_output("file not stored.");
        return false;
    }
    const int descriptor = output_state.descriptor;
    output_state.descriptor = -1;
    if (close(descriptor) != 0) {
        fail_output("file not stored.");
        return false;
    }
    if (output_state.replacing) {
        const sigset_t previous = block_exit_signals();
        const bool renamed = rename(new_file_path, target_path) == 0;
        if (renamed) new_file_exists = 0;
        restore_signals(previous);
        if (!renamed) {
            fail_output("file not stored.");
            return false;
        }
    }
    output_state.finished = true;
    return true;
}

void abandon_tiff_output() {
    // Nothing to take back from a finished output, nor twice from an abandoned one.
    if (output_state.finished) return;
    if (output_state.descriptor >= 0) close(output_state.descriptor);
    output_state.descriptor = -1;
    if (output_state.replacing) {
        const sigset_t previous = block_exit_signals();
        if (new_file_exists != 0) unlink(new_file_path);
        new_file_exists = 0;
        restore_signals(previous);
    } else if (output_state.direct_regular) {
        // Written in place: what was written is removed, but only while the path still names
        // that regular file, never a device, a link or a file another run put there since.
        struct stat status {};
        if (lstat(output_state.path, &status) == 0 && S_ISREG(status.st_mode) &&
            status.st_dev == output_state.direct_device && status.st_ino == output_state.direct_inode) {
            unlink(output_state.path);
        }
        output_state.direct_regular = false;
    }
}

Fault tiff_output_fault() {
    abandon_tiff_output();
    return Fault{output_state.failure, output_state.path, 1};
}

Fault write_tiff_image(const char* path, std::int32_t width, std::int32_t height,
                       std::int32_t bits_per_sample, const Raster& raster, const char* description) {
    if (!open_tiff_output(path, width, height, bits_per_sample, description)) return tiff_output_fault();
    // The raster is whole already: nothing is left to fail before the output is written.
    if (tiff_output_in_place() && !open_tiff_output_in_place()) return tiff_output_fault();
    for (std::int32_t r = 0; r < height; ++r) {
        if (!write_tiff_row(raster.rows[r])) return tiff_output_fault();
    }
    if (!finish_tiff_output()) return tiff_output_fault();
    return Fault{};
}

}  // namespace pixdif
