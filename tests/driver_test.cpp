// The offset text and the difference loop, the two pieces of arithmetic the run is made of.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "driver/driver.hpp"

namespace {

// One row of the two parsing tables: the argument as typed and the number it must give. The same
// type serves the wrapping reader and the clamped one, so the same text can carry different
// values, as "4294967295" does: -1 in one table and the limit in the other.
struct OffsetCase {
    const char* text;
    std::int32_t value;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OffsetCase. Going through std::string prints the text quoted and with its control characters
// escaped, which keeps the row of tabs and newlines readable in a failure.
void PrintTo(const OffsetCase& test, std::ostream* out) {
    *out << ::testing::PrintToString(std::string(test.text)) << " reads as " << test.value;
}

class ParseOffset : public ::testing::TestWithParam<OffsetCase> {};

// Values past the signed range come back as their two's complement reading: "2147483648" is 2^31
// and gives int32_min, and "-4294967297" is -(2^32 + 1) and gives -1.
TEST_P(ParseOffset, ReadsSignAndDigitsModulo2To32) {
    EXPECT_EQ(pixdif::parse_offset(GetParam().text), GetParam().value)
        << "text \"" << GetParam().text << "\"";
}

constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();

// The rows fix the grammar: leading white space is skipped, at most one sign is taken, and digits
// are read up to the first other character. With no digit right after the sign the value is 0, so
// "- 5" and "--5" give 0, and "0x10" stops at the x. The last row does not fit in 64 bits either,
// so a reader that saturates at a wider type would fail it.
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

// No name generator is given, so the cases are numbered by their position in the table; a row
// inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Driver, ParseOffset, ::testing::ValuesIn(offset_cases));

TEST(DifferenceRow, WrapsToSixteenBits) {
    struct DifferenceCase {
        std::uint16_t first;
        std::uint16_t second;
        std::int32_t offset;
        std::uint16_t result;
    };
    // Only the offset's low 16 bits matter here: 65536 * 3 + 1 acts as 1, so 5 + 1 - 3 = 3, and
    // int32_min acts as 0, so 0 - 65535 wraps to 1.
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
        // No case expects 0xdead, so a call that writes nothing fails every row.
        std::uint16_t result = 0xdead;
        // The second member is the size of a sample in bytes: 2 for these, 1 where a row holds
        // bytes.
        const pixdif::RowView first{&test.first, 2};
        const pixdif::RowView second{&test.second, 2};
        pixdif::difference_row(first, second, test.offset, 1, &result);
        EXPECT_EQ(result, test.result) << test.first << " + " << test.offset << " - " << test.second;
    }
}

// In bytes where the second row holds bytes: the low 8 bits of the same sum, whichever size the
// first row's samples have; a 16-bit result from an 8-bit first row widens it.
TEST(DifferenceRow, EverySampleSizeGivesTheLowBitsOfTheSameSum) {
    // Each narrow row holds the low bytes of its wide one (300 is 256 + 44), so the byte results
    // agree for both first rows, while the 16-bit results may differ: the expected value has to
    // come from the row that was passed.
    const std::uint16_t wide_first[] = {7, 10, 0x1234, 65535, 300};
    const std::uint8_t narrow_first[] = {7, 10, 0x34, 255, 44};
    const std::uint16_t wide_second[] = {7, 20, 0x0102, 0, 255};
    const std::uint8_t narrow_second[] = {7, 20, 0x02, 0, 255};
    for (const std::int32_t offset : {0, 100, -1, 65536 * 3 + 1, std::numeric_limits<std::int32_t>::max()}) {
        SCOPED_TRACE(offset);
        for (const bool wide : {true, false}) {
            const pixdif::RowView first =
                wide ? pixdif::RowView{wide_first, 2} : pixdif::RowView{narrow_first, 1};
            // The result buffer has no size of its own in the call; its samples are as wide as the
            // second row's, so the element type here must follow that row.
            std::uint8_t bytes[5] = {};
            pixdif::difference_row(first, pixdif::RowView{narrow_second, 1}, offset, 5, bytes);
            std::uint16_t samples[5] = {};
            pixdif::difference_row(first, pixdif::RowView{wide_second, 2}, offset, 5, samples);
            for (std::size_t c = 0; c < 5; ++c) {
                const std::uint32_t a = wide ? wide_first[c] : narrow_first[c];
                // Unsigned, so that adding the largest offset wraps instead of overflowing a
                // signed int. With offset -1, 7 - 1 - 7 becomes 0xffffffff, which narrows to 255
                // in bytes and 65535 in 16 bits.
                const auto shift = static_cast<std::uint32_t>(offset);
                EXPECT_EQ(bytes[c], static_cast<std::uint8_t>(a + shift - narrow_second[c])) << c;
                EXPECT_EQ(samples[c], static_cast<std::uint16_t>(a + shift - wide_second[c])) << c;
            }
        }
    }
}

}  // namespace

