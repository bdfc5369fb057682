// What the reader asks of memory when a file declares an image far larger than its data.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/memory_limit.hpp"
#include "support/samples.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace tiff_bytes;

constexpr std::uint64_t four_gib = std::uint64_t{4} << 30;

// An uncompressed 8-bit image of the given size over one strip: byte_count bytes declared at the
// position of the one byte the file holds.
std::string declared_image(std::uint32_t width, std::uint32_t height, std::uint32_t byte_count) {
    TiffWriter writer(false);
    const std::uint32_t data = writer.add_data({7});
    writer.add_entry(longs(256, {width}));
    writer.add_entry(longs(257, {height}));
    writer.add_entry(shorts(258, {8}));
    writer.add_entry(shorts(262, {1}));
    writer.add_entry(longs(273, {data}));
    writer.add_entry(longs(279, {byte_count}));
    return temp_file("declared.tif", writer.finish());
}

// Fifty million rows of one sample over one stored byte: the strip gives out after the first row,
// and only that row has been allocated. Allocating every row first would take 2 GiB of heap
// blocks before the strip is looked at.
TEST(ReaderMemory, HugeImageOverTinyDataFailsOnItsStrip) {
    const std::string path = declared_image(1, 50'000'000, 1);
    EXPECT_EXIT(
        {
            if (can_limit_memory()) limit_address_space(four_gib);
            decode_image(path);
        },
        ::testing::ExitedWithCode(1), ::testing::Eq(path + " : too few codes.\n"));
}

// Fifty million strips of one row, their tables past the end of the 98-byte file: the first strip,
// at the all-ones offset, gives out before 400 MB of tables were read.
TEST(ReaderMemory, HugeStripTablesOverTinyDataFailOnTheFirstStrip) {
    constexpr std::uint32_t height = 50'000'000;
    TiffWriter writer(false);
    writer.add_entry(longs(256, {1}));
    writer.add_entry(longs(257, {height}));
    writer.add_entry(shorts(258, {8}));
    writer.add_entry(shorts(262, {1}));
    writer.add_entry(raw_entry(273, field_type_long, height, 0x7ffffff0));
    writer.add_entry(shorts(278, {1}));
    writer.add_entry(raw_entry(279, field_type_long, height, 0x7ffffff0));
    const std::string path = temp_file("tables.tif", writer.finish());
    EXPECT_EXIT(
        {
            if (can_limit_memory()) limit_address_space(four_gib);
            decode_image(path);
        },
        ::testing::ExitedWithCode(1), ::testing::Eq(path + " : too few codes.\n"));
}

// More strips than the reader takes from its tables at once: every strip still gets its own
// offset and byte count, from a LONG and from a SHORT table. The strips lie in reverse order.
TEST(ReaderMemory, StripTablesReadInPartsGiveEveryStripItsEntry) {
    constexpr std::uint32_t height = 70000;
    Bytes data(height);
    for (std::uint32_t r = 0; r < height; ++r)
        data[height - 1 - r] = static_cast<std::uint8_t>(r * 7 + r / 256);
    TiffWriter writer(true);
    const std::uint32_t start = writer.add_data(data);
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t r = 0; r < height; ++r)
        offsets.push_back(start + height - 1 - r);
    writer.add_entry(shorts(256, {1}));
    writer.add_entry(longs(257, {height}));
    writer.add_entry(shorts(258, {8}));
    writer.add_entry(shorts(262, {1}));
    writer.add_entry(longs(273, offsets));
    writer.add_entry(shorts(278, {1}));
    writer.add_entry(shorts(279, std::vector<std::uint32_t>(height, 1)));
    const SampleImage image = decode_image(temp_file("parts.tif", writer.finish()));
    ASSERT_EQ(image.samples.size(), height);
    for (std::uint32_t r = 0; r < height; ++r)
        ASSERT_EQ(image.samples[r], static_cast<std::uint8_t>(r * 7 + r / 256)) << "row " << r;
}

// An image whose strip is consistent but whose row cannot be had still reports the allocation.
TEST(ReaderMemory, RowThatCannotBeAllocatedIsReported) {
    if (!can_limit_memory()) GTEST_SKIP() << "no address-space limit under the address sanitizer";
    const std::string path = declared_image(0x7fffffff, 1, 0x7fffffff);
    EXPECT_EXIT(
        {
            if (can_limit_memory()) limit_address_space(four_gib);
            decode_image(path);
        },
        ::testing::ExitedWithCode(1), ::testing::Eq(path + " : cell memory allocation error.\n"));
}

}  // namespace
