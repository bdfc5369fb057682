// --keep-metadata through the built tool: every result page carries the kept tags of its
// first-input page, each with its type, its count and its values (big-endian, as the result is),
// and none of the others; a kept tag whose values run past the end of the file refuses the page.
// Without the option the same files give today's bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/kept_tags.hpp"
#include "support/libtiff_tools.hpp"
#include "support/run_tool.hpp"
#include "support/stack_builder.hpp"
#include "support/temp_files.hpp"
#include "support/tiff_parse.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

std::uint64_t double_bits(double value) {
    return std::bit_cast<std::uint64_t>(value);
}

// A camera's and a GIS's tags on page p, each page's values its own, with tags that a result leaves
// out: Software, the value statistics of TIFF, GDAL and ImageJ, SampleFormat, a pointer to an EXIF
// IFD, and a kept tag of a type that is no TIFF type.
std::vector<ExtraTag> page_tags(std::uint32_t p, bool big) {
    std::vector<ExtraTag> tags = {
        ascii_tag(271, "Acme"),                   // 5 bytes: outside a classic entry, inside a BigTIFF one
        ascii_tag(272, "X" + std::to_string(p)),  // 3 bytes: inside
        {274, field_type_short, 1, {1 + p}},      // Orientation
        {282, pixdif::field_type_rational, 1, {4 + p, 1}},  // XResolution
        {283, pixdif::field_type_rational, 1, {4, 1}},
        {286, 99, 1, {7}},                // XPosition of an unknown type
        {296, field_type_short, 1, {3}},  // ResolutionUnit: centimetre
        ascii_tag(306, "2024:05:06 07:08:0" + std::to_string(p)),
        ascii_tag(315, "someone odd"),  // 12 bytes
        {33550, pixdif::field_type_double, 3, {double_bits(0.25), double_bits(0.25), 0}},
        {33922,
         pixdif::field_type_double,
         6,
         {0, 0, 0, double_bits(500000.0 + p), double_bits(4650000.0), 0}},
        {34735, field_type_short, 8, {1, 1, 0, 1, 1024, 0, 1, 1}},
        ascii_tag(34737, "WGS 84|"),
        // Left out.
        ascii_tag(305, "writer 1.0"),
        {280, field_type_short, 1, {0}},
        {281, field_type_short, 1, {4095}},
        {339, field_type_short, 1, {1}},
        {34665, field_type_long, 1, {8}},
        ascii_tag(42112, "<GDALMetadata><Item name=\"STATISTICS_MEAN\">5</Item></GDALMetadata>"),
        ascii_tag(42113, "0"),
        {50838, field_type_long, 2, {4, 8}},
        {50839, field_type_byte, 12, {'I', 'J', 'I', 'J', 'r', 'a', 'n', 'g', 0, 0, 0, 1}},
    };
    // A BigTIFF type, which a classic result cannot hold.
    if (big) tags.push_back({287, pixdif::field_type_long8, 1, {0x0102030405060708u}});
    return tags;
}

Bytes stack_with_tags(const StackForm& form, std::uint32_t pages) {
    std::vector<StackPage> stack;
    for (std::uint32_t p = 0; p < pages; ++p) {
        StackPage page;
        page.image.width = 3;
        page.image.height = 2;
        page.image.bits_per_sample = 16;
        page.image.samples = {100, 200, 300, 400, 500, static_cast<std::uint16_t>(600 + p)};
        if (p == 0) page.image.description = "camera";
        page.extra_tags = page_tags(p, form.big);
        stack.push_back(page);
    }
    return build_stack(stack, form).bytes;
}

std::string dark_frame() {
    Image dark;
    dark.width = 3;
    dark.height = 2;
    dark.bits_per_sample = 16;
    dark.samples = {1, 2, 3, 4, 5, 6};
    return temp_file("dark.tif", build_tiff(dark));
}

struct KeepCase {
    std::string name;
    StackForm form;
    std::uint32_t pages;
};

class KeepMetadata : public ::testing::TestWithParam<KeepCase> {};

