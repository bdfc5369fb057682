// The image writer: a big-endian TIFF of one page or more, uncompressed or with every page's
// strips compressed. The header, the first page's description, then the pixel data of every page
// back to back in page order (each page's strips of at most 8192 bytes uncompressed or 65536
// before compression, a longer row a strip by itself), so that a reader that takes a stack's
// frames as stored one after another reads every one; then, after a zero byte where the position
// is odd, the first page's strip tables and IFD, and each later page's description, strip tables
// and IFD, each IFD of 11 to 13 entries linking to the next page's. A result below 4 GiB is a
// classic TIFF, a larger one a BigTIFF, chosen before the first byte from the sizes of all its
// pages (compressed, the most their strips can take), which also place the first IFD before the
// first byte of an uncompressed result.
//
// The file the bytes go to is replaced safely (tiff_write/output_file.hpp). The header is written
// last where the output can seek (a new file that fits the buffer gets it in its one write), and
// first where it cannot (a FIFO, a pipe, a device), which is then written front to back in one
// pass. A compressed result's strip sizes, and so its IFDs' positions, are known only once its
// pixel data is written: it needs an output that can seek.
#include "tiff_write/tiff_write.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tiff_format/tiff_format.hpp"
#include "tiff_write/output_file.hpp"
#include "tiff_write/strip_encoder.hpp"
#include "tiff_write/strip_workers.hpp"

namespace pixdif {

namespace {

constexpr std::uint64_t strip_size_limit = 8192;
// Before compression. On 8192 x 8192 16-bit camera frames, strips of 16 KiB to 1 MiB all encode to
// within 3 % of one another; at 16 KiB Zstandard takes 2.5 times the processor time (libzstd's
// parameters for small inputs), and at 256 KiB the window of strips takes the run's peak from 9
// to 15 MiB for 2 % less Deflate.
constexpr std::uint64_t compressed_strip_size = 65536;
constexpr std::uint64_t file_size_limit = std::uint64_t{1} << 32;  // classic positions are LONGs

constexpr std::size_t output_buffer_size = std::size_t{1} << 20;
constexpr std::size_t first_flush_size = std::size_t{64} << 10;

// How a page's rows are cut into strips, and the bytes its pixel data takes: compressed, the
// most its strips can take.
struct PageStrips {
    std::uint64_t rows = 0;
    std::uint64_t bytes_per_row = 0;
    std::uint64_t rows_per_strip = 0;
    std::uint64_t strip_count = 0;
    std::uint64_t data_size = 0;
    bool predicted = false;  // stored through the horizontal predictor
};

// Where the parts of a page that follow every page's pixel data lie: the description block of a
// page after the first (the first page's follows the header), the strip tables, the IFD.
struct TailLayout {
    std::uint64_t description_position = 0;  // of the block, when the text does not fit its entry
    std::uint64_t array_position = 0;
    std::uint64_t tag_values_position = 0;  // the added entries' values too long for their entries
    std::uint64_t ifd_position = 0;
    std::uint64_t end = 0;
};

// What a page's added entries (set_tiff_page_tags) take in the output's form.
struct TagLayout {
    std::uint64_t entry_count = 0;
    std::uint64_t outside_size = 0;  // of the values outside their entries, each padded to even
};

// Where a page's added entries lie in the output's store of them.
struct PageTags {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// What a page's strip tables and IFD need once every page's pixel data is written. A stack can
// have many thousands of pages, so it is small: a description longer than its entry lies in the
// output's store of descriptions.
struct PageTail {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bits_per_sample = 0;
    std::uint64_t description_length = 0;  // with its NUL; 0 for none
    std::uint64_t description_at = 0;      // in descriptions, for a block of a page after the first
    char entry_text[8] = {};               // a description that fits in its entry
};
static_assert(sizeof(PageTail) <= 40, "the manual gives a stack 40 bytes a page");

}  // namespace

struct OutputState {
    const char* path = nullptr;     // as given: the messages name it
    const char* failure = nullptr;  // the message of the first failure; null while all went well
    OutputFile file;
    unsigned char* buffer = nullptr;  // output_buffer_size bytes, kept from output to output
    unsigned char* next = nullptr;    // where the next byte goes
    unsigned char* limit = nullptr;   // the buffer is flushed when next gets here
    std::uint64_t flushed = 0;        // bytes already handed to the file

