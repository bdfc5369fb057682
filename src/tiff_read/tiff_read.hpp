// Reading the images of a TIFF file, page after page, a row at a time; or the first into a Raster.
#pragma once

#include <cstdint>

#include "diagnostics/diagnostics.hpp"
#include "raster/raster.hpp"
#include "tiff_read/kept_tags.hpp"

namespace pixdif {

struct InputState;

// Reading an image a row at a time, from the input input_state points at. Every problem raises
// a Fault through input_error, naming the input's path and page; the function of the core that
// the caller called returns it (read_tiff_image here, the driver's runs), and the input is then
// closed with close_tiff_image, which releases whatever the refused read held.
//
// Opens path, reads the header, checks the first IFD and reads the description when asked.
// Every out-parameter may be null and is then not written.
void open_tiff_image(const char* path, std::int32_t* width, std::int32_t* height,
                     std::int32_t* bits_per_sample, char** description);
// Takes the memory of one row and finds the strips, for the rows that follow.
void begin_tiff_rows();
// Decodes the next row and gives its width samples: bytes for 8 bits or fewer, 16-bit samples
// above, valid until the next call.
const void* read_tiff_row();
// Closes the file and releases what the rows took.
void close_tiff_image();

// The pages after the first. A page is an IFD of the chain that starts at the header's; a page
// after the first that is a reduced-resolution image or a transparency mask is passed over, and
// every other is a frame. Each frame is checked as the first is; a fault of a page after the
// first names it ("page 3: ...").
//
// Walks the chain without reporting anything, before a row is read, and records where it ends:
// at a next position of 0, or at the page that runs past the end of the file or repeats an
// earlier one, which is then that page's fault. Gives the number of frames before the end.
std::uint64_t walk_tiff_pages();
// After the rows of a page, or before any: releases them, moves to the next frame and checks its
// IFD as open_tiff_image checks the first. False when the chain ended cleanly before another
// frame; a chain that ends in a fault reports it here. begin_tiff_rows follows.
bool open_next_tiff_page(std::int32_t* width, std::int32_t* height, std::int32_t* bits_per_sample,
                         char** description);
// Releases the rows of the page and begins them again, to read the same frame once more.
void restart_tiff_rows();

// The frames of a walked chain, one after another, for what their IFDs say before anything is
// checked: what a writer must know of every page before a strip is read.
struct TiffPageCursor {
    std::uint64_t directory = 0;
    std::uint64_t page = 1;
};
struct TiffFrameFacts {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint32_t bits_per_sample = 0;
    std::uint64_t description_length = 0;  // with its NUL, as read; 0 for none
    KeptTagSizes kept_tags;                // none unless the input's record keeps them
};
TiffPageCursor first_tiff_page();
// To the next frame; false at the end of the chain.
bool next_tiff_frame(TiffPageCursor& cursor);
TiffFrameFacts tiff_frame_facts(const TiffPageCursor& cursor);

// Loads the first IFD's image whole from a file, through the caller's record of the input, and
// closes it. Every out-parameter may be null and is then not written; with no raster asked for,
// no strip is looked at. A refused read gives its fault and hands back no raster and no
// description.
[[nodiscard]] Fault read_tiff_image(InputState& input, const char* path, std::int32_t* width,
                                    std::int32_t* height, std::int32_t* bits_per_sample, Raster* raster,
                                    char** description);

}  // namespace pixdif
