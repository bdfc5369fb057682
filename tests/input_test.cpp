// The byte-order readers, the tag lookups and the input's own buffered stream, on small files
// opened straight through open_input.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/temp_files.hpp"
#include "support/tiff_parse.hpp"
#include "tiff_read/input.hpp"
#include "tiff_read/strip_decoder.hpp"

namespace {

using namespace tiff_bytes;
using pixdif::input_state;
using tiff_bytes::PrintTo;

// Opens bytes as the current input with the reader pair of the given byte order.
class InputFile : public ::testing::Test {
protected:
    void open(const Bytes& bytes, bool little_endian) {
        path_ = temp_file("input", bytes);
        input_state->path = path_.c_str();
        ASSERT_TRUE(pixdif::open_input(path_.c_str()));
        input_state->read_u16 = little_endian ? pixdif::read_u16_le : pixdif::read_u16_be;
        input_state->read_u32 = little_endian ? pixdif::read_u32_le : pixdif::read_u32_be;
    }
    void TearDown() override { pixdif::close_input(); }

    std::string path_;
};

// ---- readers -------------------------------------------------------------------------------

struct ReaderCase {
    const char* name;
    Bytes file;
    bool little_endian;
    int bits;                             // 16 or 32
    std::vector<std::uint32_t> expected;  // successive reads, the last ones past the end
};

class Readers : public InputFile, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(Readers, FoldTheEndOfFileIntoEveryBitItReaches) {
    const ReaderCase& test = GetParam();
    open(test.file, test.little_endian);
    for (std::size_t k = 0; k < test.expected.size(); ++k) {
        const std::uint32_t value = test.bits == 16 ? input_state->read_u16() : input_state->read_u32();
        EXPECT_EQ(value, test.expected[k]) << "read " << k;
    }
}

// A value cut by the end after its first byte: all ones in big-endian order, 0xff00 plus the
// byte in little-endian order; a 32-bit value joins two such 16-bit halves.
const ReaderCase reader_cases[] = {
    {"U16BigEndian", {0x01, 0x02, 0x03}, false, 16, {0x0102, 0xffff, 0xffff}},
    {"U16LittleEndian", {0x01, 0x02, 0x03}, true, 16, {0x0201, 0xff03, 0xffff}},
    {"U32BigEndian", {1, 2, 3, 4, 5, 6, 7}, false, 32, {0x01020304, 0x0506ffff, 0xffffffff}},
    {"U32LittleEndian", {1, 2, 3, 4, 5, 6, 7}, true, 32, {0x04030201, 0xff070605, 0xffffffff}},
    {"U32BigEndianCutInFirstHalf", {1, 2, 3}, false, 32, {0x0102ffff}},
    {"U32LittleEndianCutInSecondHalf", {1, 2, 3, 4, 5}, true, 32, {0x04030201, 0xffffff05}},
    {"EmptyFile", {}, true, 32, {0xffffffff}},
};

INSTANTIATE_TEST_SUITE_P(Input, Readers, ::testing::ValuesIn(reader_cases), CaseName());
;

// ---- tag lookups ---------------------------------------------------------------------------

enum class Lookup { value, short_value, array };

struct LookupCase {
    const char* name;
    bool little_endian;
    std::vector<Entry> entries;
    Lookup lookup;
    std::uint16_t tag;
    std::uint32_t argument;                  // the default, or the expected count of get_tag_array
    std::uint32_t expected;                  // the value, or the status of get_tag_array
    std::vector<std::uint32_t> values = {};  // get_tag_array: the array afterwards
};

constexpr std::uint32_t untouched = 0xdeadbeef;

class TagLookups : public InputFile, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(TagLookups, GiveTheValueTheDefaultOrTheStatus) {
    const LookupCase& test = GetParam();
    TiffWriter writer(test.little_endian);
    for (const Entry& entry : test.entries)
        writer.add_entry(entry);
    const Bytes file = writer.finish();
    open(file, test.little_endian);
    const std::uint32_t directory = directory_position(file);
    switch (test.lookup) {
        case Lookup::value:
            EXPECT_EQ(pixdif::get_tag_value(directory, test.tag, test.argument), test.expected);
            break;
        case Lookup::short_value:
            EXPECT_EQ(pixdif::get_tag_short(directory, test.tag, static_cast<std::uint16_t>(test.argument)),
                      test.expected);
            break;
        case Lookup::array: {
            std::vector<std::uint64_t> values(test.argument + 1, untouched);  // one guard element
            EXPECT_EQ(pixdif::get_tag_array(directory, test.tag, test.argument, values.data()),
                      static_cast<int>(test.expected));
            std::vector<std::uint64_t> expected(test.values.begin(), test.values.end());
            if (expected.empty()) expected.assign(test.argument, untouched);
            expected.push_back(untouched);
            EXPECT_EQ(values, expected);
            break;
        }
    }
}

const LookupCase lookup_cases[] = {
    {"NoEntriesValue", false, {}, Lookup::value, 256, 7, 7},
    {"NoEntriesShort", false, {}, Lookup::short_value, 256, 7, 7},
    {"NoEntriesArray", false, {}, Lookup::array, 273, 1, 1},
    {"OtherTagsOnly", true, {shorts(257, {5}), shorts(258, {6})}, Lookup::value, 256, 9, 9},
    {"FirstOfTwoEntriesWins", false, {shorts(256, {5}), shorts(256, {6})}, Lookup::value, 256, 0, 5},
    {"EntriesNeedNotBeSorted", true, {shorts(300, {1}), shorts(256, {8})}, Lookup::short_value, 256, 0, 8},
    {"ShortBigEndian", false, {shorts(256, {258})}, Lookup::value, 256, 0, 258},
    {"ShortLittleEndian", true, {shorts(256, {258})}, Lookup::short_value, 256, 0, 258},
    {"LongBigEndian", false, {longs(256, {65538})}, Lookup::value, 256, 0, 65538},
    {"LongLittleEndian", true, {longs(256, {33554688})}, Lookup::value, 256, 0, 33554688},
    {"ShortOfCountTwoIsNoValue", false, {shorts(256, {1, 2})}, Lookup::value, 256, 77, 77},
    {"ShortOfCountTwoIsNoShort", true, {shorts(256, {1, 2})}, Lookup::short_value, 256, 77, 77},
    {"LongIsNoShort", false, {longs(256, {3})}, Lookup::short_value, 256, 65535, 65535},
    {"LongOfCountTwoIsNoValue", true, {longs(256, {3, 4})}, Lookup::value, 256, 0, 0},
    {"ByteIsNoValue", false, {{256, field_type_byte, 1, {3}, std::nullopt}}, Lookup::value, 256, 0, 0},
    {"ShortPairInline", false, {shorts(273, {0x1234, 0x5678})}, Lookup::array, 273, 2, 0, {0x1234, 0x5678}},
    {"ShortTripleElsewhere", true, {shorts(273, {1, 65535, 3})}, Lookup::array, 273, 3, 0, {1, 65535, 3}},
    {"ShortTripleBigEndian", false, {shorts(273, {4, 5, 6})}, Lookup::array, 273, 3, 0, {4, 5, 6}},
    {"LongSingleInline", true, {longs(273, {0x89abcdef})}, Lookup::array, 273, 1, 0, {0x89abcdef}},
    {"LongPairElsewhere", false, {longs(273, {7, 0xfffffffe})}, Lookup::array, 273, 2, 0, {7, 0xfffffffe}},
    {"ArrayOfBytesIsMissing",
     false,
     {{273, field_type_byte, 1, {3}, std::nullopt}},
     Lookup::array,
     273,
     1,
     1},
    {"ArrayOfAsciiIsMissing", true, {ascii(273, std::string("a\0", 2))}, Lookup::array, 273, 2, 1},
    {"ShortArrayCountDiffers", false, {shorts(273, {1, 2})}, Lookup::array, 273, 3, 2},
    {"LongArrayCountDiffers", true, {longs(273, {1, 2, 3})}, Lookup::array, 273, 2, 2},
    {"CountZero", false, {raw_entry(273, field_type_long, 0, 0x12345678)}, Lookup::array, 273, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Input, TagLookups, ::testing::ValuesIn(lookup_cases), CaseName());
;

TEST_F(InputFile, FindTagLeavesTheStreamAtTheCountField) {
    TiffWriter writer(true);
    writer.add_entry(shorts(256, {1}));
    writer.add_entry(raw_entry(262, 9, 0x01020304, 0x0a0b0c0d));
    const Bytes file = writer.finish();
    open(file, true);
    EXPECT_EQ(pixdif::find_tag(directory_position(file), 262), 9);
    EXPECT_EQ(input_state->read_u32(), 0x01020304u);
    EXPECT_EQ(input_state->read_u32(), 0x0a0b0c0du);
    EXPECT_EQ(pixdif::find_tag(directory_position(file), 263), 0);
}

TEST_F(InputFile, DirectoryPastTheEndReadsAsAllOnes) {
    TiffWriter writer(false);
    writer.add_entry(shorts(256, {1}));
    const Bytes file = writer.finish();
    open(file, false);
    for (const std::uint32_t past_end : {static_cast<std::uint32_t>(file.size()), std::uint32_t{1000000},
                                         std::uint32_t{0x80000000}, std::uint32_t{0xfffffffe}}) {
        EXPECT_EQ(pixdif::find_tag(past_end, 256), 0) << past_end;
        EXPECT_EQ(pixdif::get_tag_value(past_end, 256, 42), 42u) << past_end;
        // The entry count and every tag there read as 65535.
        EXPECT_EQ(pixdif::find_tag(past_end, 65535), 65535) << past_end;
    }
    // The real directory is still found after all that.
    EXPECT_EQ(pixdif::get_tag_value(directory_position(file), 256, 0), 1u);
}

TEST_F(InputFile, EntryThatTheEndOfTheFileCutsIsStillRead) {
    // 65535 entries declared; the second starts two bytes before the end, with tag 256.
    const Bytes file = {'M', 'M', 0, 42, 0, 0, 0, 8, 0xff, 0xff, 1, 1, 0, 3, 0, 0, 0, 1, 0, 5, 0, 0, 1, 0};
    open(file, false);
    EXPECT_EQ(pixdif::get_tag_value(8, 257, 0), 5u);
    EXPECT_EQ(pixdif::find_tag(8, 256), 65535);  // its type lies past the end
    EXPECT_EQ(pixdif::find_tag(8, 258), 0);
    EXPECT_EQ(pixdif::find_tag(8, 65535), 65535);
}

// ---- the buffered stream -------------------------------------------------------------------

constexpr std::size_t buffer_size = std::size_t{1} << 20;

// Every byte tells its position, so a byte from the wrong place shows.
std::uint8_t pattern(std::uint64_t position) {
    return static_cast<std::uint8_t>(position ^ (position >> 8) ^ (position >> 16) ^ 0x5a);
}

Bytes pattern_file(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t k = 0; k < size; ++k)
        bytes[k] = pattern(k);
    return bytes;
}

class BufferedStream : public InputFile {
protected:
    static constexpr std::size_t file_size = 3 * buffer_size + 123;
    void SetUp() override { open(pattern_file(file_size), false); }

