// The image reader: header, the checks on the first IFD, the description, and the row loop
// that unpacks the decoded strip bytes into 16-bit samples.
#include "tiff_read/tiff_read.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "driver/diagnostics.hpp"
#include "tiff_read/strip_decoder.hpp"

namespace pixdif {

namespace {

constexpr std::uint16_t tag_image_width = 256;
constexpr std::uint16_t tag_image_length = 257;
constexpr std::uint16_t tag_bits_per_sample = 258;
constexpr std::uint16_t tag_compression = 259;
constexpr std::uint16_t tag_photometric = 262;
constexpr std::uint16_t tag_fill_order = 266;
constexpr std::uint16_t tag_image_description = 270;
constexpr std::uint16_t tag_strip_offsets = 273;
constexpr std::uint16_t tag_samples_per_pixel = 277;
constexpr std::uint16_t tag_rows_per_strip = 278;
constexpr std::uint16_t tag_strip_byte_counts = 279;
constexpr std::uint16_t tag_planar_configuration = 284;
constexpr std::uint16_t tag_predictor = 317;

// Everything the row loop needs, fixed before the first strip is begun.
struct ImageLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bits_per_sample = 0;
    std::uint32_t rows_per_strip = 0;
    bool little_endian = false;
    std::uint16_t fill_order = 1;
    std::uint16_t predictor_mask = 0;
    std::uint32_t strip_count = 0;
    TagArray offset_array;
    TagArray byte_count_array;
    // The part of both tables that the strips in decoding come from, strips_per_table_part at a time.
    std::uint32_t* strip_offsets = nullptr;
    std::uint32_t* strip_byte_counts = nullptr;
};

// The strip tables are read a part at a time as the strips are reached, not whole before the first
// strip: a file of a few bytes that declares two billion strips, their tables past its end, fails
// on its first strip instead of first filling 16 GiB of tables. Reading a value tells nothing about
// the file, so the checks and their order stay as they were, and a file of up to 65536 strips is
// read in one part, at its first strip.
constexpr std::uint32_t strips_per_table_part = 65536;

void read_strip_table_part(const ImageLayout& image, std::uint32_t first_strip) {
    const std::uint32_t count = std::min(strips_per_table_part, image.strip_count - first_strip);
    read_tag_array(image.offset_array, first_strip, count, image.strip_offsets);
    read_tag_array(image.byte_count_array, first_strip, count, image.strip_byte_counts);
}

// Bit by bit, for every depth but 8 and 16 under FillOrder 1 and for all under FillOrder 2.
template <const StripDecoder& decoder, bool lsb_first>
void unpack_bits(std::uint16_t* row, std::uint32_t width, std::uint32_t bits_per_sample) {
    constexpr std::uint32_t first_mask = lsb_first ? 0x01 : 0x80;
    constexpr std::uint32_t last_mask = lsb_first ? 0x80 : 0x01;
    std::uint32_t byte = 0;
    std::uint32_t mask = first_mask;
    for (std::uint32_t c = 0; c < width; ++c) {
        std::uint32_t sample = 0;
        for (std::uint32_t b = 0; b < bits_per_sample; ++b) {
            if (mask == first_mask) byte = static_cast<std::uint32_t>(decoder.next_byte());
            sample = (sample << 1) | ((byte & mask) != 0 ? 1u : 0u);
            if (mask == last_mask) {
                mask = first_mask;
            } else {
                mask = lsb_first ? mask << 1 : mask >> 1;
            }
        }
        row[c] = static_cast<std::uint16_t>(sample);
    }
}

inline std::uint16_t swap_bytes(std::uint32_t sample) {
    return static_cast<std::uint16_t>(((sample >> 8) & 0xff) | ((sample & 0xff) << 8));
}

// A row of 8-bit samples: the bytes are taken in bulk into the row's upper half, then widened
// from the front, where each sample only overwrites bytes already widened.
template <const StripDecoder& decoder>
void take_row_8(std::uint16_t* row, std::uint32_t width) {
    unsigned char* const bytes = reinterpret_cast<unsigned char*>(row) + width;
    take_bytes<decoder>(bytes, width);
    std::size_t c = 0;
    // Sixteen at a time through a copy, so the compiler sees the reads done before the writes.
    for (; c + 16 <= width; c += 16) {
        unsigned char chunk[16];
        std::memcpy(chunk, bytes + c, sizeof chunk);
        for (std::size_t k = 0; k < 16; ++k)
            row[c + k] = chunk[k];
    }
    for (; c < width; ++c)
        row[c] = bytes[c];
}

// A row of 16-bit samples, in their final byte order: the stored bytes go straight into the
// row, where a file in the machine's own byte order needs nothing more.
template <const StripDecoder& decoder>
void take_row_16(std::uint16_t* row, std::uint32_t width, bool little_endian) {
    take_bytes<decoder>(reinterpret_cast<unsigned char*>(row), std::size_t{width} * 2);
    if (little_endian != (std::endian::native == std::endian::little)) {
        for (std::size_t c = 0; c < width; ++c)
            row[c] = swap_bytes(row[c]);
    }
}

// Unpacks one row into samples in their final byte order.
template <const StripDecoder& decoder>
void unpack_row(const ImageLayout& image, std::uint16_t* row) {
    const std::uint32_t width = image.width;
    if (image.bits_per_sample == 0) {
        std::memset(row, 0, std::size_t{width} * sizeof(std::uint16_t));
    } else if (image.fill_order == 2) {
        unpack_bits<decoder, true>(row, width, image.bits_per_sample);
        if (image.little_endian && image.bits_per_sample == 16) {
            for (std::uint32_t c = 0; c < width; ++c)
                row[c] = swap_bytes(row[c]);
        }
    } else if (image.bits_per_sample == 8) {
        take_row_8<decoder>(row, width);
    } else if (image.bits_per_sample == 16) {
        take_row_16<decoder>(row, width, image.little_endian);
    } else {
        unpack_bits<decoder, false>(row, width, image.bits_per_sample);
    }
}

// Horizontal differencing undone: each sample becomes the sum of itself and all before it in the
// row, cut to the depth. The sums are formed modulo 2^16 and cut once at the end, which gives the
// same values for every mask of low bits; a long row is summed as four stretches side by side,
// each from its own start, and each later stretch then gets the total before it, so the chain of
// dependent additions is a quarter as long.
void undo_differencing(std::uint16_t* row, std::uint32_t width, std::uint32_t mask) {
    // The running sums live in locals: through memory, each step would wait for the store of
    // the one before.
    const std::size_t stretch = width < 64 ? width : width / 4;
    std::uint16_t* const second = row + stretch;
    std::uint16_t* const third = second + stretch;
    std::uint16_t* const fourth = third + stretch;
    std::uint16_t sum = row[0];
    if (stretch < width) {
        std::uint16_t sum_2 = second[0];
        std::uint16_t sum_3 = third[0];
        std::uint16_t sum_4 = fourth[0];
        for (std::size_t c = 1; c < stretch; ++c) {
            row[c] = sum = static_cast<std::uint16_t>(sum + row[c]);
            second[c] = sum_2 = static_cast<std::uint16_t>(sum_2 + second[c]);
            third[c] = sum_3 = static_cast<std::uint16_t>(sum_3 + third[c]);
            fourth[c] = sum_4 = static_cast<std::uint16_t>(sum_4 + fourth[c]);
        }
        // The last stretch also takes what the division by four left over.
        for (std::size_t c = 4 * stretch; c < width; ++c)
            row[c] = sum_4 = static_cast<std::uint16_t>(sum_4 + row[c]);
        for (std::uint16_t* part : {second, third, fourth}) {
            const std::uint16_t before = part[-1];
            const std::size_t end = part == fourth ? width - 3 * stretch : stretch;
            for (std::size_t c = 0; c < end; ++c)
                part[c] = static_cast<std::uint16_t>(part[c] + before);
        }
    } else {
        for (std::size_t c = 1; c < width; ++c)
            row[c] = sum = static_cast<std::uint16_t>(sum + row[c]);
    }
    // Masking once at the end gives the bits of masking every sum, since the mask is all ones
    // below a power of two. Sample 0 keeps its decoded value, already within the depth.
    if (mask != 0xffff) {
        for (std::size_t c = 1; c < width; ++c)
            row[c] = static_cast<std::uint16_t>(row[c] & mask);
    }
}

template <const StripDecoder& decoder>
void decode_rows(const ImageLayout& image, Raster raster) {
    const std::uint32_t rows_per_strip = image.rows_per_strip;
    const auto width = static_cast<std::int32_t>(image.width);
    for (std::uint32_t r = 0; r < image.height; ++r) {
        // Each row is allocated when the loop reaches it, not all before the first strip: a file
        // that declares a huge image over a few bytes of data fails on its strips after taking
        // the memory of the rows it reached, instead of first exhausting memory (two billion
        // rows of one sample are 64 GiB of heap blocks). A valid image ends with the same raster.
        raster.rows[r] = allocate_row(width);
        if (raster.rows[r] == nullptr) input_error("cell memory allocation error.");
        std::uint16_t* row = raster.rows[r];
        if (r % rows_per_strip == 0) {
            const std::uint32_t strip_index = r / rows_per_strip;
            const std::uint32_t slot = strip_index % strips_per_table_part;
            if (slot == 0) read_strip_table_part(image, strip_index);
            decoder.begin_strip(image.strip_offsets[slot], image.strip_byte_counts[slot]);
        }
        // The byte exchange of little-endian 16-bit samples already happened in unpack_row;
        // nothing can fail between it and the end-of-strip check, so the order is not seen.
        unpack_row<decoder>(image, row);
        if (r + 1 == image.height || (r + 1) % rows_per_strip == 0) decoder.end_strip();
        if (image.predictor_mask != 0) undo_differencing(row, image.width, image.predictor_mask);
    }
}

// count + 1 bytes for a 32-bit count never wrap in a wider size_t.
static_assert(sizeof(std::size_t) > sizeof(std::uint32_t), "a description size needs a 64-bit size_t");

char* read_description(std::uint32_t directory) {
    if (find_tag(directory, tag_image_description) != field_type_ascii) return nullptr;
    const std::uint32_t count = input_state.read_u32();
    // Up to four characters stand in the entry itself, where the stream already is.
    if (count > 4) seek_input(input_state.read_u32());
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
        if (larger == nullptr) input_error("image description memory allocation error.");
        text = larger;
        got += read_block(reinterpret_cast<unsigned char*>(text) + got, size - got);
    }
    text[got] = '\0';
    return text;
}

