// The offset text and the difference loop, the two pieces of arithmetic the run is made of.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "driver/driver.hpp"

namespace {

struct OffsetCase {
    const char* text;
    std::int32_t value;
};

void PrintTo(const OffsetCase& test, std::ostream* out) {
    *out << ::testing::PrintToString(std::string(test.text)) << " reads as " << test.value;
}

class ParseOffset : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(ParseOffset, ReadsSignAndDigitsModulo2To32) {
    EXPECT_EQ(pixdif::parse_offset(GetParam().text), GetParam().value)
        << "text \"" << GetParam().text << "\"";
}

constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();

const OffsetCase offset_cases[] = {
    {"0", 0},
    {"100", 100},
    {"-1", -1},
    {"+7", 7},
    {" -5x", -5},
    {" \t\n\v\f\r12", 12},
    {"12abc", 12},
    {"1 2", 1},
    {"0x10", 0},
    {"1e3", 1},
    {"007", 7},
    {"abc", 0},
    {"--5", 0},
    {"+-5", 0},
    {"- 5", 0},
    {"", 0},
    {"-", 0},
    {"+", 0},
    {"65536", 65536},
    {"2147483647", 2147483647},
    {"2147483648", int32_min},
    {"-2147483648", int32_min},
    {"4294967295", -1},
    {"4294967296", 0},
    {"-4294967297", -1},
    {"99999999999", 1215752191},  // 99999999999 - 23 x 2^32
    {"123456789012345678901234567890", 1312754386},
};

INSTANTIATE_TEST_SUITE_P(Driver, ParseOffset, ::testing::ValuesIn(offset_cases));

TEST(ComputeDifference, WrapsToSixteenBits) {
    struct DifferenceCase {
        std::uint16_t first;
        std::uint16_t second;
        std::int32_t offset;
        std::uint16_t result;
    };
    const DifferenceCase cases[] = {
        {7, 7, 0, 0},
        {10, 20, 0, 65526},
        {10, 20, 100, 90},
        {65535, 0, 1, 0},
        {200, 50, 1000, 1150},
        {0, 0, -1, 65535},
        {65535, 0, std::numeric_limits<std::int32_t>::max(), 65534},  // no overflow on the way
        {0, 65535, int32_min, 1},
        {5, 3, 65536 * 3 + 1, 3},
    };
    for (const DifferenceCase& test : cases) {
        std::uint16_t first = test.first;
        std::uint16_t second = test.second;
        std::uint16_t result = 0xdead;
        std::uint16_t* first_rows[] = {&first};
        std::uint16_t* second_rows[] = {&second};
        std::uint16_t* result_rows[] = {&result};
        pixdif::Raster result_raster{result_rows};
        pixdif::compute_difference(pixdif::Raster{first_rows}, pixdif::Raster{second_rows}, test.offset, 1, 1,
                                   result_raster);
        EXPECT_EQ(result, test.result) << test.first << " + " << test.offset << " - " << test.second;
    }
}

// The loop runs over the size it is given, the top-left part of a larger first input.
TEST(ComputeDifference, CoversTheGivenSizeOnly) {
    std::vector<std::uint16_t> first_rows[] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    std::vector<std::uint16_t> second_rows[] = {{1, 1}, {2, 2}};
    std::vector<std::uint16_t> result_rows[] = {{0xdead, 0xdead, 0xdead}, {0xdead, 0xdead, 0xdead}};
    std::uint16_t* first[] = {first_rows[0].data(), first_rows[1].data(), first_rows[2].data()};
    std::uint16_t* second[] = {second_rows[0].data(), second_rows[1].data()};
    std::uint16_t* result[] = {result_rows[0].data(), result_rows[1].data()};
    pixdif::Raster result_raster{result};
    pixdif::compute_difference(pixdif::Raster{first}, pixdif::Raster{second}, 10, 2, 2, result_raster);
    EXPECT_EQ(result_rows[0], (std::vector<std::uint16_t>{10, 11, 0xdead}));
    EXPECT_EQ(result_rows[1], (std::vector<std::uint16_t>{12, 13, 0xdead}));
}

}  // namespace