// The same samples as without the option, the first input's tags, and the same result from the
// batch form as from a pair.
TEST_P(KeepMetadata, EveryPageKeepsItsFramesTags) {
    const KeepCase& test = GetParam();
    const Bytes input = stack_with_tags(test.form, test.pages);
    const std::string first = temp_file("first.tif", input);
    const std::string dark = dark_frame();
    const std::string out = temp_path("out.tif");
    const std::string plain = temp_path("plain.tif");
    expect_silent_success(run_pixdif({"--keep-metadata", first, dark, out, "100"}, temp_path("keep")));
    expect_silent_success(run_pixdif({first, dark, plain, "100"}, temp_path("plain")));
    const Bytes result = read_file(out);
    EXPECT_TRUE(keeps_the_tags(input, result));
    expect_tiffinfo_reads(out);
    // Each page's pixel data is where it was without the tags, its bytes the same.
    const std::vector<ChainDirectory> kept_chain = directory_chain(result);
    const std::vector<ChainDirectory> plain_chain = directory_chain(read_file(plain));
    const Bytes plain_bytes = read_file(plain);
    for (std::size_t p = 0; p < kept_chain.size(); ++p) {
        const std::uint64_t at = kept_chain[p].entry(pixdif::tag_strip_offsets).values[0];
        EXPECT_EQ(at, plain_chain[p].entry(pixdif::tag_strip_offsets).values[0]);
        EXPECT_TRUE(std::equal(result.begin() + static_cast<std::ptrdiff_t>(at),
                               result.begin() + static_cast<std::ptrdiff_t>(at + 12),
                               plain_bytes.begin() + static_cast<std::ptrdiff_t>(at)));
    }
    const std::string folder = fresh_folder("batch");
    expect_silent_success(run_pixdif({"--keep-metadata", "--target-directory=" + folder, first, dark, "100"},
                                     temp_path("batch")));
    EXPECT_EQ(read_file(folder + "/first.tif"), result);
}

const KeepCase keep_cases[] = {
    {"ClassicBigEndianFrame", StackForm{false, false}, 1},
    {"ClassicLittleEndianStack", StackForm{false, true}, 3},
    {"BigTiffLittleEndianStack", StackForm{true, true}, 3},
    {"BigTiffBigEndianFrame", StackForm{true, false}, 1},
};

INSTANTIATE_TEST_SUITE_P(KeptTags, KeepMetadata, ::testing::ValuesIn(keep_cases), CaseName{});

// The layout to the byte: values too long for their entries after the pixel data, in tag order,
// each padded to an even size, then the IFD with the kept entries among the writer's own.
TEST(KeptTags, StoredBeforeTheIfdInTagOrder) {
    StackPage page;
    page.image.width = 2;
    page.image.height = 1;
    page.image.bits_per_sample = 16;
    page.image.samples = {10, 65535};
    page.extra_tags = {
        ascii_tag(271, "Cam"),                           // 4 bytes: in its entry
        ascii_tag(272, "Model7"),                        // 7 bytes and a zero
        {282, pixdif::field_type_rational, 1, {72, 1}},  // 8 bytes, from little-endian
        {296, field_type_short, 1, {2}},                 // in its entry
    };
    const std::string first = temp_file("first.tif", build_stack({page}, StackForm{false, true}).bytes);
    StackPage dark = page;
    dark.image.samples = {20, 0};
    dark.extra_tags.clear();
    const std::string second = temp_file("second.tif", build_stack({dark}, StackForm{}).bytes);
    const std::string out = temp_path("out.tif");
    expect_silent_success(run_pixdif({"--keep-metadata", first, second, out, "1"}, temp_path("run")));
    const Bytes expected = {
        'M',  'M',  0,    42,   0,   0,   0, 28,                      // header: IFD at 28
        0xff, 0xf7, 0x00, 0x00,                                       // 65527, 0
        'M',  'o',  'd',  'e',  'l', '7', 0, 0,                       // Model, padded
        0,    0,    0,    72,   0,   0,   0, 1,                       // XResolution
        0,    15,                                                     // entries
        1,    0,    0,    3,    0,   0,   0, 1,  0,    2,   0,   0,   // ImageWidth 2
        1,    1,    0,    3,    0,   0,   0, 1,  0,    1,   0,   0,   // ImageLength 1
        1,    2,    0,    3,    0,   0,   0, 1,  0,    16,  0,   0,   // BitsPerSample
        1,    3,    0,    3,    0,   0,   0, 1,  0,    1,   0,   0,   // Compression 1
        1,    6,    0,    3,    0,   0,   0, 1,  0,    1,   0,   0,   // BlackIsZero
        1,    10,   0,    3,    0,   0,   0, 1,  0,    1,   0,   0,   // FillOrder 1
        1,    15,   0,    2,    0,   0,   0, 4,  'C',  'a', 'm', 0,   // Make
        1,    16,   0,    2,    0,   0,   0, 7,  0,    0,   0,   12,  // Model at 12
        1,    17,   0,    4,    0,   0,   0, 1,  0,    0,   0,   8,   // StripOffsets
        1,    21,   0,    3,    0,   0,   0, 1,  0,    1,   0,   0,   // SamplesPerPixel
        1,    22,   0,    3,    0,   0,   0, 1,  0x08, 0,   0,   0,   // RowsPerStrip
        1,    23,   0,    4,    0,   0,   0, 1,  0,    0,   0,   4,   // StripByteCounts
        1,    26,   0,    5,    0,   0,   0, 1,  0,    0,   0,   20,  // XResolution at 20
        1,    28,   0,    3,    0,   0,   0, 1,  0,    1,   0,   0,   // PlanarConfiguration
        1,    40,   0,    3,    0,   0,   0, 1,  0,    2,   0,   0,   // ResolutionUnit 2
        0,    0,    0,    0};
    EXPECT_EQ(read_file(out), expected);
}

