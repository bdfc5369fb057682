// Writing a big-endian, uncompressed TIFF: a Raster as a single page, or pages a row at a time.
#pragma once

#include <cstdint>

#include "raster/raster.hpp"
#include "tiff_format/tiff_format.hpp"

namespace pixdif {

// Writes the file and puts it in place, or prints "<path> : <message>" and ends the process with
// status 1. A regular output (or none yet) is replaced whole or not at all, and a failed run leaves
// nothing of its own behind. description may be null.
void write_tiff_image(const char* path, std::int32_t width, std::int32_t height, std::int32_t bits_per_sample,
                      const Raster& raster, const char* description);

// The steps write_tiff_image takes, for a caller that has its rows one at a time: open, then
// height rows in order, then finish. A step that fails gives false and remembers its message; the
// later steps are not called then, and fail_tiff_output reports it. abandon_tiff_output removes
// what a failed or unfinished output left, without printing. open_tiff_output writes a single page
// in the classic form, and refuses a file of 4 GiB or more.
bool open_tiff_output(const char* path, std::int32_t width, std::int32_t height, std::int32_t bits_per_sample,
                      const char* description);

// A result of several pages: each is planned before the output is opened, so that the form of the
// whole file (classic below 4 GiB, BigTIFF from there on) and where every page's pixel data ends,
// which places the first IFD, are known before its first byte; then it is opened with the first
// page's size, and after the rows of each page but the last, next_tiff_page starts the next. A
// page's description stays the caller's until the next step; the writer keeps what it needs of
// it until the end. A page that does not match its plan fails.
struct TiffPageShape {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bits_per_sample = 0;
    std::uint64_t description_length = 0;  // with its NUL; 0 for none
};
struct TiffOutputPlan {
    std::uint64_t classic_size = 8;  // of the file as a classic TIFF; UINT64_MAX past every form
    std::uint64_t page_count = 0;
    std::uint64_t data_size = 0;               // every page's pixel data, stored back to back
    std::uint64_t later_description_size = 0;  // the descriptions of the pages after the first
    bool operator==(const TiffOutputPlan&) const = default;
};
void plan_tiff_page(TiffOutputPlan& plan, const TiffPageShape& page);
bool open_tiff_pages_output(const char* path, const TiffOutputPlan& plan, std::int32_t width,
                            std::int32_t height, std::int32_t bits_per_sample, const char* description);
bool next_tiff_page(std::int32_t width, std::int32_t height, std::int32_t bits_per_sample,
                    const char* description);
// True after open_tiff_output when the output is to be written in place (a device, a FIFO, a
// folder that refuses a new file), where nothing can be taken back: nothing is opened until
// open_tiff_output_in_place, which the caller calls once nothing else can fail first.
bool tiff_output_in_place();
bool open_tiff_output_in_place();
// One row of width samples; the byte form holds samples of 8 bits or fewer.
bool write_tiff_row(const std::uint16_t* row);
bool write_tiff_byte_row(const std::uint8_t* row);
bool finish_tiff_output();
void abandon_tiff_output();
// Abandons the output, prints "<path> : <message>" of the first failure and ends with status 1.
[[noreturn]] void fail_tiff_output();

}  // namespace pixdif
