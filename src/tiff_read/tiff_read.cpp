// The image reader: header, the checks on each IFD, the description, the chain of IFDs from
// page to page, and the row loop that unpacks the decoded strip bytes into 16-bit samples.
#include "tiff_read/tiff_read.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "diagnostics/diagnostics.hpp"
#include "tiff_format/tiff_format.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/kept_tags.hpp"
#include "tiff_read/read_ahead.hpp"
#include "tiff_read/row_unpack.hpp"
#include "tiff_read/strip_decoder.hpp"
#include "tiff_read/strip_rows.hpp"
#include "tiff_read/tile_rows.hpp"

namespace pixdif {

namespace {

// count + 1 bytes for a 32-bit count never wrap in a wider size_t.
static_assert(sizeof(std::size_t) > sizeof(std::uint32_t), "a description size needs a 64-bit size_t");

char* read_description(std::uint64_t directory) {
    if (find_tag(directory, tag_image_description) != field_type_ascii) return nullptr;
    // A BigTIFF count can be any 64-bit number; what the buffer can grow to is far less.
    const std::uint64_t count = std::min<std::uint64_t>(read_field(), SIZE_MAX / 4);
    // Characters that fit in the value field stand in the entry itself, where the stream already is.
    if (count > input_state->form->field_size) seek_input(read_field());
    // The buffer holds what the file has from here on, never more than the count: a few bytes
    // that declare 4 GiB of text get a few bytes. The text ends where the file does, as it would
    // if the missing bytes were read as zero. A file of unknown size grows the buffer in steps.
    constexpr std::uint64_t first_step = std::uint64_t{1} << 16;
    const std::uint64_t held = input_bytes_after(input_position());
    const bool size_unknown = held == input_size_unknown;
    std::size_t size = std::min<std::uint64_t>(count, size_unknown ? first_step : held);
    auto* text = static_cast<char*>(std::malloc(size + 1));
    if (text == nullptr) input_error("image description memory allocation error.");
    std::size_t got = read_block(reinterpret_cast<unsigned char*>(text), size);
    while (size_unknown && got == size && size < count) {
        size = std::min<std::size_t>(count, 2 * size);
        auto* larger = static_cast<char*>(std::realloc(text, size + 1));
        if (larger == nullptr) {
            std::free(text);
            input_error("image description memory allocation error.");
        }
        text = larger;
        got += read_block(reinterpret_cast<unsigned char*>(text) + got, size - got);
    }
    text[got] = '\0';
    return text;
}

std::uint64_t* allocate_strip_table(std::uint32_t strip_count, const char* message) {
    std::size_t bytes = 0;
    void* table = nullptr;
    if (byte_size(strip_count, sizeof(std::uint64_t), bytes)) table = std::malloc(bytes == 0 ? 1 : bytes);
    if (table == nullptr) input_error(message);
    return static_cast<std::uint64_t*>(table);
}

// The length of the text read_description would give, with its NUL, or 0 for none: the text
// is read, not kept.
std::uint64_t description_length(std::uint64_t directory) {
    if (find_tag(directory, tag_image_description) != field_type_ascii) return 0;
    const std::uint64_t count = read_field();
    if (count > input_state->form->field_size) seek_input(read_field());
    std::uint64_t length = 0;
    while (length < count && read_byte() > 0)
        ++length;
    return length + 1;
}

// The position of the IFD after the one at directory, 0 where the chain ends. An IFD that runs
// past the end of the file ends it with a fault, and so does a position past the end: the chain
// is read like strip data, so a cut stack is refused, never read as a shorter one.
std::uint64_t follow_link(std::uint64_t directory, const char*& fault) {
    const TiffForm& form = *input_state->form;
    seek_input(directory);
    const std::uint64_t entry_count =
        form.entry_count_size == 2 ? input_state->read_u16() : input_state->read_u64();
    const std::uint64_t fixed = tiff_ifd_size(form, 0);
    bool whole =
        directory <= UINT64_MAX - fixed && entry_count <= (UINT64_MAX - directory - fixed) / form.entry_size;
    std::uint64_t end = 0;
    if (whole) {
        end = directory + fixed + entry_count * form.entry_size;
        seek_input(end - 1);
        whole = read_byte() >= 0;
    }
    if (!whole) {
        fault = "directory chain cut short.";
        return 0;
    }
    seek_input(end - form.field_size);
    const std::uint64_t next = read_field();
    if (next == 0) return 0;
    seek_input(next);
    if (read_byte() < 0) {
        fault = "directory offset past end of file.";
        return 0;
    }
    return next;
}

// A page after the first is a frame unless it says it is a reduced-resolution image or a
// transparency mask: a thumbnail or a pyramid level is passed over.
bool is_frame(std::uint64_t directory) {
    if ((get_tag_value(directory, tag_new_subfile_type, 0) & 5u) != 0) return false;
    return get_tag_value(directory, tag_subfile_type, 1) != 2;
}

// Today's checks of one IFD, the first or a later page's; a fault names the page through
// input_state->page.
void open_tiff_directory(std::uint64_t directory, std::int32_t* width, std::int32_t* height,
                         std::int32_t* bits_per_sample, char** description) {
    ImageLayout& image = input_state->image;
    image.directory = directory;

    // Read in 64 bits, for BigTIFF's LONG8, and held to the same limits as a LONG.
    const std::uint64_t columns = get_tag_value(directory, tag_image_width, 0);
    if (columns == 0) input_error("primary image attribute not found.");
    const std::uint64_t rows = get_tag_value(directory, tag_image_length, 0);
    if (rows == 0) input_error("primary image attribute not found.");
    const std::uint16_t photometric = get_tag_short(directory, tag_photometric, 65535);
    if (photometric == 65535) input_error("primary image attribute not found.");
    if (columns >= 0x80000000u || rows >= 0x80000000u) input_error("too large image size.");
    image.width = static_cast<std::uint32_t>(columns);
    image.height = static_cast<std::uint32_t>(rows);
    if (photometric != 0 && photometric != 1 && photometric != 3 && photometric != 4) {
        input_error("bad photometric interpretation.");
    }
    if (get_tag_short(directory, tag_samples_per_pixel, 1) > 1) input_error("too many samples per pixel.");
    image.bits_per_sample = get_tag_short(directory, tag_bits_per_sample, 1);
    if (image.bits_per_sample > 16) input_error("too many bits per sample.");
    if (get_tag_short(directory, tag_planar_configuration, 1) != 1) input_error("bad planar configuration.");
    image.fill_order = get_tag_short(directory, tag_fill_order, 1);
    if (image.fill_order != 1 && image.fill_order != 2) input_error("bad fill order.");

    image.form = find_storage_form(get_tag_short(directory, tag_compression, compression_none));
    if (image.form == nullptr) input_error("unknown image compression method.");
    switch (get_tag_short(directory, tag_predictor, predictor_none)) {
        case predictor_none:
            image.predictor_mask = 0;
            break;
        // All ones at the depth, so 0 for a 0-bit image, where the predictor changes nothing.
        case predictor_horizontal:
            image.predictor_mask = static_cast<std::uint16_t>((1u << image.bits_per_sample) - 1);
            break;
        default:
            input_error("unknown differencing predictor.");
    }

    if (width != nullptr) *width = static_cast<std::int32_t>(image.width);
    if (height != nullptr) *height = static_cast<std::int32_t>(image.height);
    if (bits_per_sample != nullptr) *bits_per_sample = static_cast<std::int32_t>(image.bits_per_sample);

    if (description != nullptr) *description = read_description(directory);
    read_kept_tags(directory);
}

// Releases the strip tables of a page; its row stays for the next page's rows.
void end_tiff_rows() {
    end_read_ahead(*input_state);
    ImageLayout& image = input_state->image;
    end_tile_rows(image);
    std::free(image.strip_byte_counts);
    std::free(image.strip_offsets);
    image.strip_byte_counts = nullptr;
    image.strip_offsets = nullptr;
}

}  // namespace

void open_tiff_image(const char* path, std::int32_t* width, std::int32_t* height,
                     std::int32_t* bits_per_sample, char** description) {
    input_state->path = path;
    input_state->page = 1;
    input_state->end_page = 0;
    input_state->chain_fault = nullptr;
    if (!open_input(path)) input_error("file not found.");

    ImageLayout& image = input_state->image;
    image = ImageLayout{};
    const int mark = read_byte();
    if (mark == 'I') {
        input_state->read_u16 = read_u16_le;
        input_state->read_u32 = read_u32_le;
        input_state->read_u64 = read_u64_le;
        image.little_endian = true;
    } else if (mark == 'M') {
        input_state->read_u16 = read_u16_be;
        input_state->read_u32 = read_u32_be;
        input_state->read_u64 = read_u64_be;
    } else {
        input_error("bad magic number.");
    }
    if (read_byte() != mark) input_error("bad magic number.");
    const std::uint16_t version = input_state->read_u16();
    input_state->form = &classic_tiff;
    if (version == big_tiff.version) {
        if (input_state->read_u16() != big_tiff_offset_size || input_state->read_u16() != 0) {
            input_error("bad magic number.");
        }
        input_state->form = &big_tiff;
    } else if (version != classic_tiff.version) {
        input_error("bad magic number.");
    }
    const std::uint64_t directory = read_field();
    input_state->first_directory = directory;
    open_tiff_directory(directory, width, height, bits_per_sample, description);
}

std::uint64_t walk_tiff_pages() {
    // Brent's cycle search: the chain is walked once by the hare, with the tortoise waiting at
    // powers of two, so a loop costs two positions of memory whatever the length of the chain,
    // and time in proportion to it.
    const char* fault = nullptr;
    const std::uint64_t first = input_state->first_directory;
    std::uint64_t tortoise = first;
    std::uint64_t hare = follow_link(first, fault);
    std::uint64_t hare_page = 2;
    std::uint64_t power = 1;
    std::uint64_t loop_length = 1;
    bool loop = false;
    while (hare != 0) {
        if (hare == tortoise) {
            loop = true;
            break;
        }
        if (power == loop_length) {
            tortoise = hare;
            power *= 2;
            loop_length = 0;
        }
        hare = follow_link(hare, fault);
        ++loop_length;
        ++hare_page;
    }
    if (loop) {
        // The first page that repeats one before it: the lead-in to the loop, then once round.
        std::uint64_t lead_in = 0;
        tortoise = first;
        hare = first;
        for (std::uint64_t k = 0; k < loop_length; ++k)
            hare = follow_link(hare, fault);
        while (tortoise != hare) {
            tortoise = follow_link(tortoise, fault);
            hare = follow_link(hare, fault);
            ++lead_in;
        }
        input_state->end_page = lead_in + loop_length + 1;
        input_state->chain_fault = "directory loop.";
    } else {
        input_state->end_page = hare_page;
        input_state->chain_fault = fault;
    }
    // The frames before the end.
    std::uint64_t frames = 1;
    TiffPageCursor cursor = first_tiff_page();
    while (next_tiff_frame(cursor))
        ++frames;
    return frames;
}

TiffPageCursor first_tiff_page() {
    return TiffPageCursor{input_state->first_directory, 1};
}

bool next_tiff_frame(TiffPageCursor& cursor) {
    while (cursor.page + 1 < input_state->end_page) {
        const char* fault = nullptr;
        cursor.directory = follow_link(cursor.directory, fault);
        ++cursor.page;
        if (is_frame(cursor.directory)) return true;
    }
    return false;
}

TiffFrameFacts tiff_frame_facts(const TiffPageCursor& cursor) {
    TiffFrameFacts facts;
    facts.width = get_tag_value(cursor.directory, tag_image_width, 0);
    facts.height = get_tag_value(cursor.directory, tag_image_length, 0);
    facts.bits_per_sample = get_tag_short(cursor.directory, tag_bits_per_sample, 1);
    facts.description_length = description_length(cursor.directory);
    facts.kept_tags = kept_tag_sizes(cursor.directory);
    return facts;
}

bool open_next_tiff_page(std::int32_t* width, std::int32_t* height, std::int32_t* bits_per_sample,
                         char** description) {
    end_tiff_rows();
    TiffPageCursor cursor{input_state->image.directory, input_state->page};
    if (!next_tiff_frame(cursor)) {
        // The page read last stays the current one, to be read again.
        if (input_state->chain_fault == nullptr) return false;
        input_state->page = input_state->end_page;
        input_error(input_state->chain_fault);
    }
    input_state->page = cursor.page;
    open_tiff_directory(cursor.directory, width, height, bits_per_sample, description);
    return true;
}

void restart_tiff_rows() {
    end_tiff_rows();
    begin_tiff_rows();
}

void begin_tiff_rows() {
    ImageLayout& image = input_state->image;
    const std::uint64_t directory = image.directory;
    // Asked first: a row the process cannot be given is refused at once with its message.
    const std::uint64_t row_bytes = std::uint64_t{image.width} * (image.bits_per_sample <= 8 ? 1 : 2);
    // A page whose row fits in the row of the page before takes no more memory.
    if (image.row == nullptr || row_bytes > image.row_capacity) {
        if (!memory_can_hold(row_bytes)) input_error("cell memory allocation error.");
        std::free(image.row);
        image.row = std::malloc(static_cast<std::size_t>(row_bytes == 0 ? 1 : row_bytes));
        if (image.row == nullptr) input_error("cell memory allocation error.");
        image.row_capacity = row_bytes;
    }
    image.next_row = 0;
    if (begin_tile_rows(image)) {
        begin_read_ahead(*input_state);
        return;
    }

    // More rows than a LONG holds are as many as the image has: one strip.
    image.rows_per_strip = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(get_tag_value(directory, tag_rows_per_strip, image.height), UINT32_MAX));
    // No strip can hold zero rows: such a file is read as one strip, as with no tag at all.
    if (image.rows_per_strip == 0) image.rows_per_strip = image.height;
    // Divide rather than round up by adding, which would wrap for RowsPerStrip 4294967295.
    const std::uint32_t strip_count =
        image.rows_per_strip >= image.height
            ? 1
            : image.height / image.rows_per_strip + (image.height % image.rows_per_strip != 0 ? 1u : 0u);

