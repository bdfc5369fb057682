// The writer's byte layout: header, description block, packed rows, strips and their tables, the
// IFD; and its refusals, which leave existing files alone and never leave a partial one behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/case_names.hpp"
#include "support/libtiff_tools.hpp"
#include "support/samples.hpp"
#include "support/temp_files.hpp"
#include "support/tiff_parse.hpp"
#include "tiff_write/tiff_write.hpp"

namespace {

using namespace tiff_bytes;

// Samples for rows whose values do not matter, each still distinct from its neighbours, and
// different for each seed.
std::vector<std::uint16_t> numbered_samples(std::uint32_t width, std::uint32_t height,
                                            std::uint32_t seed = 0) {
    std::vector<std::uint16_t> samples(std::size_t{width} * height);
    for (std::size_t k = 0; k < samples.size(); ++k)
        samples[k] = static_cast<std::uint16_t>((k + 7919 * seed) * 2654435761u >> 7);
    return samples;
}

SampleRows numbered_rows(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 0) {
    return SampleRows(width, height, numbered_samples(width, height, seed));
}

Bytes write_image(std::int32_t width, std::int32_t height, std::int32_t bits, SampleRows& rows,
                  const char* description = nullptr) {
    const std::string path = temp_path("out.tif");
    write_tiff_or_exit(path.c_str(), width, height, bits, rows.raster(), description);
    return read_file(path);
}

std::uint32_t be32(const Bytes& file, std::size_t at) {
    return get_number(file, at, 4, false);
}

// The IFD the header points at, of a big-endian file that must end right after it. A SHORT
// stands in the high half of an entry's value field.
std::vector<EntryView> ifd_entries(const Bytes& file) {
    EXPECT_EQ(be32(file, 0), 0x4d4d002au);
    const std::uint32_t ifd = directory_position(file);
    EXPECT_EQ(ifd % 2, 0u);
    const std::vector<EntryView> entries = directory_entries(file);
    const std::size_t end = ifd + 2 + 12 * entries.size();
    EXPECT_EQ(be32(file, end), 0u);
    EXPECT_EQ(file.size(), end + 4);
    return entries;
}

EntryView entry(const std::vector<EntryView>& entries, std::uint32_t tag) {
    for (const EntryView& found : entries) {
        if (found.tag == tag) return found;
    }
    ADD_FAILURE() << "no entry " << tag;
    return {};
}

TEST(TiffWrite, OnePixelFile) {
    SampleRows rows(1, 1, {0x1234});
    const Bytes expected = {
        'M',  'M', 0, 42, 0, 0, 0, 10,  // header: the IFD at 10
        0x34, 0,                        // the sample's low byte, then the zero byte to an even position
        0,    11,                       // entries
        1,    0,   0, 3,  0, 0, 0, 1,  0,    1, 0, 0,  // ImageWidth 1
        1,    1,   0, 3,  0, 0, 0, 1,  0,    1, 0, 0,  // ImageLength 1
        1,    2,   0, 3,  0, 0, 0, 1,  0,    8, 0, 0,  // BitsPerSample 8
        1,    3,   0, 3,  0, 0, 0, 1,  0,    1, 0, 0,  // no compression
        1,    6,   0, 3,  0, 0, 0, 1,  0,    1, 0, 0,  // BlackIsZero
        1,    10,  0, 3,  0, 0, 0, 1,  0,    1, 0, 0,  // FillOrder 1
        1,    17,  0, 4,  0, 0, 0, 1,  0,    0, 0, 8,  // StripOffsets 8
        1,    21,  0, 3,  0, 0, 0, 1,  0,    1, 0, 0,  // SamplesPerPixel 1
        1,    22,  0, 3,  0, 0, 0, 1,  0x20, 0, 0, 0,  // RowsPerStrip 8192
        1,    23,  0, 4,  0, 0, 0, 1,  0,    0, 0, 1,  // StripByteCounts 1
        1,    28,  0, 3,  0, 0, 0, 1,  0,    1, 0, 0,  // PlanarConfiguration 1
        0,    0,   0, 0,                               // no next IFD
    };
    EXPECT_EQ(write_image(1, 1, 8, rows), expected);
}

TEST(TiffWrite, PacksTheLowBitsMostSignificantFirst) {
    struct PackCase {
        const char* name;
        std::int32_t bits;
        std::int32_t width;
        std::int32_t height;
        std::vector<std::uint16_t> samples;
        Bytes stored;
    };
    const PackCase cases[] = {
        {"OneBit", 1, 10, 1, {1, 0, 1, 1, 0, 0, 0, 0, 1, 3}, {0xb0, 0xc0}},
        {"FourBits", 4, 3, 1, {0x1f, 0x02, 0xffff}, {0xf2, 0xf0}},
        {"TwelveBits", 12, 3, 1, {0xabc, 0x123, 0xf456}, {0xab, 0xc1, 0x23, 0x45, 0x60}},
        {"EightBitsLowByte", 8, 2, 1, {0x1234, 0xff80}, {0x34, 0x80}},
        {"SixteenBitsHighFirst", 16, 2, 1, {0x1234, 0xff80}, {0x12, 0x34, 0xff, 0x80}},
        {"RowsNeverShareAByte", 3, 3, 2, {7, 0, 7, 1, 2, 3}, {0xe3, 0x80, 0x29, 0x80}},
        {"FifteenBits", 15, 1, 2, {0xffff, 0x0001}, {0xff, 0xfe, 0x00, 0x02}},
    };
    for (const PackCase& test : cases) {
        SCOPED_TRACE(test.name);
        SampleRows rows(static_cast<std::uint32_t>(test.width), static_cast<std::uint32_t>(test.height),
                        test.samples);
        const Bytes file = write_image(test.width, test.height, test.bits, rows);
        const std::vector<EntryView> entries = ifd_entries(file);
        EXPECT_EQ(entry(entries, 279).value_field, test.stored.size());
        EXPECT_EQ(Bytes(file.begin() + 8, file.begin() + 8 + static_cast<std::ptrdiff_t>(test.stored.size())),
                  test.stored);
    }
}

TEST(TiffWrite, EntriesAtEveryDepth) {
    for (std::int32_t bits = 1; bits <= 16; ++bits) {
        SCOPED_TRACE(bits);
        SampleRows rows = numbered_rows(3, 2);
        const std::vector<EntryView> entries = ifd_entries(write_image(3, 2, bits, rows));
        std::vector<std::uint32_t> tags;
        for (const EntryView& found : entries) {
            tags.push_back(found.tag);
            // Every entry but the strip tables is a SHORT of count 1, its value in the high half.
            if (found.tag == 273 || found.tag == 279) {
                EXPECT_EQ(found.type, 4u);
            } else {
                EXPECT_EQ(found.type, 3u);
                EXPECT_EQ(found.count, 1u);
                EXPECT_EQ(found.value_field & 0xffff, 0u);
            }
        }
        EXPECT_EQ(tags, (std::vector<std::uint32_t>{256, 257, 258, 259, 262, 266, 273, 277, 278, 279, 284}));
        EXPECT_EQ(entry(entries, 258).value_field >> 16, static_cast<std::uint32_t>(bits));
        EXPECT_EQ(entry(entries, 262).value_field >> 16,
                  bits == 1 ? 0u : 1u);  // WhiteIsZero only for one bit
    }
}

TEST(TiffWrite, Descriptions) {
    struct DescriptionCase {
        const char* text;
        std::uint32_t count;  // of the ImageDescription entry
        Bytes field;          // its value field
        Bytes block;          // at 8, before the pixel data
    };
    const DescriptionCase cases[] = {
        {"", 1, {0, 0, 0, 0}, {}},
        {"abc", 4, {'a', 'b', 'c', 0}, {}},
        {"abcd", 5, {0, 0, 0, 8}, {'a', 'b', 'c', 'd', 0, 0}},
        {"abcde", 6, {0, 0, 0, 8}, {'a', 'b', 'c', 'd', 'e', 0}},
        {"ab\ncdefg", 9, {0, 0, 0, 8}, {'a', 'b', '\n', 'c', 'd', 'e', 'f', 'g', 0, 0}},
    };
    for (const DescriptionCase& test : cases) {
        SCOPED_TRACE(test.text);
        SampleRows rows(3, 1, {1, 2, 3});
        const Bytes file = write_image(3, 1, 8, rows, test.text);
        const std::vector<EntryView> entries = ifd_entries(file);
        ASSERT_EQ(entries.size(), 12u);
        EXPECT_EQ(entries[6].tag, 270u);
        EXPECT_EQ(entries[6].type, 2u);
        EXPECT_EQ(entries[6].count, test.count);
        const std::size_t field = be32(file, 4) + 2 + 12 * 6 + 8;
        EXPECT_EQ(Bytes(file.begin() + static_cast<std::ptrdiff_t>(field),
                        file.begin() + static_cast<std::ptrdiff_t>(field) + 4),
                  test.field);
        const std::size_t data_start = 8 + test.block.size();
        EXPECT_EQ(Bytes(file.begin() + 8, file.begin() + static_cast<std::ptrdiff_t>(data_start)),
                  test.block);
        EXPECT_EQ(entry(entries, 273).value_field, data_start);
        EXPECT_EQ(Bytes(file.begin() + static_cast<std::ptrdiff_t>(data_start),
                        file.begin() + static_cast<std::ptrdiff_t>(data_start) + 4),
                  (Bytes{1, 2, 3, 0}));
    }
    SampleRows rows(3, 1, {1, 2, 3});
    EXPECT_EQ(ifd_entries(write_image(3, 1, 8, rows, nullptr)).size(), 11u);
}

TEST(TiffWrite, StripLayout) {
    struct StripCase {
        const char* name;
        std::int32_t bits;
        std::int32_t width;
        std::int32_t height;
        std::uint32_t rows_per_strip;
        std::vector<std::uint32_t> byte_counts;
        std::uint32_t array_position;  // several strips only
        std::uint32_t ifd_position;
    };
    const StripCase cases[] = {
        {"OneStripLessThanItsRows", 8, 100, 10, 81, {1000}, 0, 1008},
        {"RowOfExactlyAStrip", 8, 8192, 2, 1, {8192, 8192}, 16392, 16408},
        {"RowOfExactlyAStripAt16Bits", 16, 4096, 3, 1, {8192, 8192, 8192}, 24584, 24608},
        {"RowOneByteLonger", 8, 8193, 2, 1, {8193, 8193}, 16394, 16410},
        {"OneLongRowEndingOdd", 8, 8193, 1, 1, {8193}, 0, 8202},
        {"OddEndBeforeTheArrays", 8, 3, 2731, 2730, {8190, 3}, 8202, 8218},
        {"OneBitRows", 1, 100, 1000, 630, {8190, 4810}, 13008, 13024},
    };
    for (const StripCase& test : cases) {
        SCOPED_TRACE(test.name);
        SampleRows rows =
            numbered_rows(static_cast<std::uint32_t>(test.width), static_cast<std::uint32_t>(test.height));
        const Bytes file = write_image(test.width, test.height, test.bits, rows);
        const std::vector<EntryView> entries = ifd_entries(file);
        EXPECT_EQ(be32(file, 4), test.ifd_position);
        EXPECT_EQ(entry(entries, 278).value_field >> 16, test.rows_per_strip);
        const auto strip_count = static_cast<std::uint32_t>(test.byte_counts.size());
        const EntryView offsets = entry(entries, 273);
        const EntryView counts = entry(entries, 279);
        EXPECT_EQ(offsets.count, strip_count);
        EXPECT_EQ(counts.count, strip_count);
        std::uint32_t data_end = 8;
        for (std::uint32_t k = 0; k < strip_count; ++k) {
            if (strip_count == 1) {
                EXPECT_EQ(offsets.value_field, 8u);
                EXPECT_EQ(counts.value_field, test.byte_counts[k]);
            } else {
                EXPECT_EQ(offsets.value_field, test.array_position);
                EXPECT_EQ(counts.value_field, test.array_position + 4 * strip_count);
                EXPECT_EQ(be32(file, test.array_position + 4 * k), data_end) << "offset " << k;
                EXPECT_EQ(be32(file, test.array_position + 4 * (strip_count + k)), test.byte_counts[k]);
            }
            data_end += test.byte_counts[k];
        }
        // The zero byte after odd pixel data belongs to no strip.
        if (data_end % 2 != 0) {
            EXPECT_EQ(file.at(data_end), 0);
        }
    }
}

TEST(TiffWrite, DimensionsAbove65535AreLongs) {
    struct DimensionCase {
        std::int32_t width;
        std::int32_t height;
        std::uint32_t width_type;
        std::uint32_t height_type;
    };
    for (const DimensionCase& test :
         {DimensionCase{65535, 2, 3, 3}, DimensionCase{65536, 2, 4, 3}, DimensionCase{3, 65536, 3, 4},
          DimensionCase{70000, 70000 / 1000, 4, 3}, DimensionCase{2, 70000, 3, 4}}) {
        SCOPED_TRACE(std::to_string(test.width) + " x " + std::to_string(test.height));
        SampleRows rows =
            numbered_rows(static_cast<std::uint32_t>(test.width), static_cast<std::uint32_t>(test.height));
        const Bytes file = write_image(test.width, test.height, 1, rows);
        const std::vector<EntryView> entries = ifd_entries(file);
        ASSERT_EQ(entries.size(), 11u);
        for (const auto& [found, value, type] : {std::tuple{entries[0], test.width, test.width_type},
                                                 std::tuple{entries[1], test.height, test.height_type}}) {
            EXPECT_EQ(found.type, type);
            EXPECT_EQ(found.count, 1u);
            EXPECT_EQ(found.value_field, type == 4 ? static_cast<std::uint32_t>(value)
                                                   : static_cast<std::uint32_t>(value) << 16);
        }
        EXPECT_EQ(entries[2].tag, 258u);
    }
}

// Refused before the output is opened: an existing file stays as it was, none is created.
TEST(TiffWrite, RefusesBeforeOpening) {
    struct Refused {
        std::int32_t width;
        std::int32_t height;
        std::int32_t bits;
    };
    const Refused cases[] = {
        {0, 1, 8},
        {1, 0, 8},
        {1, 1, 0},
        {-1, 1, 8},
        {1, -5, 8},
        {1, 1, -1},
        {1, 1, 17},
        {2147483575, 1, 16},  // a file of exactly 2^32 bytes: 8 + 2 x 2147483575 + 138
        {2147483647, 2147483647, 16},
        {65536, 65536, 8},
    };
    SampleRows rows = numbered_rows(1, 1);
    for (const Refused& test : cases) {
        SCOPED_TRACE(std::to_string(test.width) + " x " + std::to_string(test.height) + " x " +
                     std::to_string(test.bits));
        const std::string existing = temp_file("existing.tif", {'k', 'e', 'e', 'p'});
        const std::string absent = temp_path("absent.tif");
        unlink(absent.c_str());
        for (const std::string& path : {existing, absent}) {
            EXPECT_EXIT(
                write_tiff_or_exit(path.c_str(), test.width, test.height, test.bits, rows.raster(), nullptr),
                ::testing::ExitedWithCode(1), ::testing::Eq(path + " : file not stored.\n"));
        }
        EXPECT_EQ(read_file(existing), (Bytes{'k', 'e', 'e', 'p'}));
        EXPECT_NE(access(absent.c_str(), F_OK), 0);
    }
    const std::string directory = fresh_folder("folder");
    EXPECT_EXIT(write_tiff_or_exit(directory.c_str(), 1, 1, 8, rows.raster(), nullptr),
                ::testing::ExitedWithCode(1), ::testing::Eq(directory + " : file not stored.\n"));
}

TEST(TiffWrite, ReplacesAnExistingFile) {
    const std::string path = temp_file("out.tif", Bytes(100000, 0xee));
    SampleRows rows(1, 1, {0x1234});
    write_tiff_or_exit(path.c_str(), 1, 1, 8, rows.raster(), nullptr);
    const Bytes file = read_file(path);
    EXPECT_EQ(file.size(), 148u);
    EXPECT_EQ(file.at(8), 0x34);
}

TEST(TiffWrite, WriteFailureThroughALinkKeepsTheLink) {
    const std::string link = temp_path("full.tif");
    unlink(link.c_str());
    ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
    SampleRows rows = numbered_rows(3, 2);
    EXPECT_EXIT(write_tiff_or_exit(link.c_str(), 3, 2, 8, rows.raster(), "text"),
                ::testing::ExitedWithCode(1), ::testing::Eq(link + " : file not stored.\n"));
    EXPECT_TRUE(link_to_full_device_kept(link));
}

// A file size limit makes the writes fail part way: the file being replaced keeps its bytes and
// the new file is gone, with SIGXFSZ ignored by the writer itself.
TEST(TiffWrite, WriteFailureKeepsTheReplacedFile) {
    const std::string folder = fresh_folder("folder");
    const std::string path = folder + "/out.tif";
    write_file(path, {'o', 'l', 'd'});
    SampleRows rows = numbered_rows(4096, 3);
    const auto limited_write = [&] {
        // As the tool's main does before any run: a write past the limit then fails like any other.
        pixdif::install_output_signal_handlers();
        const rlimit limit{5000, 5000};
        setrlimit(RLIMIT_FSIZE, &limit);
        write_tiff_or_exit(path.c_str(), 4096, 3, 16, rows.raster(), nullptr);
    };
    EXPECT_EXIT(limited_write(), ::testing::ExitedWithCode(1), ::testing::Eq(path + " : file not stored.\n"));
    EXPECT_EQ(folder_contents(folder), (std::map<std::string, std::string>{{"out.tif", "old"}}));
}

// A page of a stack written through the writer's steps; its samples are numbered from its place.
struct PageSpec {
    std::int32_t width;
    std::int32_t height;
    std::int32_t bits;
    const char* description;  // or none
};

std::uint64_t description_length(const PageSpec& page) {
    return page.description == nullptr ? 0 : std::strlen(page.description) + 1;
}

pixdif::TiffOutputPlan plan_of(const std::vector<PageSpec>& pages,
                               pixdif::TiffCompression compression = pixdif::TiffCompression::none) {
    pixdif::TiffOutputPlan plan;
    plan.compression = compression;
    for (const PageSpec& page : pages) {
        pixdif::plan_tiff_page(
            plan, {static_cast<std::uint32_t>(page.width), static_cast<std::uint32_t>(page.height),
                   static_cast<std::uint32_t>(page.bits), description_length(page)});
    }
    return plan;
}

// The pages, as the tool writes a stack: planned, opened with the first, each page's rows, the
// next page, finished; the fault of the first step that fails, with the output abandoned. Page k's
// samples are numbered from first_seed + k.
pixdif::Fault write_pages(const std::string& path, const pixdif::TiffOutputPlan& plan,
                          const std::vector<PageSpec>& pages, std::uint32_t first_seed = 0) {
    pixdif::OutputState* const output = pixdif::make_tiff_output();
    bool ok = pixdif::open_tiff_pages_output(*output, path.c_str(), plan, pages[0].width, pages[0].height,
                                             pages[0].bits, pages[0].description);
    for (std::size_t k = 0; ok && k < pages.size(); ++k) {
        const PageSpec& page = pages[k];
        if (k > 0) ok = pixdif::next_tiff_page(*output, page.width, page.height, page.bits, page.description);
        SampleRows rows =
            numbered_rows(static_cast<std::uint32_t>(page.width), static_cast<std::uint32_t>(page.height),
                          first_seed + static_cast<std::uint32_t>(k));
        for (std::int32_t r = 0; ok && r < page.height; ++r)
            ok = pixdif::write_tiff_row(*output, rows.pointers[static_cast<std::size_t>(r)]);
    }
    ok = ok && pixdif::finish_tiff_output(*output);
    const pixdif::Fault fault = ok ? pixdif::Fault{} : pixdif::tiff_output_fault(*output);
    pixdif::release_tiff_output(output);
    return fault;
}

struct StackLayoutCase {
    const char* name;
    std::vector<PageSpec> pages;
    bool big;  // asked for by a plan of 4 GiB: a small file shows the BigTIFF layout
};

void PrintTo(const StackLayoutCase& test, std::ostream* out) {
    *out << test.name;
}

const StackLayoutCase stack_layout_cases[] = {
    {"ThreeOneStripPages", {{5, 4, 16, nullptr}, {5, 4, 16, nullptr}, {5, 4, 16, nullptr}}, false},
    // 8193-byte rows, strips of one row: every strip of the first page ends odd; 1-bit rows of 2
    // bytes; 12-bit rows of 5 bytes in four strips, the last short.
    {"OddPagesOfSeveralStrips",
     {{8193, 3, 8, nullptr}, {13, 701, 1, "abcdefg"}, {3, 5000, 12, nullptr}, {1, 1, 8, nullptr}},
     false},
    {"DescriptionsOnSeveralPages",
     {{7, 3, 16, "the first page's text"},
      {7, 3, 16, "ab"},
      {7, 3, 16, nullptr},
      {7, 3, 16, "a longer text, odd"},
      {7, 3, 16, "an even text"}},
     false},
    {"ShortFirstDescriptionLongLater", {{3, 3, 8, "abc"}, {3, 3, 8, "a text of the second page"}}, false},
    // Several strips a page compressed too: rows longer than a strip, a short last strip, rows of
    // one byte (65536 of them in a compressed strip, more than a SHORT holds), 1-bit rows.
    {"PagesOfSeveralCompressedStrips",
     {{40001, 3, 16, nullptr}, {1000, 200, 8, "abc"}, {1, 70000, 8, nullptr}, {4000, 300, 1, "a text, odd"}},
     false},
    {"BigOddPagesOfSeveralStrips",
     {{8193, 3, 8, nullptr}, {13, 701, 1, "abcdefg"}, {3, 5000, 12, "abcdefgh"}, {1, 1, 8, nullptr}},
     true},
    {"BigDescriptionsOnSeveralPages",
     {{7, 3, 16, "the first page's text"}, {7, 3, 16, "ab"}, {7, 3, 16, nullptr}, {7, 3, 16, "a longer one"}},
     true},
    {"BigPagesOfSeveralCompressedStrips", {{40001, 3, 16, "abcdefghi"}, {1000, 200, 8, nullptr}}, true},
};

struct CompressionForm {
    const char* name;
    pixdif::TiffCompression compression;
    std::uint32_t value;  // of the Compression entry
};

const CompressionForm compression_forms[] = {
    {"none", pixdif::TiffCompression::none, 1},
    {"lzw", pixdif::TiffCompression::lzw, 5},
    {"deflate", pixdif::TiffCompression::deflate, 8},
    {"zstd", pixdif::TiffCompression::zstd, 50000},
};

void expect_stack_layout(const StackLayoutCase& test, const CompressionForm& form) {
    pixdif::TiffOutputPlan plan = plan_of(test.pages, form.compression);
    if (test.big) plan.classic_size = std::uint64_t{1} << 32;
    const std::string path = temp_path("stack.tif");
    ASSERT_FALSE(write_pages(path, plan, test.pages));
    const Bytes file = read_file(path);
    const std::uint64_t field = test.big ? 8 : 4;
    EXPECT_EQ(get_number(file, 0, 4, false), test.big ? 0x4d4d002bu : 0x4d4d002au);
    const std::vector<ChainDirectory> chain = directory_chain(file);
    ASSERT_EQ(chain.size(), test.pages.size());

    const auto block_size = [&](const PageSpec& page) {
        const std::uint64_t length = description_length(page);
        return length <= field ? 0 : length + length % 2;
    };
    std::uint64_t position = (test.big ? 16 : 8) + block_size(test.pages[0]);
    for (std::size_t k = 0; k < test.pages.size(); ++k) {
        SCOPED_TRACE("page " + std::to_string(k + 1));
        const PageSpec& page = test.pages[k];
        const std::string alone_path = temp_path("alone.tif");
        ASSERT_FALSE(write_pages(alone_path, plan_of({page}, form.compression), {page},
                                 static_cast<std::uint32_t>(k)));
        const Bytes alone = read_file(alone_path);
        const std::vector<std::uint32_t> alone_counts = entry_values(alone, entry(ifd_entries(alone), 279));
        const std::vector<std::uint64_t>& offsets = chain[k].entry(273).values;
        const std::vector<std::uint64_t>& counts = chain[k].entry(279).values;
        ASSERT_EQ(counts, std::vector<std::uint64_t>(alone_counts.begin(), alone_counts.end()));
        const std::uint64_t data_start = position;
        for (std::size_t s = 0; s < offsets.size(); ++s) {
            EXPECT_EQ(offsets[s], position) << "strip " << s;
            position += counts[s];
        }
        const auto alone_start =
            static_cast<std::ptrdiff_t>(entry_values(alone, entry(ifd_entries(alone), 273))[0]);
        EXPECT_EQ(Bytes(file.begin() + static_cast<std::ptrdiff_t>(data_start),
                        file.begin() + static_cast<std::ptrdiff_t>(position)),
                  Bytes(alone.begin() + alone_start,
                        alone.begin() + alone_start + static_cast<std::ptrdiff_t>(position - data_start)));
    }
    if (position % 2 != 0) {
        EXPECT_EQ(file.at(position), 0);
        ++position;
    }
    for (std::size_t k = 0; k < test.pages.size(); ++k) {
        SCOPED_TRACE("page " + std::to_string(k + 1));
        const PageSpec& page = test.pages[k];
        const ChainDirectory& directory = chain[k];
        EXPECT_EQ(directory.entry(259).values, std::vector<std::uint64_t>{form.value});
        if (form.value != 1 && (page.bits == 8 || page.bits == 16)) {
            EXPECT_EQ(directory.entry(317).values, std::vector<std::uint64_t>{2});
        } else {
            EXPECT_THROW(directory.entry(317), std::out_of_range);
        }
        // As many rows as fit in 8192 bytes, or 65536 before compression; a longer row alone.
        const std::uint64_t row_bytes =
            (std::uint64_t{static_cast<std::uint32_t>(page.width)} * static_cast<std::uint32_t>(page.bits) +
             7) /
            8;
        const std::uint64_t strip_limit = form.value == 1 ? 8192 : 65536;
        EXPECT_EQ(directory.entry(278).values,
                  std::vector<std::uint64_t>{std::max<std::uint64_t>(strip_limit / row_bytes, 1)});
        if (page.description == nullptr) {
            EXPECT_THROW(directory.entry(270), std::out_of_range);
        } else {
            const ChainEntry& text = directory.entry(270);
            EXPECT_EQ(std::string(text.values.begin(), text.values.end()),
                      std::string(page.description) + '\0');
            if (block_size(page) != 0) {
                EXPECT_EQ(text.values_position, k == 0 ? (test.big ? 16u : 8u) : position);
                if (k > 0) position += block_size(page);
            }
        }
        const std::size_t strip_count = directory.entry(273).values.size();
        if (strip_count > 1) {
            EXPECT_EQ(directory.entry(273).values_position, position);
            EXPECT_EQ(directory.entry(279).values_position, position + field * strip_count);
            position += 2 * field * strip_count;
        }
        EXPECT_EQ(directory.position, position);
        position = directory.end;
    }
    EXPECT_EQ(position, file.size());
    expect_libtiff_reads(path, temp_path("libtiff"));
}

class StackLayout : public ::testing::TestWithParam<StackLayoutCase> {};

// The header; the first page's description block; the pixel data of every page back to back, each
// page's bytes those of the page written alone; after a zero byte to an even position, the strip
// tables and IFD of the first page, then each later page's description block, strip tables and
// IFD, in page order, the file ending with the last IFD. Compressed pages the same, each with its
// Compression, and its Predictor 2 at 8 and 16 bits.
TEST_P(StackLayout, PixelDataBackToBackThenEachPagesTables) {
    for (const CompressionForm& form : compression_forms) {
        SCOPED_TRACE(form.name);
        expect_stack_layout(GetParam(), form);
    }
}

INSTANTIATE_TEST_SUITE_P(TiffWrite, StackLayout, ::testing::ValuesIn(stack_layout_cases), CaseName());

// Every position, the first IFD's in the header among them, is laid out from the plan before the
// first byte: a page that does not keep to it (an input changed since it was planned) fails the
// output, which is left nowhere.
TEST(TiffWrite, PagesThatDoNotKeepToThePlanAreNotStored) {
    const std::vector<PageSpec> planned = {{4, 3, 16, nullptr}, {4, 3, 16, "the second page's text"}};
    struct Unplanned {
        const char* name;
        std::vector<PageSpec> pages;
    };
    const Unplanned cases[] = {
        {"PageTooMany", {planned[0], planned[1], planned[1]}},
        {"PageTooFew", {planned[0]}},
        {"LargerPage", {planned[0], {5, 3, 16, "the second page's text"}}},
        {"SmallerPage", {planned[0], {4, 2, 16, "the second page's text"}}},
        {"LongerDescription", {planned[0], {4, 3, 16, "the second page's longer text"}}},
    };
    for (const CompressionForm& form : compression_forms) {
        for (const Unplanned& test : cases) {
            SCOPED_TRACE(std::string(form.name) + ", " + test.name);
            const std::string path = temp_path("out.tif");
            unlink(path.c_str());
            EXPECT_EXIT(
                {
                    if (const pixdif::Fault fault =
                            write_pages(path, plan_of(planned, form.compression), test.pages)) {
                        exit_with_fault(fault);
                    }
                    std::exit(0);
                },
                ::testing::ExitedWithCode(1), ::testing::Eq(path + " : file not stored.\n"));
            EXPECT_NE(access(path.c_str(), F_OK), 0);
        }
        const std::string path = temp_path("out.tif");
        ASSERT_FALSE(write_pages(path, plan_of(planned, form.compression), planned));
    }
}

// The form of a compressed result is chosen before its first byte, when no strip's encoded size is
// known: from the most its strips can take. A page whose samples and tables take 4096 bytes less
// than 4 GiB is a classic file uncompressed, and planned as a BigTIFF compressed.
TEST(TiffWrite, CompressedPagesArePlannedAtTheMostTheirStripsCanTake) {
    const std::vector<PageSpec> page = {{8192, 523776, 8, nullptr}};
    const std::uint64_t classic_limit = std::uint64_t{1} << 32;
    EXPECT_EQ(plan_of(page).classic_size, classic_limit - 4096 + 8 + 2 + 12 * 11 + 4);  // header, IFD
    for (const CompressionForm& form : compression_forms) {
        if (form.compression == pixdif::TiffCompression::none) continue;
        SCOPED_TRACE(form.name);
        const pixdif::TiffOutputPlan plan = plan_of(page, form.compression);
        EXPECT_GE(plan.classic_size, classic_limit);
        EXPECT_EQ(plan.strip_count, 523776u / 8);
        EXPECT_EQ(plan.largest_strip, 65536u);
    }
}

}  // namespace