    // Reads count bytes with read_byte from where the stream stands and checks them.
    void expect_bytes_from(std::uint64_t position, std::size_t count) {
        ASSERT_EQ(pixdif::input_position(), position);
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint64_t at = position + k;
            const int expected = at < file_size ? pattern(at) : -1;
            ASSERT_EQ(pixdif::read_byte(), expected) << "position " << at;
        }
    }
};

TEST_F(BufferedStream, ReadsTheWholeFileThenMinusOne) {
    expect_bytes_from(0, file_size + 5);
}

TEST_F(BufferedStream, SeeksInsideAndOutsideTheBuffer) {
    const std::uint64_t positions[] = {
        10,  // inside the first buffer
        0,
        buffer_size - 1,            // the buffer's last byte, then across its end
        buffer_size - 3,            // back into the previous buffer
        2 * buffer_size + 7,        // far ahead
        5,                          // far back
        file_size - 2,              // across the end of the file
        100,                        // back again once the end was met
        file_size,                  // exactly the end
        std::uint64_t{0x80000000},  // positions of 2^31 and above read past the end
        std::uint64_t{0xffffffff},
        file_size - 1,
    };
    for (const std::uint64_t position : positions) {
        pixdif::seek_input(position);
        expect_bytes_from(position, 6);
    }
}