std::uint32_t* allocate_strip_table(std::uint32_t strip_count, const char* message) {
    std::size_t bytes = 0;
    void* table = nullptr;
    if (byte_size(strip_count, sizeof(std::uint32_t), bytes)) table = std::malloc(bytes == 0 ? 1 : bytes);
    if (table == nullptr) input_error(message);
    return static_cast<std::uint32_t*>(table);
}

void read_raster(std::uint32_t directory, ImageLayout& image, const StripDecoder* decoder, Raster& raster) {
    // Asked first: an image the process cannot be given is refused at once, before any row, and
    // not after filling memory up to the limit (or, with no limit, up to the kernel's killer).
    const auto width = static_cast<std::int32_t>(image.width);
    const auto height = static_cast<std::int32_t>(image.height);
    if (!memory_can_hold(raster_bytes(width, height))) input_error("cell memory allocation error.");
    // The table now, its rows as the row loop reaches them.
    raster.rows = allocate_row_table(height);
    if (raster.rows == nullptr) input_error("cell memory allocation error.");

    image.rows_per_strip = get_tag_value(directory, tag_rows_per_strip, image.height);
    // No strip can hold zero rows: such a file is read as one strip, as with no tag at all.
    if (image.rows_per_strip == 0) image.rows_per_strip = image.height;
    // Divide rather than round up by adding, which would wrap for RowsPerStrip 4294967295.
    const std::uint32_t strip_count =
        image.rows_per_strip >= image.height
            ? 1
            : image.height / image.rows_per_strip + (image.height % image.rows_per_strip != 0 ? 1u : 0u);

    image.strip_count = strip_count;
    const std::uint32_t table_size = std::min(strip_count, strips_per_table_part);
    std::uint32_t* offsets = allocate_strip_table(table_size, "strip offset memory allocation error.");
    const int offsets_status = find_tag_array(directory, tag_strip_offsets, strip_count, image.offset_array);
    if (offsets_status == tag_array_missing) input_error("strip offset not found.");
    if (offsets_status == tag_array_bad_count) input_error("bad number of strip offset.");

    std::uint32_t* byte_counts =
        allocate_strip_table(table_size, "strip bytes count memory allocation error.");
    const int counts_status =
        find_tag_array(directory, tag_strip_byte_counts, strip_count, image.byte_count_array);
    if (counts_status == tag_array_missing) input_error("strip bytes count not found.");
    if (counts_status == tag_array_bad_count) input_error("bad number of strip bytes count.");

    image.strip_offsets = offsets;
    image.strip_byte_counts = byte_counts;
    // The decoder is chosen once per image, so the per-byte calls below are direct ones.
    if (decoder == &lzw_strip_decoder) {
        decode_rows<lzw_strip_decoder>(image, raster);
    } else if (decoder == &packbits_strip_decoder) {
        decode_rows<packbits_strip_decoder>(image, raster);
    } else {
        decode_rows<raw_strip_decoder>(image, raster);
    }
    std::free(byte_counts);
    std::free(offsets);
}

}  // namespace