    const TiffForm* form = &classic_tiff;
    std::uint64_t first_ifd = 0;  // for the header
    // Compressed pages: the encoder (null for pages stored as they are), the window of strips on
    // their way to the file, kept from output to output, and every strip's encoded size in page
    // order, for the strip tables.
    const StripEncoder* encoder = nullptr;
    StripWorkers* workers = nullptr;
    std::uint64_t* strip_sizes = nullptr;
    std::uint64_t strip_capacity = 0;
    std::uint64_t strips_stored = 0;
    std::uint64_t strips_planned = 0;  // of the pages begun so far
    unsigned char* strip = nullptr;    // the raw bytes of the strip being filled, null between strips
    std::uint64_t strip_filled = 0;
    std::uint64_t strip_rows = 0;
    // The pixel data of every page, back to back from data_start to data_end, and where the part
    // of the next page to come after it would start.
    std::uint64_t data_start = 0;
    std::uint64_t data_end = 0;
    std::uint64_t tail_end = 0;
    const char* first_description = nullptr;  // the caller's, until the block after the header is written
    PageTail first_page;
    // The pages after the first, for their parts after the pixel data: room for as many as were
    // planned, and for their descriptions.
    PageTail* later_pages = nullptr;
    std::uint64_t later_capacity = 0;
    std::uint64_t later_count = 0;
    char* descriptions = nullptr;
    std::uint64_t descriptions_capacity = 0;
    std::uint64_t descriptions_used = 0;
    // The entries the pages add to their IFDs: the caller's list for the page begun next, and
    // each page's copied into the store, as records and a block of values, when any has some.
    TagList next_tags;
    PageTags* page_tags = nullptr;  // one per planned page
    TagBytes* tag_records = nullptr;
    unsigned char* tag_values = nullptr;
    std::uint64_t tag_records_capacity = 0;
    std::uint64_t tag_records_used = 0;
    std::uint64_t tag_values_capacity = 0;
    std::uint64_t tag_values_used = 0;
    // The added entries of the IFD being written not yet put, and where the next value outside
    // its entry goes.
    const TagBytes* ifd_tags = nullptr;
    const TagBytes* ifd_tags_end = nullptr;
    std::uint64_t ifd_tag_values_position = 0;
    // The page being written.
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
    std::uint32_t bits = 0;
    std::uint64_t page_data_start = 0;
    std::uint64_t page_data_size = 0;
    std::uint32_t rows_written = 0;
    std::uint64_t bytes_per_row = 0;
    std::uint64_t rows_per_strip = 0;
    bool predicted = false;
};

namespace {

// The output that the writer's steps work on: the caller's record, selected by every step. Each
// thread has its own: a batch writes its frames side by side.
constinit thread_local OutputState* output_state = nullptr;

void fail_output(const char* message) {
    if (output_state->failure == nullptr) output_state->failure = message;
}

// After a failure the bytes go nowhere, so the callers need no test per byte.
void flush_output() {
    const auto count = static_cast<std::size_t>(output_state->next - output_state->buffer);
    if (output_state->failure == nullptr &&
        !write_output_bytes(output_state->file, output_state->buffer, count, output_state->flushed)) {
        fail_output("file not stored.");
    }
    output_state->flushed += count;
    output_state->next = output_state->buffer;
    // A quarter of what went out so far, at least 64 KiB and at most the buffer, as the reader
    // reads: a small file reuses a few pages of the buffer, a large one soon goes out a buffer
    // at a time.
    output_state->limit =
        output_state->buffer +
        std::clamp<std::uint64_t>(output_state->flushed / 4, first_flush_size, output_buffer_size);
}

inline void put_byte(std::uint32_t byte) {
    if (output_state->next == output_state->limit) flush_output();
    *output_state->next++ = static_cast<unsigned char>(byte);
}

void put_bytes(const unsigned char* bytes, std::size_t count) {
    while (count > 0) {
        if (output_state->next == output_state->limit) flush_output();
        const std::size_t taken =
            std::min(count, static_cast<std::size_t>(output_state->limit - output_state->next));
        std::memcpy(output_state->next, bytes, taken);
        output_state->next += taken;
        bytes += taken;
        count -= taken;
    }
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
    if (output_state->form->field_size == 8) {
        put_u64_be(value);
    } else {
        put_u32_be(static_cast<std::uint32_t>(value));
    }
}

std::uint64_t output_position() {
    return output_state->flushed + static_cast<std::uint64_t>(output_state->next - output_state->buffer);
}

// Whole rows of 8 or 16-bit samples go into the buffer with no test per byte, when the row fits
// in it; the bytes are those of the byte path.
template <typename Sample>
bool put_whole_row(const Sample* row, std::uint32_t width, std::uint32_t bytes_per_sample) {
    const std::size_t count = std::size_t{width} * bytes_per_sample;
    if (count > output_buffer_size) return false;
    if (count > static_cast<std::size_t>(output_state->limit - output_state->next)) flush_output();
    // A row longer than the flush size goes in whole all the same.
    if (count > static_cast<std::size_t>(output_state->limit - output_state->next)) {
        output_state->limit = output_state->buffer + output_buffer_size;
    }
    unsigned char* const out = output_state->next;
    if (bytes_per_sample == 1) {
        for (std::size_t c = 0; c < width; ++c)
            out[c] = static_cast<unsigned char>(row[c] & 0xffu);
    } else {
        for (std::size_t c = 0; c < width; ++c) {
            out[2 * c] = static_cast<unsigned char>(row[c] >> 8);
            out[2 * c + 1] = static_cast<unsigned char>(row[c] & 0xffu);
        }
    }
    output_state->next += count;
    return true;
}

// The low bits_per_sample bits of each sample, most significant first, the row completed with
// zero bits to a whole byte, each byte given to put.
template <typename Sample, typename Put>
void pack_bits(const Sample* row, std::uint32_t width, std::uint32_t bits_per_sample, Put put) {
    std::uint32_t byte = 0;
    std::uint32_t mask = 0x80;
    for (std::uint32_t c = 0; c < width; ++c) {
        for (std::uint32_t bit = bits_per_sample; bit-- > 0;) {
            if ((std::uint32_t{row[c]} >> bit) & 1u) byte |= mask;
            if (mask == 0x01) {
                put(byte);
                byte = 0;
                mask = 0x80;
            } else {
                mask >>= 1;
            }
        }
    }
    if (mask != 0x80) put(byte);
}

// A row as it is stored: its samples packed by pack_bits. Rows of bytes hold samples of 8 bits or
// fewer.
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
        pack_bits(row, width, bits_per_sample, [](std::uint32_t byte) { put_byte(byte); });
    }
}

// A row of a compressed page into its strip at out: the bytes put_row stores, but for 8 and
// 16-bit samples through the horizontal predictor when predicted: each sample stored as its
// difference to the one on its left, modulo its depth, the first of the row as it is. The
// differences of a camera frame's neighbours are small where the samples are not, so they
// compress to a third less.
template <typename Sample>
void pack_row(const Sample* row, std::uint32_t width, std::uint32_t bits_per_sample, bool predicted,
              unsigned char* out) {
    if (bits_per_sample == 16) {
        std::uint32_t left = 0;
        for (std::size_t c = 0; c < width; ++c) {
            const std::uint32_t sample = row[c];
            const std::uint32_t stored = predicted ? sample - left : sample;
            left = sample;
            out[2 * c] = static_cast<unsigned char>((stored >> 8) & 0xffu);
            out[2 * c + 1] = static_cast<unsigned char>(stored & 0xffu);
        }
    } else if (bits_per_sample == 8) {
        std::uint32_t left = 0;
        for (std::size_t c = 0; c < width; ++c) {
            const std::uint32_t sample = row[c];
            out[c] = static_cast<unsigned char>((predicted ? sample - left : sample) & 0xffu);
            left = sample;
        }
    } else {
        pack_bits(row, width, bits_per_sample,
                  [&out](std::uint32_t byte) { *out++ = static_cast<unsigned char>(byte); });
    }
}

// a + b, false where the sum would wrap.
bool add_size(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
    if (a > UINT64_MAX - b) return false;
    sum = a + b;
    return true;
}

// The encoder of a compression; null for pages stored as they are.
const StripEncoder* strip_encoder_for(TiffCompression compression) {
    switch (compression) {
        case TiffCompression::lzw:
            return &lzw_strip_encoder;
        case TiffCompression::deflate:
            return &deflate_strip_encoder;
        case TiffCompression::zstd:
            return &zstd_strip_encoder;
        case TiffCompression::none:
            break;
    }
    return nullptr;
}

// False for a page of no shape a file can have, or whose pixel data would not fit in 64 bits.
// Compressed (encoder not null), its data size is the most its strips can take.
bool page_strips(std::uint32_t width, std::uint32_t height, std::uint32_t bits_per_sample,
                 const StripEncoder* encoder, PageStrips& strips) {
    if (width == 0 || height == 0 || bits_per_sample == 0 || bits_per_sample > 16) return false;
    const std::uint64_t rows = height;
    const std::uint64_t bytes_per_row = (std::uint64_t{width} * bits_per_sample + 7) / 8;
    if (bytes_per_row > UINT64_MAX / rows) return false;
    const std::uint64_t limit = encoder == nullptr ? strip_size_limit : compressed_strip_size;
    const std::uint64_t rows_per_strip = bytes_per_row <= limit ? limit / bytes_per_row : 1;
    const std::uint64_t strip_count = rows / rows_per_strip + (rows % rows_per_strip != 0 ? 1u : 0u);
    std::uint64_t data_size = bytes_per_row * rows;
    if (encoder != nullptr) {
        // Every strip but the last is full.
        const std::uint64_t full = encoder->bound(rows_per_strip * bytes_per_row);
        const std::uint64_t last =
            encoder->bound((rows - (strip_count - 1) * rows_per_strip) * bytes_per_row);
        const std::uint64_t others = strip_count - 1;
        if (full == UINT64_MAX || last == UINT64_MAX || (others != 0 && full > (UINT64_MAX - last) / others))
            return false;
        data_size = full * others + last;
    }
    const bool predicted = encoder != nullptr && (bits_per_sample == 8 || bits_per_sample == 16);
    strips = PageStrips{rows, bytes_per_row, rows_per_strip, strip_count, data_size, predicted};
    return true;
}

// Strip k's byte count: its rows, all of the same length. Every strip but the last is full.
std::uint64_t strip_bytes(const PageStrips& strips, std::uint64_t k) {
    const std::uint64_t first_row = k * strips.rows_per_strip;
    return std::min(strips.rows_per_strip, strips.rows - first_row) * strips.bytes_per_row;
}

// The bytes of a description's block, padded to an even size; 0 for a text that fits in its entry.
bool description_block(std::uint64_t description_length, const TiffForm& form, std::uint64_t& size) {
    size = 0;
    return description_length <= form.field_size ||
           add_size(description_length, description_length % 2, size);
}

bool tag_in_form(const TagBytes& tag, const TiffForm& form) {
    return tag.type < field_type_long8 || &form == &big_tiff;
}

// The added entries of a list in the form, every sum checked.
bool tag_layout(const TagList& tags, const TiffForm& form, TagLayout& layout) {
    layout = TagLayout{};
    for (std::size_t k = 0; k < tags.count; ++k) {
        const TagBytes& tag = tags.tags[k];
        if (!tag_in_form(tag, form)) continue;
        ++layout.entry_count;
        std::uint64_t padded = 0;
        if (tag.values_size > form.field_size &&
            (!add_size(tag.values_size, tag.values_size % 2, padded) ||
             !add_size(layout.outside_size, padded, layout.outside_size))) {
            return false;
        }
    }
    return true;
}

// A page's own IFD entries: the 11 every page has, its ImageDescription, and the Predictor of a
// page stored through the predictor; the added entries come on top.
std::uint64_t page_entry_count(const PageStrips& strips, std::uint64_t description_length) {
    return 11 + (description_length != 0 ? 1u : 0u) + (strips.predicted ? 1u : 0u);
}

// Every position in 64 bits, every sum checked: false for a tail the form cannot hold. A page
// after the first has its description block here; the first page's follows the header. The
// values of added entries that do not fit in them come after the strip tables.
bool lay_out_tail(const PageStrips& strips, std::uint64_t description_length, const TagLayout& tags,
                  bool first_page, std::uint64_t start, const TiffForm& form, TailLayout& tail) {
    std::uint64_t block = 0;
    std::uint64_t array_position = 0;
    std::uint64_t tag_values_position = 0;
    std::uint64_t ifd_position = 0;
    std::uint64_t entry_count = 0;
    std::uint64_t end = 0;
    // At most 2^32 strips: the tables stay far below 2^64 bytes.
    const std::uint64_t tables = strips.strip_count > 1 ? 2 * form.field_size * strips.strip_count : 0;
    if (!description_block(description_length, form, block) ||
        !add_size(start, first_page ? 0 : block, array_position) ||
        !add_size(array_position, tables, tag_values_position) ||
        !add_size(tag_values_position, tags.outside_size, ifd_position) ||
        !add_size(page_entry_count(strips, description_length), tags.entry_count, entry_count) ||
        entry_count > (UINT64_MAX - form.entry_count_size - form.field_size) / form.entry_size ||
        !add_size(ifd_position, tiff_ifd_size(form, entry_count), end)) {
        return false;
    }
    tail = TailLayout{first_page ? form.header_size : start, array_position, tag_values_position,
                      ifd_position, end};
    return true;
}

// The page of the size, with its description and the entries set for it.
TiffPageShape page_shape(std::int32_t width, std::int32_t height, std::int32_t bits_per_sample,
                         const char* description) {
    if (width <= 0 || height <= 0 || bits_per_sample <= 0 || bits_per_sample > 16) return TiffPageShape{};
    TiffPageShape page{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                       static_cast<std::uint32_t>(bits_per_sample),
                       description == nullptr ? 0 : std::strlen(description) + 1};
    // A plan counts every entry in the classic form, those that form leaves out too: a little
    // more than the file then takes, which only moves the choice of BigTIFF by those bytes.
    const TagList& tags = output_state->next_tags;
    page.tag_count = tags.count;
    for (std::size_t k = 0; k < tags.count; ++k) {
        const std::uint64_t size = tags.tags[k].values_size;
        std::uint64_t padded = 0;
        if (!add_size(page.tag_value_size, size, page.tag_value_size) ||
            (size > classic_tiff.field_size &&
             (!add_size(size, size % 2, padded) ||
              !add_size(page.tag_classic_size, padded, page.tag_classic_size)))) {
            return TiffPageShape{};
        }
    }
    return page;
}

// The page's record, with its description when that fits in its entry.
PageTail page_tail(const TiffPageShape& page, const char* description) {
    PageTail tail{page.width, page.height, page.bits_per_sample, page.description_length, 0, {}};
    if (page.description_length <= output_state->form->field_size && description != nullptr) {
        std::memcpy(tail.entry_text, description, static_cast<std::size_t>(page.description_length));
    }
    return tail;
}

// The page the rows that follow belong to.
void begin_rows(const TiffPageShape& page, const PageStrips& strips, std::uint64_t data_start) {
    output_state->columns = page.width;
    output_state->rows = page.height;
    output_state->bits = page.bits_per_sample;
    output_state->page_data_start = data_start;
    output_state->page_data_size = strips.data_size;
    output_state->rows_written = 0;
    output_state->bytes_per_row = strips.bytes_per_row;
    output_state->rows_per_strip = strips.rows_per_strip;
    output_state->predicted = strips.predicted;
    output_state->strips_planned += strips.strip_count;
}

// Whether a compressed page fits in the room taken for the strips of the plan: its strips' sizes
// in the table, its raw strips in the window. Beyond it only when an input changed since it was
// planned.
bool strips_fit(const PageStrips& strips) {
    if (output_state->encoder == nullptr) return true;
    return strips.strip_count <= output_state->strip_capacity - output_state->strips_planned &&
           strip_workers_fit(*output_state->workers, *output_state->encoder,
                             static_cast<std::size_t>(strips.rows_per_strip * strips.bytes_per_row));
}

// Room for the records and descriptions of the pages after the first, as many as were planned,
// and for every page's added entries, taken before anything is opened.
bool take_page_room(const TiffOutputPlan& plan) {
    const std::uint64_t later_pages = plan.page_count < 2 ? 0 : plan.page_count - 1;
    const std::uint64_t tag_pages = plan.tag_count == 0 ? 0 : plan.page_count;
    if (later_pages == 0 && tag_pages == 0) return true;
    std::size_t record_bytes = 0;
    std::size_t tag_page_bytes = 0;
    std::size_t tag_record_bytes = 0;
    if (later_pages > SIZE_MAX || plan.later_description_size > SIZE_MAX || tag_pages > SIZE_MAX ||
        plan.tag_count > SIZE_MAX || plan.tag_value_size > SIZE_MAX ||
        !byte_size(static_cast<std::size_t>(later_pages), sizeof(PageTail), record_bytes) ||
        !byte_size(static_cast<std::size_t>(tag_pages), sizeof(PageTags), tag_page_bytes) ||
        !byte_size(static_cast<std::size_t>(plan.tag_count), sizeof(TagBytes), tag_record_bytes)) {
        return false;
    }
    const auto description_bytes = static_cast<std::size_t>(plan.later_description_size);
    const auto tag_value_bytes = static_cast<std::size_t>(plan.tag_value_size);
    std::uint64_t total = 0;
    if (!add_size(record_bytes, description_bytes, total) || !add_size(total, tag_page_bytes, total) ||
        !add_size(total, tag_record_bytes, total) || !add_size(total, tag_value_bytes, total) ||
        !memory_can_hold(total)) {
        return false;
    }
    if (later_pages > 0) {
        output_state->later_pages = static_cast<PageTail*>(std::malloc(record_bytes));
        if (output_state->later_pages == nullptr) return false;
        output_state->later_capacity = later_pages;
    }
    if (description_bytes > 0) {
        output_state->descriptions = static_cast<char*>(std::malloc(description_bytes));
        if (output_state->descriptions == nullptr) return false;
        output_state->descriptions_capacity = description_bytes;
    }
    if (tag_pages > 0) {
        output_state->page_tags = static_cast<PageTags*>(std::malloc(tag_page_bytes));
        output_state->tag_records = static_cast<TagBytes*>(std::malloc(tag_record_bytes));
        output_state->tag_values =
            static_cast<unsigned char*>(std::malloc(tag_value_bytes == 0 ? 1 : tag_value_bytes));
        if (output_state->page_tags == nullptr || output_state->tag_records == nullptr ||
            output_state->tag_values == nullptr) {
            return false;
        }
        output_state->tag_records_capacity = plan.tag_count;
        output_state->tag_values_capacity = tag_value_bytes;
    }
    return true;
}

// For a compressed plan, the table of every strip's size and the window of strips: a window kept
// from an earlier output serves when its strips are as large. Taken before anything is opened.
bool take_strip_room(const TiffOutputPlan& plan) {
    if (output_state->encoder == nullptr) return true;
    std::size_t table_bytes = 0;
    if (plan.strip_count > SIZE_MAX || plan.largest_strip > SIZE_MAX ||
        !byte_size(static_cast<std::size_t>(plan.strip_count), sizeof(std::uint64_t), table_bytes) ||
        !memory_can_hold(table_bytes)) {
        return false;
    }
    output_state->strip_sizes = static_cast<std::uint64_t*>(std::malloc(table_bytes == 0 ? 1 : table_bytes));
    if (output_state->strip_sizes == nullptr) return false;
    output_state->strip_capacity = plan.strip_count;
    const auto strip_room = static_cast<std::size_t>(plan.largest_strip);
    StripWorkers*& workers = output_state->workers;
    if (workers != nullptr && !strip_workers_fit(*workers, *output_state->encoder, strip_room)) {
        release_strip_workers(workers);
        workers = nullptr;
    }
    if (workers == nullptr)
        workers =
            make_strip_workers(*output_state->encoder, strip_room, plan.strip_count, plan.encode_threads);
    return workers != nullptr;
}

void release_page_room() {
    std::free(output_state->later_pages);
    std::free(output_state->descriptions);
    std::free(output_state->page_tags);
    std::free(output_state->tag_records);
    std::free(output_state->tag_values);
    std::free(output_state->strip_sizes);
    output_state->later_pages = nullptr;
    output_state->descriptions = nullptr;
    output_state->page_tags = nullptr;
    output_state->tag_records = nullptr;
    output_state->tag_values = nullptr;
    output_state->strip_sizes = nullptr;
    output_state->later_capacity = 0;
    output_state->descriptions_capacity = 0;
    output_state->tag_records_capacity = 0;
    output_state->tag_values_capacity = 0;
    output_state->strip_capacity = 0;
    if (output_state->workers != nullptr) drop_strips(*output_state->workers);
    output_state->strip = nullptr;
}

// Copies the entries set for page k into the store; false past what was planned, which only an
// input that changed since it was planned gives.
bool store_page_tags(std::uint64_t k) {
    const TagList tags = output_state->next_tags;
    output_state->next_tags = TagList{};
    if (tags.count == 0) {
        if (output_state->page_tags != nullptr) output_state->page_tags[k] = PageTags{};
        return true;
    }
    if (output_state->page_tags == nullptr ||
        tags.count > output_state->tag_records_capacity - output_state->tag_records_used) {
        return false;
    }
    const std::uint64_t first = output_state->tag_records_used;
    for (std::size_t t = 0; t < tags.count; ++t) {
        TagBytes tag = tags.tags[t];
        assert(t == 0 || tags.tags[t - 1].tag < tag.tag);
        if (tag.values_size > output_state->tag_values_capacity - output_state->tag_values_used) return false;
        // A tag of no values may come with no block of them.
        if (tag.values_size > 0) {
            std::memcpy(output_state->tag_values + output_state->tag_values_used, tags.values + tag.values_at,
                        static_cast<std::size_t>(tag.values_size));
        }
        tag.values_at = output_state->tag_values_used;
        output_state->tag_values_used += tag.values_size;
        output_state->tag_records[output_state->tag_records_used++] = tag;
    }
    output_state->page_tags[k] = PageTags{first, tags.count};
    return true;
}

// The stored entries of page k.
TagList stored_page_tags(std::uint64_t k) {
    if (output_state->page_tags == nullptr) return TagList{};
    const PageTags& page = output_state->page_tags[k];
    return TagList{output_state->tag_records + page.first, static_cast<std::size_t>(page.count),
                   output_state->tag_values};
}

// MM, the version, for BigTIFF the size of a position and a 0, then the first IFD's position.
std::size_t tiff_header(unsigned char (&header)[16]) {
    const TiffForm& form = *output_state->form;
    std::memset(header, 0, sizeof header);
    header[0] = 0x4d;
    header[1] = 0x4d;
    header[3] = static_cast<unsigned char>(form.version);
    std::size_t header_length = 4;
    if (&form == &big_tiff) {
        header[5] = static_cast<unsigned char>(big_tiff_offset_size);
        header_length = 8;
    }
    for (std::uint32_t k = 0; k < form.field_size; ++k) {
        header[header_length++] =
            static_cast<unsigned char>(output_state->first_ifd >> (8 * (form.field_size - 1 - k)));
    }
    return header_length;
}

void put_description_block(const char* text, std::uint64_t description_length) {
    for (std::uint64_t k = 0; k < description_length; ++k)
        put_byte(static_cast<unsigned char>(text[k]));
    if (description_length % 2 != 0) put_byte(0);
}

// The header, then the first page's description block unless the text fits in its entry. An
// output that can seek has the header zero until the end, so that a file cut short never looks
// complete; one that cannot gets it first, the whole layout being known before the first byte.
void put_head() {
    unsigned char header[16];
    const std::size_t header_length = tiff_header(header);
    for (std::size_t k = 0; k < header_length; ++k)
        put_byte(output_state->file.sequential ? header[k] : 0u);
    const std::uint64_t description_length = output_state->first_page.description_length;
    if (description_length > output_state->form->field_size) {
        put_description_block(output_state->first_description, description_length);
    }
    output_state->first_description = nullptr;
}

// The oldest strip on its way, encoded, into the file, and its size into the table.
void put_oldest_strip() {
    StripWorkers& workers = *output_state->workers;
    const EncodedStrip strip = oldest_strip(workers);
    if (strip.size == 0) fail_output("TIFF work memory allocation error.");
    put_bytes(strip.bytes, strip.size);
    assert(output_state->strips_stored < output_state->strip_capacity);
    output_state->strip_sizes[output_state->strips_stored++] = strip.size;
    retire_oldest_strip(workers);
}

// A row of a compressed page into its strip, which goes to be encoded once it has its rows; the
// oldest strip on its way goes into the file first when the window has no room for another.
template <typename Sample>
void put_strip_row(const Sample* row) {
    OutputState& output = *output_state;
    if (output.strip == nullptr) {
        if (strip_window_full(*output.workers)) put_oldest_strip();
        output.strip = next_strip_room(*output.workers);
        output.strip_filled = 0;
        output.strip_rows = 0;
    }
    pack_row(row, output.columns, output.bits, output.predicted, output.strip + output.strip_filled);
    output.strip_filled += output.bytes_per_row;
    ++output.strip_rows;
    if (output.strip_rows == output.rows_per_strip || output.rows_written + 1 == output.rows) {
        hand_over_strip(*output.workers, static_cast<std::size_t>(output.strip_filled));
        output.strip = nullptr;
    }
}

template <typename Sample>
bool write_row(const Sample* row) {
    assert(output_state->rows_written < output_state->rows);
    if (output_state->encoder == nullptr) {
        put_row(row, output_state->columns, output_state->bits);
    } else {
        put_strip_row(row);
    }
    ++output_state->rows_written;
    return output_state->failure == nullptr;
}

// The added entries of the IFD being written whose tags come before tag, each with its values or
// where they lie; every entry goes through here first, so the IFD stays in ascending tag order.
void put_tags_before(std::uint32_t tag) {
    const std::uint64_t field = output_state->form->field_size;
    for (; output_state->ifd_tags != output_state->ifd_tags_end && output_state->ifd_tags->tag < tag;
         ++output_state->ifd_tags) {
        const TagBytes& added = *output_state->ifd_tags;
        if (!tag_in_form(added, *output_state->form)) continue;
        put_u16_be(added.tag);
        put_u16_be(added.type);
        put_field(added.count);
        if (added.values_size <= field) {
            const unsigned char* values = output_state->tag_values + added.values_at;
            for (std::uint64_t k = 0; k < field; ++k)
                put_byte(k < added.values_size ? values[k] : 0u);
        } else {
            put_field(output_state->ifd_tag_values_position);
            output_state->ifd_tag_values_position += added.values_size + added.values_size % 2;
        }
    }
}

void put_entry(std::uint16_t tag, std::uint16_t type, std::uint64_t count, std::uint64_t value) {
    put_tags_before(tag);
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
    for (std::uint32_t k = value_size; k < output_state->form->field_size; ++k)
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

const PageTail& page_record(std::uint64_t k) {
    return k == 0 ? output_state->first_page : output_state->later_pages[k - 1];
}

// Where page k's part after the pixel data lies, from start; checked when the page began.
TailLayout tail_of(std::uint64_t k, std::uint64_t start) {
    const PageTail& page = page_record(k);
    PageStrips strips;
    TagLayout tags;
    TailLayout tail;
    [[maybe_unused]] const bool laid_out =
        page_strips(page.width, page.height, page.bits_per_sample, output_state->encoder, strips) &&
        tag_layout(stored_page_tags(k), *output_state->form, tags) &&
        lay_out_tail(strips, page.description_length, tags, k == 0, start, *output_state->form, tail);
    assert(laid_out);
    return tail;
}

// The page's description block (after the first page), strip tables, added entries' values and
// IFD, which links to next (0 for none); its pixel data starts at data_start. Gives the size of
// that pixel data. A compressed page's strip sizes are the next ones of the table, from encoded
// on, which it moves past them.
std::uint64_t put_tail(std::uint64_t page_index, const TailLayout& tail, std::uint64_t data_start,
                       std::uint64_t next, const std::uint64_t*& encoded) {
    const PageTail& page = page_record(page_index);
    const bool first_page = page_index == 0;
    PageStrips strips;
    page_strips(page.width, page.height, page.bits_per_sample, output_state->encoder, strips);
    const std::uint64_t* const sizes = encoded;
    const auto stored_bytes = [&](std::uint64_t k) {
        return sizes == nullptr ? strip_bytes(strips, k) : sizes[k];
    };
    const bool big = output_state->form == &big_tiff;
    const std::uint64_t field = output_state->form->field_size;
    const std::uint64_t description_length = page.description_length;
    if (!first_page && description_length > field) {
        put_description_block(output_state->descriptions + page.description_at, description_length);
    }

    const std::uint64_t strip_count = strips.strip_count;
    std::uint64_t data_size = 0;
    for (std::uint64_t k = 0; k < strip_count; ++k)
        data_size += stored_bytes(k);
    if (sizes != nullptr) encoded += strip_count;
    assert(output_position() == tail.array_position);
    if (strip_count > 1) {
        std::uint64_t strip_position = data_start;
        for (std::uint64_t k = 0; k < strip_count; ++k) {
            put_field(strip_position);
            strip_position += stored_bytes(k);
        }
        for (std::uint64_t k = 0; k < strip_count; ++k)
            put_field(stored_bytes(k));
    }

    assert(output_position() == tail.tag_values_position);
    const TagList tags = stored_page_tags(page_index);
    TagLayout tag_entries;
    tag_layout(tags, *output_state->form, tag_entries);
    for (std::size_t t = 0; t < tags.count; ++t) {
        const TagBytes& added = tags.tags[t];
        if (!tag_in_form(added, *output_state->form) || added.values_size <= field) continue;
        for (std::uint64_t b = 0; b < added.values_size; ++b)
            put_byte(tags.values[added.values_at + b]);
        if (added.values_size % 2 != 0) put_byte(0);
    }
    output_state->ifd_tags = tags.tags;
    output_state->ifd_tags_end = tags.tags + tags.count;
    output_state->ifd_tag_values_position = tail.tag_values_position;

    const std::uint32_t bits = page.bits_per_sample;
    assert(output_position() == tail.ifd_position);
    const std::uint64_t entry_count = page_entry_count(strips, description_length) + tag_entries.entry_count;
    if (big) {
        put_u64_be(entry_count);
    } else {
        put_u16_be(static_cast<std::uint32_t>(entry_count));
    }
    put_dimension_entry(tag_image_width, page.width);
    put_dimension_entry(tag_image_length, page.height);
    put_entry(tag_bits_per_sample, field_type_short, 1, bits);
    put_entry(tag_compression, field_type_short, 1,
              output_state->encoder == nullptr ? compression_none : output_state->encoder->compression);
    put_entry(tag_photometric, field_type_short, 1,
              bits == 1 ? 0 : 1);  // WhiteIsZero for bilevel, BlackIsZero else
    put_entry(tag_fill_order, field_type_short, 1, 1);
    if (description_length != 0) {
        put_tags_before(tag_image_description);
        put_u16_be(tag_image_description);
        put_u16_be(field_type_ascii);
        put_field(description_length);
        if (description_length <= field) {
            for (std::uint64_t k = 0; k < field; ++k) {
                put_byte(k < description_length ? static_cast<unsigned char>(page.entry_text[k]) : 0u);
            }
        } else {
            put_field(tail.description_position);
        }
    }
    // Positions and strip sizes are LONGs in a classic file, LONG8s in a BigTIFF.
    const std::uint16_t position_type = big ? field_type_long8 : field_type_long;
    const std::uint64_t strip_array = tail.array_position;
    put_entry(tag_strip_offsets, position_type, strip_count, strip_count > 1 ? strip_array : data_start);
    put_entry(tag_samples_per_pixel, field_type_short, 1, 1);
    // A SHORT, but for compressed strips of rows of one byte: 65536 of them.
    put_dimension_entry(tag_rows_per_strip, static_cast<std::uint32_t>(strips.rows_per_strip));
    put_entry(tag_strip_byte_counts, position_type, strip_count,
              strip_count > 1 ? strip_array + field * strip_count : stored_bytes(0));
    put_entry(tag_planar_configuration, field_type_short, 1, 1);
    if (strips.predicted) {
        put_tags_before(tag_predictor);
        put_entry(tag_predictor, field_type_short, 1, predictor_horizontal);
    }
    put_tags_before(0x10000);
    assert(output_state->ifd_tag_values_position == tail.ifd_position);
    put_field(next);
    return data_size;
}

// Every page's part after the pixel data, in page order; the first IFD's position follows.
void put_tails() {
    if (output_position() % 2 != 0) put_byte(0);
    std::uint64_t data_start = output_state->data_start;
    const std::uint64_t* encoded = output_state->strip_sizes;
    TailLayout tail = tail_of(0, output_position());
    // Planned before the first byte, unless the strips were compressed.
    assert(output_state->encoder != nullptr || output_state->first_ifd == tail.ifd_position);
    output_state->first_ifd = tail.ifd_position;
    for (std::uint64_t k = 0;; ++k) {
        if (k == output_state->later_count) {
            put_tail(k, tail, data_start, 0, encoded);
            return;
        }
        const TailLayout next = tail_of(k + 1, tail.end);
        data_start += put_tail(k, tail, data_start, next.ifd_position, encoded);
        tail = next;
    }
}

}  // namespace

void plan_tiff_page(TiffOutputPlan& plan, const TiffPageShape& page) {
    // A page that cannot be written fails when it is reached; a plan past every form fails first.
    if (plan.classic_size == UINT64_MAX || page.width == 0 || page.height == 0 || page.bits_per_sample == 0 ||
        page.bits_per_sample > 16) {
        return;
    }
    const bool first_page = plan.page_count == 0;
    // The header, the description blocks and what follows the pixel data: all but the pixel data
    // and the zero byte after it when its size is odd.
    const std::uint64_t planned_parts = plan.classic_size - plan.data_size - plan.data_size % 2;
    PageStrips strips;
    TailLayout tail;
    std::uint64_t head = 0;
    std::uint64_t parts = 0;
    std::uint64_t data_size = 0;
    std::uint64_t padded_data = 0;
    std::uint64_t classic_size = 0;
    std::uint64_t later_descriptions = plan.later_description_size;
    std::uint64_t tag_count = 0;
    std::uint64_t tag_value_size = 0;
    std::uint64_t strip_count = 0;
    if (page_strips(page.width, page.height, page.bits_per_sample, strip_encoder_for(plan.compression),
                    strips) &&
        lay_out_tail(strips, page.description_length, TagLayout{page.tag_count, page.tag_classic_size},
                     first_page, 0, classic_tiff, tail) &&
        add_size(plan.tag_count, page.tag_count, tag_count) &&
        add_size(plan.tag_value_size, page.tag_value_size, tag_value_size) &&
        (!first_page || description_block(page.description_length, classic_tiff, head)) &&
        add_size(planned_parts, head, parts) && add_size(parts, tail.end, parts) &&
        add_size(plan.data_size, strips.data_size, data_size) &&
        add_size(data_size, data_size % 2, padded_data) && add_size(parts, padded_data, classic_size) &&
        (first_page || add_size(later_descriptions, page.description_length, later_descriptions)) &&
        add_size(plan.strip_count, strips.strip_count, strip_count)) {
        const std::uint64_t largest_strip =
            std::max(plan.largest_strip, strips.rows_per_strip * strips.bytes_per_row);
        plan.classic_size = classic_size;
        ++plan.page_count;
        plan.data_size = data_size;
        plan.later_description_size = later_descriptions;
        plan.tag_count = tag_count;
        plan.tag_value_size = tag_value_size;
        plan.strip_count = strip_count;
        plan.largest_strip = largest_strip;
    } else {
        plan.classic_size = UINT64_MAX;
    }
}

OutputState* make_tiff_output() {
    auto* output = new (std::nothrow) OutputState;
    if (output == nullptr) return nullptr;
    // Left uninitialised, so that a small output touches only the pages of the buffer it uses.
    output->buffer = static_cast<unsigned char*>(std::malloc(output_buffer_size));
    if (output->buffer == nullptr) {
        delete output;
        return nullptr;
    }
    return output;
}

void release_tiff_output(OutputState* output) {
    if (output == nullptr) return;
    abandon_tiff_output(*output);
    release_strip_workers(output->workers);
    std::free(output->buffer);
    delete output;
}

Fault check_tiff_output(const char* path, TiffCompression compression) {
    if (compression == TiffCompression::none || output_can_seek(path)) return Fault{};
    return Fault{"compression needs a seekable output.", path, 1};
}

bool open_tiff_output(OutputState& output, const char* path, std::int32_t width, std::int32_t height,
                      std::int32_t bits_per_sample, const char* description) {
    // One page, always classic: a page past 4 GiB is refused before anything is opened.
    return open_tiff_pages_output(output, path, TiffOutputPlan{}, width, height, bits_per_sample,
                                  description);
}

bool open_tiff_pages_output(OutputState& output, const char* path, const TiffOutputPlan& plan,
                            std::int32_t width, std::int32_t height, std::int32_t bits_per_sample,
                            const char* description) {
    output_state = &output;
    abandon_tiff_output(output);
    unsigned char* const buffer = output.buffer;
    const TagList next_tags = output.next_tags;
    StripWorkers* const workers = output.workers;
    output = OutputState{};
    output.buffer = buffer;
    output.next_tags = next_tags;
    output.workers = workers;
    output.next = buffer;
    output.limit = buffer + first_flush_size;
    output.path = path;
    // The classic form while the whole file stays below 4 GiB. An empty plan is that of this page
    // alone, in the classic form whatever its size.
    output_state->form = plan.classic_size < file_size_limit ? &classic_tiff : &big_tiff;
    const TiffForm& form = *output_state->form;
    const TiffPageShape page = page_shape(width, height, bits_per_sample, description);
    TiffOutputPlan whole = plan;
    if (whole.page_count == 0) plan_tiff_page(whole, page);
    output_state->encoder = strip_encoder_for(whole.compression);
    // The whole first page, and where every page's pixel data ends, checked before anything is
    // opened: the first IFD, which the header holds, follows all of it.
    PageStrips strips;
    TagLayout tags;
    TailLayout tail;
    std::uint64_t head = 0;
    std::uint64_t data_start = 0;
    std::uint64_t data_end = 0;
    std::uint64_t tail_start = 0;
    if (whole.classic_size == UINT64_MAX ||
        !page_strips(page.width, page.height, page.bits_per_sample, output_state->encoder, strips) ||
        strips.data_size > whole.data_size || !description_block(page.description_length, form, head) ||
        !add_size(form.header_size, head, data_start) || !add_size(data_start, whole.data_size, data_end) ||
        !add_size(data_end, data_end % 2, tail_start) || !tag_layout(output_state->next_tags, form, tags) ||
        !lay_out_tail(strips, page.description_length, tags, true, tail_start, form, tail) ||
        (&form == &classic_tiff && tail.end >= file_size_limit)) {
        fail_output("file not stored.");
        return false;
    }
    output_state->first_ifd = tail.ifd_position;
    output_state->data_start = data_start;
    output_state->data_end = data_end;
    output_state->tail_end = tail.end;
    output_state->first_description = description;
    output_state->first_page = page_tail(page, description);
    if (!take_page_room(whole) || !take_strip_room(whole)) {
        fail_output("TIFF work memory allocation error.");
        return false;
    }
    if (!store_page_tags(0) || !strips_fit(strips)) {
        fail_output("file not stored.");
        return false;
    }
    begin_rows(page, strips, data_start);

    if (!open_output_file(output_state->file, path)) {
        fail_output("file not stored.");
        return false;
    }
    if (output_state->file.in_place) return true;
    put_head();
    return output_state->failure == nullptr;
}

void set_tiff_page_tags(OutputState& output, const TagList& tags) {
    output.next_tags = tags;
}

bool tiff_output_in_place(OutputState& output) {
    output_state = &output;
    return output_state->file.in_place && !output_state->file.opened;
}

bool open_tiff_output_in_place(OutputState& output) {
    output_state = &output;
    if (!open_output_in_place(output.file)) {
        fail_output("file not stored.");
        return false;
    }
    // Only when the output became a FIFO or a device since check_tiff_output looked at it.
    if (output.file.sequential && output_state->encoder != nullptr) {
        fail_output("compression needs a seekable output.");
        return false;
    }
    put_head();
    return output_state->failure == nullptr;
}

bool write_tiff_row(OutputState& output, const std::uint16_t* row) {
    output_state = &output;
    return write_row(row);
}

bool write_tiff_byte_row(OutputState& output, const std::uint8_t* row) {
    output_state = &output;
    return write_row(row);
}

bool next_tiff_page(OutputState& output, std::int32_t width, std::int32_t height,
                    std::int32_t bits_per_sample, const char* description) {
    output_state = &output;
    assert(output_state->rows_written == output_state->rows);
    const TiffForm& form = *output_state->form;
    const TiffPageShape page = page_shape(width, height, bits_per_sample, description);
    PageStrips strips;
    TagLayout tags;
    TailLayout tail;
    std::uint64_t data_start = 0;
    std::uint64_t data_end = 0;
    const bool block = page.description_length > form.field_size;
    // Past what was planned only when an input changed since it was planned.
    if (output_state->later_count == output_state->later_capacity ||
        !page_strips(page.width, page.height, page.bits_per_sample, output_state->encoder, strips) ||
        !strips_fit(strips) ||
        !add_size(output_state->page_data_start, output_state->page_data_size, data_start) ||
        !add_size(data_start, strips.data_size, data_end) || data_end > output_state->data_end ||
        !tag_layout(output_state->next_tags, form, tags) ||
        !lay_out_tail(strips, page.description_length, tags, false, output_state->tail_end, form, tail) ||
        (&form == &classic_tiff && tail.end >= file_size_limit) ||
        (block &&
         page.description_length > output_state->descriptions_capacity - output_state->descriptions_used)) {
        fail_output("file not stored.");
        return false;
    }
    if (!store_page_tags(output_state->later_count + 1)) {
        fail_output("file not stored.");
        return false;
    }
    PageTail& record = output_state->later_pages[output_state->later_count++];
    record = page_tail(page, description);
    if (block) {
        record.description_at = output_state->descriptions_used;
        std::memcpy(output_state->descriptions + output_state->descriptions_used, description,
                    static_cast<std::size_t>(page.description_length));
        output_state->descriptions_used += page.description_length;
    }
    output_state->tail_end = tail.end;
    begin_rows(page, strips, data_start);
    return output_state->failure == nullptr;
}

bool finish_tiff_output(OutputState& output) {
    output_state = &output;
    assert(output_state->rows_written == output_state->rows);
    // Fewer pages than were planned only when an input changed since.
    if (output_state->page_data_start + output_state->page_data_size != output_state->data_end) {
        fail_output("file not stored.");
        return false;
    }
    if (output_state->encoder != nullptr) {
        while (!strip_window_empty(*output_state->workers))
            put_oldest_strip();
        if (output_state->failure != nullptr) return false;
        assert(output_state->strips_stored == output_state->strip_capacity);
    }
    // Compressed, the pixel data ends short of where the plan put its most.
    assert(output_position() == output_state->data_end || output_state->encoder != nullptr);
    put_tails();
    release_page_room();

    unsigned char header[16];
    const std::size_t header_length = tiff_header(header);
    // A new file is seen under the output's name only once it is whole and renamed, so while its
    // start is still in the buffer the header goes out with the rest, in the same write. Written
    // in place, the header comes last, unless the output cannot seek and has it already.
    const bool header_in_buffer = output_state->file.replacing && output_state->flushed == 0;
    if (header_in_buffer) std::memcpy(output_state->buffer, header, header_length);
    flush_output();
    if (output_state->failure != nullptr) return false;
    if (!header_in_buffer && !output_state->file.sequential &&
        !write_output_bytes(output_state->file, header, header_length, 0)) {
        fail_output("file not stored.");
        return false;
    }
    if (!put_output_in_place(output.file)) {
        fail_output("file not stored.");
        return false;
    }
    return true;
}

void abandon_tiff_output(OutputState& output) {
    output_state = &output;
    release_page_room();
    abandon_output_file(output.file);
}

Fault tiff_output_fault(OutputState& output) {
    abandon_tiff_output(output);
    return Fault{output.failure, output.path, 1};
}

Fault write_tiff_image(const char* path, std::int32_t width, std::int32_t height,
                       std::int32_t bits_per_sample, const Raster& raster, const char* description) {
    OutputState* const output = make_tiff_output();
    if (output == nullptr) return Fault{"TIFF work memory allocation error.", path, 1};
    bool written = open_tiff_output(*output, path, width, height, bits_per_sample, description);
    // The raster is whole already: nothing is left to fail before the output is written.
    if (written && tiff_output_in_place(*output)) written = open_tiff_output_in_place(*output);
    for (std::int32_t r = 0; written && r < height; ++r)
        written = write_tiff_row(*output, raster.rows[r]);
    if (written) written = finish_tiff_output(*output);
    const Fault fault = written ? Fault{} : tiff_output_fault(*output);
    release_tiff_output(output);
    return fault;
}

}  // namespace pixdif