    image.strip_count = strip_count;
    image.table_first = UINT32_MAX;
    const std::uint32_t table_size = std::min(strip_count, strips_per_table_part);
    image.strip_offsets = allocate_strip_table(table_size, "strip offset memory allocation error.");
    const int offsets_status = find_tag_array(directory, tag_strip_offsets, strip_count, image.offset_array);
    if (offsets_status == tag_array_missing) input_error("strip offset not found.");
    if (offsets_status == tag_array_bad_count) input_error("bad number of strip offset.");

    image.strip_byte_counts = allocate_strip_table(table_size, "strip bytes count memory allocation error.");
    const int counts_status =
        find_tag_array(directory, tag_strip_byte_counts, strip_count, image.byte_count_array);
    if (counts_status == tag_array_missing) input_error("strip bytes count not found.");
    if (counts_status == tag_array_bad_count) input_error("bad number of strip bytes count.");

    // The row loop is chosen once per image, so the per-byte calls in each row are direct ones.
    image.read_row = image.form->strip_rows;
    image.next_row = 0;
    begin_read_ahead(*input_state);
}

const void* read_tiff_row() {
    return input_state->image.read_row(*input_state);
}

void close_tiff_image() {
    end_tiff_rows();
    ImageLayout& image = input_state->image;
    std::free(image.row);
    image.row = nullptr;
    image.row_capacity = 0;
    release_read_ahead(*input_state);
    release_strip_state(input_state->strip);
    release_kept_tags();
    close_input();
}