void read_tiff_image(const char* path, std::int32_t* width, std::int32_t* height,
                     std::int32_t* bits_per_sample, Raster* raster, char** description) {
    input_state.path = path;
    if (!open_input(path)) input_error("file not found.");

    ImageLayout image;
    const int mark = read_byte();
    if (mark == 'I') {
        input_state.read_u16 = read_u16_le;
        input_state.read_u32 = read_u32_le;
        image.little_endian = true;
    } else if (mark == 'M') {
        input_state.read_u16 = read_u16_be;
        input_state.read_u32 = read_u32_be;
    } else {
        input_error("bad magic number.");
    }
    if (read_byte() != mark) input_error("bad magic number.");
    if (input_state.read_u16() != 42) input_error("bad magic number.");
    const std::uint32_t directory = input_state.read_u32();

    image.width = get_tag_value(directory, tag_image_width, 0);
    if (image.width == 0) input_error("primary image attribute not found.");
    image.height = get_tag_value(directory, tag_image_length, 0);
    if (image.height == 0) input_error("primary image attribute not found.");
    const std::uint16_t photometric = get_tag_short(directory, tag_photometric, 65535);
    if (photometric == 65535) input_error("primary image attribute not found.");
    if (image.width >= 0x80000000u || image.height >= 0x80000000u) input_error("too large image size.");
    if (photometric != 0 && photometric != 1 && photometric != 3 && photometric != 4) {
        input_error("bad photometric interpretation.");
    }
    if (get_tag_short(directory, tag_samples_per_pixel, 1) > 1) input_error("too many samples per pixel.");
    image.bits_per_sample = get_tag_short(directory, tag_bits_per_sample, 1);
    if (image.bits_per_sample > 16) input_error("too many bits per sample.");
    if (get_tag_short(directory, tag_planar_configuration, 1) != 1) input_error("bad planar configuration.");
    image.fill_order = get_tag_short(directory, tag_fill_order, 1);
    if (image.fill_order != 1 && image.fill_order != 2) input_error("bad fill order.");

    const StripDecoder* decoder = nullptr;
    switch (get_tag_short(directory, tag_compression, 1)) {
        case 1:
            decoder = &raw_strip_decoder;
            break;
        case 5:
            decoder = &lzw_strip_decoder;
            break;
        case 32773:
            decoder = &packbits_strip_decoder;
            break;
        default:
            input_error("unknown image compression method.");
    }
    switch (get_tag_short(directory, tag_predictor, 1)) {
        case 1:
            image.predictor_mask = 0;
            break;
        // All ones at the depth, so 0 for a 0-bit image, where the predictor changes nothing.
        case 2:
            image.predictor_mask = static_cast<std::uint16_t>((1u << image.bits_per_sample) - 1);
            break;
        default:
            input_error("unknown differencing predictor.");
    }

    if (width != nullptr) *width = static_cast<std::int32_t>(image.width);
    if (height != nullptr) *height = static_cast<std::int32_t>(image.height);
    if (bits_per_sample != nullptr) *bits_per_sample = static_cast<std::int32_t>(image.bits_per_sample);

    if (description != nullptr) *description = read_description(directory);
    if (raster != nullptr) read_raster(directory, image, decoder, *raster);
    close_input();
}

}  // namespace pixdif