namespace {

// --clamp reads the same text as its exact value, held within 2^17 of 0: a larger one clamps every
// sum of two 16-bit samples the same way.
TEST(ParseClampedOffset, ReadsTheExactValueHeldWithinTheLimit) {
    // Two 16-bit samples differ by at most 65535, so any offset from 131070 up already gives the
    // maximum and any from -65535 down gives 0. Holding the value at 131072 therefore changes no
    // result.
    constexpr std::int32_t limit = pixdif::clamped_offset_limit;
    const OffsetCase cases[] = {
        {"0", 0},
        {"-1", -1},  // not 65535 or 4294967295
        {" +7x", 7},
        {"abc", 0},
        {"", 0},
        {"65535", 65535},
        {"-65536", -65536},
        {"131072", limit},
        {"131073", limit},
        {"-131073", -limit},
        {"4294967295", limit},  // not -1, as the wrapping reading takes it
        {"4294967296", limit},  // not 0
        {"-4294967297", -limit},
        {"99999999999999999999999999999999", limit},
        {"-99999999999999999999999999999999", -limit},
    };
    for (const OffsetCase& test : cases)
        EXPECT_EQ(pixdif::parse_clamped_offset(test.text), test.value) << "text \"" << test.text << "\"";
}

// first + offset - second limited to 0 and 2^bits - 1, from every first sample size; at 8 bits
// and fewer, a 16-bit first sample counts whole, not its low byte.
TEST(ClampedDifferenceRow, LimitsToZeroAndTheDepthsMaximum) {
    struct ClampCase {
        std::uint16_t first;
        std::uint16_t second;
        std::int32_t offset;
        std::uint32_t bits;
        std::uint16_t result;
    };
    constexpr std::int32_t limit = pixdif::clamped_offset_limit;
    // Several rows sit on either side of an edge: 4000 + 195 - 100 is exactly 4095, and 194 gives
    // 4094. In the row 256 - 1 at 8 bits the result is 255; taking only the low byte of 256 would
    // give -1 and so 0.
    const ClampCase cases[] = {
        {10, 20, 0, 16, 0},
        {10, 20, 10, 16, 0},
        {10, 20, 11, 16, 1},
        {65535, 0, 0, 16, 65535},
        {65535, 0, 1, 16, 65535},
        {65534, 0, 1, 16, 65535},
        {0, 65535, limit, 16, 65535},
        {65535, 0, -limit, 16, 0},
        {0, 0, -1, 16, 0},
        {4095, 0, 1, 12, 4095},
        {4000, 100, 195, 12, 4095},
        {4000, 100, 194, 12, 4094},
        {300, 0, 0, 8, 255},
        {256, 1, 0, 8, 255},
        {255, 0, 0, 8, 255},
        {65535, 255, -65280, 8, 0},
        {65535, 255, -65279, 8, 1},
        {1, 0, 0, 1, 1},
        {2, 0, 0, 1, 1},
        {0, 1, 0, 1, 0},
        {1, 1, 1, 1, 1},
    };
    for (const ClampCase& test : cases) {
        SCOPED_TRACE(std::to_string(test.first) + " + " + std::to_string(test.offset) + " - " +
                     std::to_string(test.second) + " at " + std::to_string(test.bits) + " bits");
        // The depth decides the sample size of both the second row and the result: bytes up to 8
        // bits, 16-bit samples above.
        const bool byte_result = test.bits <= 8;
        // Loses nothing where it is used, since every second sample in the rows of 8 bits or fewer
        // fits a byte.
        const auto narrow_second = static_cast<std::uint8_t>(test.second);
        const pixdif::RowView second =
            byte_result ? pixdif::RowView{&narrow_second, 1} : pixdif::RowView{&test.second, 2};
        std::uint8_t byte = 0xaa;
        std::uint16_t sample = 0xdead;
        void* result = byte_result ? static_cast<void*>(&byte) : static_cast<void*>(&sample);
        pixdif::clamped_difference_row(pixdif::RowView{&test.first, 2}, second, test.offset, test.bits, 1,
                                       result);
        EXPECT_EQ(byte_result ? byte : sample, test.result);
        // Only a first sample that fits a byte can be given again as an 8-bit row and still expect
        // the same result.
        if (test.first <= 255) {
            const auto narrow_first = static_cast<std::uint8_t>(test.first);
            pixdif::clamped_difference_row(pixdif::RowView{&narrow_first, 1}, second, test.offset, test.bits,
                                           1, result);
            EXPECT_EQ(byte_result ? byte : sample, test.result) << "from an 8-bit first row";
        }
    }
}

// Eight samples go at once and the rest one by one: rows of every sample size and of widths that
// leave a rest, at every depth and offsets up to the limit either way, against the exact sum.
TEST(ClampedDifferenceRow, EverySampleAgreesWithTheExactSum) {
    constexpr std::int32_t limit = pixdif::clamped_offset_limit;
    // A fixed start gives the same rows on every run, so a failure can be repeated.
    std::uint32_t seed = 7;
    // 1 and 7 stay below one group of eight, 8 is one group with no rest, 9 leaves one sample and
    // 37 is four groups and five samples.
    for (const std::uint32_t width : {1u, 7u, 8u, 9u, 37u}) {
        for (const std::uint32_t bits : {1u, 4u, 8u, 12u, 16u}) {
            const std::uint32_t maximum = (1u << bits) - 1;
            std::vector<std::uint16_t> wide_first(width), wide_second(width);
            std::vector<std::uint8_t> narrow_first(width), narrow_second(width);
            for (std::uint32_t c = 0; c < width; ++c) {
                seed = seed * 1103515245u + 12345u;
                // Every third sample is the largest possible, and the first row is not masked to
                // the depth, so values above the maximum reach the clamp. The shift drops the
                // generator's low bits, which repeat after short periods.
                wide_first[c] = static_cast<std::uint16_t>(c % 3 == 0 ? 65535 : seed >> 12);
                narrow_first[c] = static_cast<std::uint8_t>(wide_first[c]);
                seed = seed * 1103515245u + 12345u;
                // Masked to the depth, with the depth's maximum at every fourth place from 1 on;
                // column 9 is the first where both rows are at their extreme. The mask also makes
                // the byte copy below exact for depths up to 8 bits.
                wide_second[c] = static_cast<std::uint16_t>((c % 4 == 1 ? 65535 : seed >> 12) & maximum);
                narrow_second[c] = static_cast<std::uint8_t>(wide_second[c]);
            }
            // The values around 65535 and 65536 either way catch an offset cut to 16 bits, under
            // which 65536 would act as 0.
            for (const std::int32_t offset :
                 {-limit, -70000, -65536, -65535, -300, -1, 0, 1, 300, 65535, 65536, 70000, limit}) {
                for (const bool wide : {true, false}) {
                    SCOPED_TRACE(std::to_string(width) + " samples, " + std::to_string(bits) +
                                 " bits, offset " + std::to_string(offset) +
                                 (wide ? ", 16-bit first row" : ", 8-bit first row"));
                    const pixdif::RowView first = wide ? pixdif::RowView{wide_first.data(), 2}
                                                       : pixdif::RowView{narrow_first.data(), 1};
                    const bool byte_result = bits <= 8;
                    std::vector<std::uint16_t> samples(width, 0xdead);
                    std::vector<std::uint8_t> bytes(width, 0xaa);
                    if (byte_result) {
                        pixdif::clamped_difference_row(first, pixdif::RowView{narrow_second.data(), 1},
                                                       offset, bits, width, bytes.data());
                    } else {
                        pixdif::clamped_difference_row(first, pixdif::RowView{wide_second.data(), 2}, offset,
                                                       bits, width, samples.data());
                    }
                    for (std::uint32_t c = 0; c < width; ++c) {
                        const std::int64_t a = wide ? wide_first[c] : narrow_first[c];
                        // wide_second serves for both sizes, as it equals the byte row wherever
                        // that one is passed. In 64 bits the sum is exact: 65535 + 131072 - 0 =
                        // 196607, which clamps to 4095 at 12 bits.
                        const std::int64_t sum = a + offset - wide_second[c];
                        const std::int64_t expected = std::clamp<std::int64_t>(sum, 0, maximum);
                        EXPECT_EQ(byte_result ? bytes[c] : samples[c], expected) << "sample " << c;
                    }
                }
            }
        }
    }
}

}  // namespace
