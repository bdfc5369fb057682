// The input being read: its buffered stream, the byte-order readers and the tag lookups.
#include "tiff_read/input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "diagnostics/diagnostics.hpp"
#include "raster/raster.hpp"
#include "tiff_format/tiff_format.hpp"
#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

constinit thread_local InputState* input_state = nullptr;

void select_input(InputState& input) {
    input_state = &input;
    input.strip.stream = &input.stream;
    input.stream.buffer = input.buffer.data();
    reported_input =
        ReportedInput{&input.path, &input.before_error, &input.before_error_context, &input.page};
}

namespace {

bool open_memory_source();

// The first read after a seek to a new place: an IFD, a tag's values or the start of a strip.
// A stack's pages send the reader from strips to IFD and back for every page; reading all of
// the buffer at each would copy a megabyte for an IFD of a few hundred bytes.
constexpr std::size_t first_read_size = std::size_t{1} << 14;

// Reads at the file position end_position into the free end of the buffer until at least
// wanted bytes are held from next on, the buffer is full or the file ends.
void fill_buffer(InputStream& stream, std::size_t wanted) {
    if (stream.whole_file) return;
    auto* end = const_cast<unsigned char*>(stream.end);
    unsigned char* limit = stream.buffer + input_buffer_size;
    if (stream.after_seek) {
        stream.after_seek = false;
        const std::size_t room = static_cast<std::size_t>(limit - stream.next);
        limit = const_cast<unsigned char*>(stream.next) + std::min(room, std::max(wanted, first_read_size));
    }
    while (end < limit && static_cast<std::size_t>(end - stream.next) < wanted) {
        if (stream.at_end || stream.end_position >= stream.file_size ||
            stream.end_position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            stream.at_end = true;
            break;
        }
        // A read asks for what is wanted or for a quarter of what the file gave so far, at least
        // 64 KiB and at most the buffer: a small file then reuses a few pages of the buffer, where
        // filling the whole of it would touch a page for every 4 KiB it holds, and a large one
        // is soon read a buffer at a time.
        const auto missing = wanted - static_cast<std::size_t>(end - stream.next);
        const std::size_t step =
            std::clamp<std::uint64_t>(stream.bytes_read / 4, first_read_step, input_buffer_size);
        const std::size_t ask = std::min(static_cast<std::size_t>(limit - end), std::max(missing, step));
        const ssize_t got = pread(stream.descriptor, end, ask, static_cast<off_t>(stream.end_position));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // A read error ends the data as the end of the file would.
            stream.at_end = true;
            break;
        }
        end += got;
        stream.end_position += static_cast<std::uint64_t>(got);
        stream.bytes_read += static_cast<std::uint64_t>(got);
    }
    stream.end = end;
}

}  // namespace