// A kept tag of no values, alone on its page, is kept as it stands: its type and count 0.
TEST(KeptTags, TagOfNoValuesAlone) {
    StackPage page;
    page.image.width = 2;
    page.image.height = 1;
    page.image.bits_per_sample = 8;
    page.image.samples = {5, 6};
    page.extra_tags = {{315, field_type_ascii, 0, {}}};
    const Bytes input = build_stack({page, page}, StackForm{false, true}).bytes;
    const std::string first = temp_file("first.tif", input);
    const std::string out = temp_path("out.tif");
    expect_silent_success(run_pixdif({"--keep-metadata", first, first, out, "0"}, temp_path("run")));
    EXPECT_TRUE(keeps_the_tags(input, read_file(out)));
    EXPECT_EQ(directory_chain(read_file(out))[1].entry(315).count, 0u);
}

// Where the first entry of a tag lies in the first-page IFD of a classic file.
std::size_t entry_at(const Bytes& file, std::size_t page, std::uint32_t tag) {
    return static_cast<std::size_t>(directory_chain(file)[page].entry(tag).position);
}

// A kept tag's values past the end of the file make it a cut file, refused on the page it is on,
// however the count and the position say so; its values ending on the file's last byte are read.
TEST(KeptTags, ValuesPastTheEndAreACutFile) {
    const std::string dark = dark_frame();
    const std::string out = temp_path("out.tif");
    Image frame;
    frame.width = 3;
    frame.height = 2;
    frame.bits_per_sample = 16;
    const std::string untagged =
        temp_file("untagged.tif",
                  build_stack(frames_of(frame, {{9, 9, 9, 9, 9, 9}, {8, 8, 8, 8, 8, 8}}), StackForm{}).bytes);
    struct CutCase {
        const char* name;
        std::size_t page;
        std::uint32_t count;    // of Model's characters
        std::int64_t from_end;  // where Model's values start, from the end of the file
        bool cut;
    };
    const CutCase cases[] = {
        {"LastBytes", 0, 7, -7, false},          {"OneBytePast", 0, 7, -6, true},
        {"PastTheEnd", 0, 7, 100, true},         {"SecondPage", 1, 7, -6, true},
        {"HugeCount", 0, 0xffffffffu, -8, true},
    };
    for (const CutCase& test : cases) {
        SCOPED_TRACE(test.name);
        Bytes bytes = stack_with_tags(StackForm{}, 2);
        const std::size_t entry = entry_at(bytes, test.page, 272);
        set_number(bytes, entry + 4, 4, false, test.count);
        set_number(bytes, entry + 8, 4, false,
                   static_cast<std::uint32_t>(static_cast<std::int64_t>(bytes.size()) + test.from_end));
        const std::string first = temp_file("cut.tif", bytes);
        unlink(out.c_str());
        const ToolRun run = run_pixdif({"--keep-metadata", first, dark, out, "0"}, temp_path("run"));
        if (!test.cut) {
            expect_silent_success(run);
            EXPECT_TRUE(keeps_the_tags(bytes, read_file(out)));
            continue;
        }
        expect_one_line(run, first + (test.page == 0 ? " : " : " : page 2: ") + "tag values cut short.\n");
        EXPECT_NE(access(out.c_str(), F_OK), 0);
        // Without the option the tag is not read; nor is the second input's.
        expect_silent_success(run_pixdif({first, dark, out, "0"}, temp_path("plain")));
        expect_silent_success(
            run_pixdif({"--keep-metadata", untagged, first, out, "0"}, temp_path("second")));
    }
}

// A BigTIFF count whose bytes do not fit in 64 bits lies in no file.
TEST(KeptTags, CountPastEveryFileIsACutFile) {
    Bytes bytes = stack_with_tags(StackForm{true, false}, 1);
    const std::size_t entry = static_cast<std::size_t>(directory_chain(bytes)[0].entry(33550).position);
    set_stack_field(bytes, entry + 4, StackForm{true, false}, std::uint64_t{1} << 61);
    const std::string first = temp_file("huge.tif", bytes);
    expect_one_line(
        run_pixdif({"--keep-metadata", first, dark_frame(), temp_path("out.tif"), "0"}, temp_path("run")),
        first + " : tag values cut short.\n");
}

}  // namespace