TEST_F(BufferedStream, NumbersAcrossTheBufferBoundary) {
    pixdif::seek_input(buffer_size - 2);
    const std::uint32_t expected = std::uint32_t{pattern(buffer_size - 2)} << 24 |
                                   std::uint32_t{pattern(buffer_size - 1)} << 16 |
                                   std::uint32_t{pattern(buffer_size)} << 8 | pattern(buffer_size + 1);
    EXPECT_EQ(pixdif::read_u32_be(), expected);
}

TEST_F(BufferedStream, BlockReadsAcrossBuffersAndUpToTheEnd) {
    pixdif::seek_input(buffer_size - 100);
    Bytes block(2 * buffer_size + 50);
    ASSERT_EQ(pixdif::read_block(block.data(), block.size()), block.size());
    for (std::size_t k = 0; k < block.size(); ++k)
        ASSERT_EQ(block[k], pattern(buffer_size - 100 + k)) << k;
    expect_bytes_from(3 * buffer_size - 50, 3);

    pixdif::seek_input(file_size - 10);
    Bytes tail(40, 0xee);
    EXPECT_EQ(pixdif::read_block(tail.data(), tail.size()), 10u);
    for (std::size_t k = 0; k < 10; ++k)
        EXPECT_EQ(tail[k], pattern(file_size - 10 + k));
    EXPECT_EQ(tail[10], 0xee);  // nothing written past what the file held
    EXPECT_EQ(pixdif::read_byte(), -1);
}