bool open_input(const char* path) {
    InputStream& stream = input_state->stream;
    if (stream.memory_source != nullptr) return open_memory_source();
    int descriptor = -1;
    do {
        descriptor = open(path, O_RDONLY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return false;
    struct stat status {};
    // Known for regular files, so that reading past their end costs no system call; a scan of
    // a directory that lies past the end reads 65535 entries of all ones.
    stream.file_size = (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode))
                           ? static_cast<std::uint64_t>(status.st_size)
                           : input_size_unknown;
    stream.descriptor = descriptor;
    stream.bytes_read = 0;
    stream.whole_file = false;
    stream.data = stream.buffer;
    stream.next = stream.data;
    stream.end = stream.data;
    stream.end_position = 0;
    stream.at_end = false;
    return true;
}

void close_input() {
    InputStream& stream = input_state->stream;
    if (stream.descriptor >= 0) close(stream.descriptor);
    stream.descriptor = -1;
    stream.whole_file = false;
    std::free(stream.whole_copy);
    stream.whole_copy = nullptr;
    stream.data = stream.next = stream.end = nullptr;
}

bool hold_whole_input() {
    InputStream& stream = input_state->stream;
    if (stream.whole_file) return true;
    if (stream.file_size == input_size_unknown || stream.file_size > SIZE_MAX) return false;
    const auto size = static_cast<std::size_t>(stream.file_size);
    if (!memory_can_hold(size)) return false;
    auto* copy = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
    if (copy == nullptr) return false;
    const std::uint64_t position = input_position();
    std::size_t held = 0;
    while (held < size) {
        const ssize_t got = pread(stream.descriptor, copy + held, size - held, static_cast<off_t>(held));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        held += static_cast<std::size_t>(got);
    }
    // From here on the file is what the copy holds; one that shrank meanwhile ends earlier.
    stream.file_size = held;
    stream.whole_file = true;
    stream.whole_copy = copy;
    stream.data = copy;
    stream.end = copy + held;
    stream.end_position = held;
    stream.at_end = true;
    stream.next = copy + std::min<std::uint64_t>(position, held);
    return true;
}

bool same_file_as_input(const char* path) {
    struct stat named {};
    struct stat open_file {};
    if (stat(path, &named) != 0 || fstat(input_state->stream.descriptor, &open_file) != 0) return false;
    return named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

int refill_and_read_byte(InputStream& stream) {
    if (stream.whole_file) return -1;
    stream.next = stream.data;
    stream.end = stream.data;
    fill_buffer(stream, 1);
    if (stream.next == stream.end) return -1;
    return *stream.next++;
}

std::uint64_t input_position() {
    const InputStream& stream = input_state->stream;
    return stream.end_position - static_cast<std::uint64_t>(stream.end - stream.next);
}

void seek_input(std::uint64_t position) {
    seek_input(input_state->stream, position);
}

void seek_input(InputStream& stream, std::uint64_t position) {
    const std::uint64_t buffer_start =
        stream.end_position - static_cast<std::uint64_t>(stream.end - stream.data);
    if (position >= buffer_start && position <= stream.end_position) {
        stream.next = stream.data + (position - buffer_start);
        return;
    }
    // Past the end of a file held whole: nothing more to read until a seek back.
    if (stream.whole_file) {
        stream.next = stream.end;
        return;
    }
    stream.next = stream.data;
    stream.end = stream.data;
    stream.end_position = position;
    stream.at_end = false;
    stream.after_seek = true;
}

std::uint64_t input_bytes_after(std::uint64_t position) {
    const std::uint64_t size = input_state->stream.file_size;
    if (size == input_size_unknown) return input_size_unknown;
    return position < size ? size - position : 0;
}

std::size_t read_block(unsigned char* destination, std::size_t count) {
    InputStream& stream = input_state->stream;
    std::size_t copied = 0;
    while (copied < count) {
        if (stream.next == stream.end) {
            if (stream.whole_file) break;
            stream.next = stream.data;
            stream.end = stream.data;
            fill_buffer(stream, 1);
            if (stream.next == stream.end) break;
        }
        const std::size_t take = std::min(count - copied, static_cast<std::size_t>(stream.end - stream.next));
        std::memcpy(destination + copied, stream.next, take);
        stream.next += take;
        copied += take;
    }
    return copied;
}

bool ensure_buffered(std::size_t count) {
    return ensure_buffered(input_state->stream, count);
}

bool ensure_buffered(InputStream& stream, std::size_t count) {
    const auto held = static_cast<std::size_t>(stream.end - stream.next);
    if (held >= count) return true;
    if (count > input_buffer_size || stream.at_end || stream.whole_file) return false;
    auto* const start = stream.buffer;
    std::memmove(start, stream.next, held);
    stream.next = start;
    stream.end = start + held;
    fill_buffer(stream, count);
    return static_cast<std::size_t>(stream.end - stream.next) >= count;
}

// Each byte becomes unsigned at once: a -1 from the end of the file sets all 32 bits, the same
// bits a signed composition gives, and every shift below is defined.
std::uint16_t read_u16_le() {
    const auto b0 = static_cast<std::uint32_t>(read_byte());
    const auto b1 = static_cast<std::uint32_t>(read_byte());
    return static_cast<std::uint16_t>(b0 | (b1 << 8));
}

std::uint32_t read_u32_le() {
    const std::uint32_t lo = read_u16_le();
    const std::uint32_t hi = read_u16_le();
    return lo | (hi << 16);
}

std::uint16_t read_u16_be() {
    const auto b0 = static_cast<std::uint32_t>(read_byte());
    const auto b1 = static_cast<std::uint32_t>(read_byte());
    return static_cast<std::uint16_t>((b0 << 8) | b1);
}

std::uint32_t read_u32_be() {
    const std::uint32_t hi = read_u16_be();
    const std::uint32_t lo = read_u16_be();
    return (hi << 16) | lo;
}

std::uint64_t read_u64_le() {
    const std::uint64_t lo = read_u32_le();
    const std::uint64_t hi = read_u32_le();
    return lo | (hi << 32);
}

std::uint64_t read_u64_be() {
    const std::uint64_t hi = read_u32_be();
    const std::uint64_t lo = read_u32_be();
    return (hi << 32) | lo;
}

std::uint64_t read_field() {
    return input_state->form->field_size == 8 ? input_state->read_u64() : input_state->read_u32();
}

bool input_exhausted() {
    const InputStream& stream = input_state->stream;
    return stream.next == stream.end && (stream.at_end || stream.whole_file);
}

std::uint16_t find_tag(std::uint64_t directory, std::uint16_t tag) {
    seek_input(directory);
    const TiffForm& form = *input_state->form;
    const std::uint64_t entry_count =
        form.entry_count_size == 2 ? input_state->read_u16() : input_state->read_u64();
    for (std::uint64_t entry = 0; entry < entry_count; ++entry) {
        const std::uint16_t entry_tag = input_state->read_u16();
        if (entry_tag == tag) return input_state->read_u16();
        // Past the end of the file every entry reads as all ones, a tag nothing looks for: a
        // BigTIFF count of 2^64 entries over a few bytes ends the scan here.
        if (entry_tag == 0xffff && input_exhausted()) break;
        seek_input(input_position() + form.entry_size - 2);  // over field type, count and value field
    }
    return 0;
}

bool find_tag_value(std::uint64_t directory, std::uint16_t tag, std::uint64_t& value) {
    const std::uint16_t type = find_tag(directory, tag);
    const bool long8 = type == field_type_long8 && input_state->form == &big_tiff;
    if ((type != field_type_short && type != field_type_long && !long8) || read_field() != 1) return false;
    value = type == field_type_short ? input_state->read_u16()
                                     : (long8 ? input_state->read_u64() : input_state->read_u32());
    return true;
}

std::uint64_t get_tag_value(std::uint64_t directory, std::uint16_t tag, std::uint64_t fallback) {
    std::uint64_t value = 0;
    return find_tag_value(directory, tag, value) ? value : fallback;
}

std::uint16_t get_tag_short(std::uint64_t directory, std::uint16_t tag, std::uint16_t fallback) {
    if (find_tag(directory, tag) == field_type_short && read_field() == 1) {
        return input_state->read_u16();
    }
    return fallback;
}

int find_tag_array(std::uint64_t directory, std::uint16_t tag, std::uint32_t count, TagArray& array) {
    const std::uint16_t type = find_tag(directory, tag);
    const bool long8 = type == field_type_long8 && input_state->form == &big_tiff;
    if (type != field_type_short && type != field_type_long && !long8) return tag_array_missing;
    if (read_field() != count) return tag_array_bad_count;
    array.value_size = type == field_type_short ? 2 : (long8 ? 8 : 4);
    // Values that fit in the value field stand in the entry itself; more lie at the position it
    // holds.
    const bool inline_values = count <= input_state->form->field_size / array.value_size;
    array.position = inline_values ? input_position() : read_field();
    return tag_array_done;
}

void read_tag_array(const TagArray& array, std::uint32_t first, std::uint32_t count, std::uint64_t* values) {
    // A BigTIFF array can lie at the very end of the 64-bit range: a position past it is past
    // the end of any file, never a wrapped one inside it.
    const std::uint64_t skip = std::uint64_t{first} * array.value_size;
    seek_input(array.position > UINT64_MAX - skip ? UINT64_MAX : array.position + skip);
    for (std::uint32_t k = 0; k < count; ++k) {
        if (array.value_size == 2) {
            values[k] = input_state->read_u16();
        } else if (array.value_size == 4) {
            values[k] = input_state->read_u32();
        } else {
            values[k] = input_state->read_u64();
        }
    }
}

int get_tag_array(std::uint64_t directory, std::uint16_t tag, std::uint32_t count, std::uint64_t* values) {
    TagArray array;
    const int status = find_tag_array(directory, tag, count, array);
    if (status == tag_array_done) read_tag_array(array, 0, count, values);
    return status;
}

void use_input_memory(const unsigned char* data, std::size_t size) {
    input_state->stream.memory_source = data;
    input_state->stream.memory_source_size = size;
}

namespace {

// The bytes are read as a file held whole is, so every later step takes the same paths.
bool open_memory_source() {
    InputStream& stream = input_state->stream;
    stream.descriptor = -1;
    stream.file_size = stream.memory_source_size;
    stream.whole_file = true;
    stream.data = stream.memory_source;
    stream.next = stream.data;
    stream.end = stream.data + stream.memory_source_size;
    stream.end_position = stream.memory_source_size;
    stream.at_end = true;
    stream.memory_source = nullptr;
    stream.memory_source_size = 0;
    return true;
}

}  // namespace

}  // namespace pixdif