namespace {

void read_whole_image(const char* path, std::int32_t* width, std::int32_t* height,
                      std::int32_t* bits_per_sample, Raster* raster, char** description,
                      std::int32_t& rows_taken) {
    open_tiff_image(path, width, height, bits_per_sample, description);
    if (raster != nullptr) {
        const ImageLayout& image = input_state->image;
        const auto columns = static_cast<std::int32_t>(image.width);
        const auto rows = static_cast<std::int32_t>(image.height);
        // Asked first: an image the process cannot be given is refused at once, before any row.
        if (!memory_can_hold(raster_bytes(columns, rows))) input_error("cell memory allocation error.");
        // The table now, its rows as the rows are reached: a file that declares a huge image over a
        // few bytes of data fails on its strips after taking the memory of the rows it reached.
        raster->rows = allocate_row_table(rows);
        if (raster->rows == nullptr) input_error("cell memory allocation error.");
        begin_tiff_rows();
        for (std::int32_t r = 0; r < rows; ++r) {
            raster->rows[r] = allocate_row(columns);
            if (raster->rows[r] == nullptr) input_error("cell memory allocation error.");
            rows_taken = r + 1;
            const void* row = read_tiff_row();
            std::uint16_t* const samples = raster->rows[r];
            if (image.bits_per_sample <= 8) {
                const auto* bytes = static_cast<const std::uint8_t*>(row);
                for (std::int32_t c = 0; c < columns; ++c)
                    samples[c] = bytes[c];
            } else {
                std::memcpy(samples, row, std::size_t{image.width} * sizeof(std::uint16_t));
            }
        }
    }
}

}  // namespace

Fault read_tiff_image(InputState& input, const char* path, std::int32_t* width, std::int32_t* height,
                      std::int32_t* bits_per_sample, Raster* raster, char** description) {
    select_input(input);
    if (description != nullptr) *description = nullptr;
    if (raster != nullptr) raster->rows = nullptr;
    std::int32_t rows_taken = 0;
    Fault fault;
    try {
        read_whole_image(path, width, height, bits_per_sample, raster, description, rows_taken);
    } catch (const Fault& raised) {
        fault = raised;
    }
    close_tiff_image();
    if (fault) {
        // A refused read hands back nothing: what it took is released here.
        if (description != nullptr) {
            std::free(*description);
            *description = nullptr;
        }
        if (raster != nullptr && raster->rows != nullptr) {
            for (std::int32_t r = 0; r < rows_taken; ++r)
                std::free(raster->rows[r]);
            std::free(raster->rows);
            raster->rows = nullptr;
        }
    }
    return fault;
}

}  // namespace pixdif