TEST_F(BufferedStream, EnsureBufferedHoldsWhatTheFileHas) {
    // A window across the buffer's end: the 10 bytes held move to the front, the rest is read.
    expect_bytes_from(0, 1);
    pixdif::seek_input(buffer_size - 10);
    ASSERT_TRUE(pixdif::ensure_buffered(1000));
    for (std::size_t k = 0; k < 1000; ++k)
        ASSERT_EQ(input_state->stream.next[k], pattern(buffer_size - 10 + k)) << k;
    expect_bytes_from(buffer_size - 10, 1100);

    // The whole buffer at once, but no more.
    pixdif::seek_input(1);
    EXPECT_TRUE(pixdif::ensure_buffered(buffer_size));
    EXPECT_FALSE(pixdif::ensure_buffered(buffer_size + 1));
    expect_bytes_from(1, 4);

    // Not past the end of the file; the stream still reads on normally.
    pixdif::seek_input(file_size - 20);
    EXPECT_TRUE(pixdif::ensure_buffered(20));
    EXPECT_FALSE(pixdif::ensure_buffered(21));
    expect_bytes_from(file_size - 20, 22);
    EXPECT_FALSE(pixdif::ensure_buffered(1));
}

TEST_F(InputFile, BytesInMemoryReadAsAFileHeldWhole) {
    const Bytes bytes = pattern_file(5000);
    pixdif::use_input_memory(bytes.data(), bytes.size());
    ASSERT_TRUE(pixdif::open_input("no such file"));
    EXPECT_EQ(pixdif::input_bytes_after(4000), 1000u);
    for (const std::uint64_t position :
         {std::uint64_t{10}, std::uint64_t{0}, std::uint64_t{4998}, std::uint64_t{5000},
          std::uint64_t{0x80000000}, std::uint64_t{4999}}) {
        pixdif::seek_input(position);
        for (std::uint64_t at = position; at < position + 4; ++at)
            ASSERT_EQ(pixdif::read_byte(), at < bytes.size() ? pattern(at) : -1) << at;
    }
    pixdif::close_input();
    // The bytes served one open: the next opens the file it names.
    EXPECT_FALSE(pixdif::open_input("no such file"));
}

}  // namespace
