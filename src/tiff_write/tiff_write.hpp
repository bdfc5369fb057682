// Writing a big-endian TIFF, uncompressed or compressed: a Raster as a single page, or pages a row
// at a time.
#pragma once

#include <cstdint>

#include "diagnostics/diagnostics.hpp"
#include "raster/raster.hpp"
#include "tiff_format/tiff_format.hpp"
#include "tiff_write/output_file.hpp"

namespace pixdif {

// Writes the file and puts it in place, or gives the fault that names the output. A regular
// output (or none yet) is replaced whole or not at all, and a failed run leaves nothing of its own
// behind. description may be null.
[[nodiscard]] Fault write_tiff_image(const char* path, std::int32_t width, std::int32_t height,
                                     std::int32_t bits_per_sample, const Raster& raster,
                                     const char* description);

// One output being written: its file, its buffer, the layout of its pages. The caller makes one
// (null when the memory cannot be had), uses it for as many outputs as it writes one after
// another, and releases it, which takes back an output it did not finish.
struct OutputState;
OutputState* make_tiff_output();
void release_tiff_output(OutputState* output);

// The steps write_tiff_image takes, for a caller that has its rows one at a time: open, then
// height rows in order, then finish. A step that fails gives false and remembers its message; the
// later steps are not called then, and tiff_output_fault gives it. abandon_tiff_output removes
// what a failed or unfinished output left, without printing. open_tiff_output writes a single page
// in the classic form, and refuses a file of 4 GiB or more.
bool open_tiff_output(OutputState& output, const char* path, std::int32_t width, std::int32_t height,
                      std::int32_t bits_per_sample, const char* description);

// How a result's pages are stored: as they are, or every strip compressed (Predictor 2 at 8 and
// 16 bits, no predictor at other depths).
enum class TiffCompression : std::uint8_t { none, lzw, deflate, zstd };

// A compressed result needs an output that can seek (its header is written last), so a FIFO, a
// pipe or a device is refused, before anything is read, with a fault that names it.
[[nodiscard]] Fault check_tiff_output(const char* path, TiffCompression compression);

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
    // The entries the page adds to its IFD (set_tiff_page_tags): how many, the bytes of their
    // values, and the bytes a classic file stores outside the entries, each value padded to even.
    std::uint64_t tag_count = 0;
    std::uint64_t tag_value_size = 0;
    std::uint64_t tag_classic_size = 0;
};
// Compressed, a plan takes each page's strips at the most they can take once encoded: the form is
// chosen from that. The compression is set before the first page is planned.
struct TiffOutputPlan {
    std::uint64_t classic_size = 8;  // of the file as a classic TIFF; UINT64_MAX past every form
    std::uint64_t page_count = 0;
    std::uint64_t data_size = 0;               // every page's pixel data, stored back to back
    std::uint64_t later_description_size = 0;  // the descriptions of the pages after the first
    std::uint64_t tag_count = 0;               // every page's added entries, and their values
    std::uint64_t tag_value_size = 0;
    TiffCompression compression = TiffCompression::none;
    std::uint64_t strip_count = 0;    // of every page
    std::uint64_t largest_strip = 0;  // the raw bytes of the largest strip of any page
    // The most threads that encode the strips, the writer's own among them; 0 for as many as the
    // processors allow.
    unsigned encode_threads = 0;
    bool operator==(const TiffOutputPlan&) const = default;
};
void plan_tiff_page(TiffOutputPlan& plan, const TiffPageShape& page);
bool open_tiff_pages_output(OutputState& output, const char* path, const TiffOutputPlan& plan,
                            std::int32_t width, std::int32_t height, std::int32_t bits_per_sample,
                            const char* description);
bool next_tiff_page(OutputState& output, std::int32_t width, std::int32_t height,
                    std::int32_t bits_per_sample, const char* description);
// The entries that the page begun next (by open_tiff_pages_output or next_tiff_page) adds to its
// IFD beside the writer's own, none of them a tag of the writer's: merged in ascending tag order,
// their values in the entries where they fit and before the IFD otherwise. In a classic file an
// entry of a BigTIFF type (LONG8 and after) is left out. The writer copies them as the page
// begins: the list stays the caller's. Each page has its planned ones or none.
void set_tiff_page_tags(OutputState& output, const TagList& tags);
// True after open_tiff_output when the output is to be written in place (a device, a FIFO, a
// folder that refuses a new file), where nothing can be taken back: nothing is opened until
// open_tiff_output_in_place, which the caller calls once nothing else can fail first.
bool tiff_output_in_place(OutputState& output);
bool open_tiff_output_in_place(OutputState& output);
// One row of width samples; the byte form holds samples of 8 bits or fewer.
bool write_tiff_row(OutputState& output, const std::uint16_t* row);
bool write_tiff_byte_row(OutputState& output, const std::uint8_t* row);
bool finish_tiff_output(OutputState& output);
void abandon_tiff_output(OutputState& output);
// Abandons the output and gives the fault of its first failure, which names the output.
[[nodiscard]] Fault tiff_output_fault(OutputState& output);

}  // namespace pixdif
