// The one table of storage forms: for each Compression value the reader decodes, its decoder, the
// strip and tile row loops made with it, and the release of what the decoder keeps. A new form is
// its own *_strip.cpp and one row here.
#include <iterator>

#include "tiff_format/tiff_format.hpp"
#include "tiff_read/read_ahead.hpp"
#include "tiff_read/strip_decoder.hpp"
#include "tiff_read/strip_rows.hpp"
#include "tiff_read/tile_rows.hpp"

namespace pixdif {

namespace {

// A row of the table: the row loops and the threads' jobs are made with the decoder, so that its
// per-byte calls are direct ones, chosen once per image.
template <const StripDecoder& decoder>
constexpr StorageForm storage_form(std::uint16_t compression, void (*release)(StripState&)) {
    return StorageForm{compression,
                       &decoder,
                       read_row_with<decoder>,
                       read_tiled_row<decoder>,
                       decode_strips_ahead<decoder>,
                       decode_tiles_ahead<decoder>,
                       release};
}

// A form whose strips are left to the row loop whatever the threads: one whose decoding costs
// about what copying its bytes does, which a thread would only add the handing over to.
template <const StripDecoder& decoder>
constexpr StorageForm row_loop_form(std::uint16_t compression) {
    return StorageForm{compression, &decoder, read_row_with<decoder>, read_tiled_row<decoder>, nullptr,
                       nullptr,     nullptr};
}

constexpr StorageForm storage_forms[] = {
    row_loop_form<raw_strip_decoder>(compression_none),
    storage_form<lzw_strip_decoder>(compression_lzw, nullptr),
    // PackBits runs decode about as fast as their bytes are copied: threads took twice the
    // processor time and saved none (see README's Benchmark).
    row_loop_form<packbits_strip_decoder>(compression_packbits),
    storage_form<deflate_strip_decoder>(compression_deflate, deflate_release),
    storage_form<deflate_strip_decoder>(compression_old_deflate, deflate_release),
    storage_form<zstd_strip_decoder>(compression_zstd, zstd_release),
};

}  // namespace

const StorageForm* find_storage_form(std::uint16_t compression) {
    for (const StorageForm& form : storage_forms) {
        if (form.compression == compression) return &form;
    }
    return nullptr;
}

void release_strip_state(StripState& strip) {
    for (const StorageForm& form : storage_forms) {
        if (form.release != nullptr) form.release(strip);
    }
}

}  // namespace pixdif
