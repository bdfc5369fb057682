// Damaged stacks through the built tool: valid classic and BigTIFF stacks with seeded damage (bit
// flips, truncation, positions and counts overwritten), as the first input and as the second.
// Whatever the damage, the tool succeeds silently with every page right, or prints one line and
// leaves the existing output alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/compression.hpp"
#include "support/run_tool.hpp"
#include "support/samples.hpp"
#include "support/stack_builder.hpp"
#include "support/temp_files.hpp"
#include "tiff_read/tiff_read.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

// The seed's remainder by four chooses the kind of damage, so 40 mutations give each of the four
// kinds ten times on every base stack; keep this a multiple of four for an even share.
constexpr int mutations_per_stack = 40;

// Every frame of a file as this tool's reader sees it, read in this process; a refusal ends it,
// so only files the tool has read whole are given.
std::vector<SampleImage> decode_pages(const std::string& path) {
    // The reader's calls take no handle: the open file and current page are state inside pixdif,
    // so files are decoded one after another, each closed before the next is opened.
    std::vector<SampleImage> pages;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bits = 0;
    char* description = nullptr;
    pixdif::open_tiff_image(path.c_str(), &width, &height, &bits, &description);
    pixdif::walk_tiff_pages();
    // The first page is already open when the loop starts, hence the test at the end:
    // open_next_tiff_page moves on and refreshes width, height, bits and description, or returns
    // false after the last frame.
    do {
        SampleImage page{static_cast<std::uint32_t>(width),
                         static_cast<std::uint32_t>(height),
                         static_cast<std::uint32_t>(bits),
                         {},
                         std::nullopt};
        if (description != nullptr) page.description = description;
        // The description belongs to the caller and is freed once copied. Clearing the pointer
        // keeps a page without a description from seeing, or freeing again, the text of the page
        // before.
        std::free(description);
        description = nullptr;
        pixdif::begin_tiff_rows();
        for (std::int32_t r = 0; r < height; ++r) {
            const void* row = pixdif::read_tiff_row();
            // A row holds one byte a sample up to 8 bits and a 16-bit number above that, so the
            // pointer's type must follow the depth of the current page.
            for (std::int32_t c = 0; c < width; ++c) {
                page.samples.push_back(bits <= 8 ? static_cast<const std::uint8_t*>(row)[c]
                                                 : static_cast<const std::uint16_t*>(row)[c]);
            }
        }
        pages.push_back(page);
    } while (pixdif::open_next_tiff_page(&width, &height, &bits, &description));
    pixdif::close_tiff_image();
    return pages;
}

struct BaseStack {
    const char* name;
    StackForm form;
    std::uint32_t compression;
    std::uint32_t bits;
};

// Builds three pages of 9 x 7 = 63 samples in strips of 3, 3 and 1 rows, so each page has several
// strip positions and counts to damage. With the middle page marked as a thumbnail, the intact
// stack has two frames.
StackFile base_stack(const BaseStack& base) {
    std::vector<StackPage> pages(3);
    for (std::uint32_t k = 0; k < 3; ++k) {
        Image& image = pages[k].image;
        image.width = 9;
        image.height = 7;
        image.bits_per_sample = base.bits;
        image.compression = base.compression;
        image.rows_per_strip = 3;
        // The samples differ from page to page, so a mixed-up page shows. At 8 bits, sample 0 of
        // page k = 1 is 1001 & 255 = 233; at 16 bits the largest value is 62 * 37 + 2002 = 4296,
        // and the mask changes nothing.
        for (std::uint32_t s = 0; s < 63; ++s)
            image.samples.push_back(
                static_cast<std::uint16_t>((s * 37 + k * 1001) & ((1u << base.bits) - 1)));
    }
    pages[0].image.description = "a stack of three";
    pages[1].new_subfile_type = 1;  // a thumbnail between two frames
    return build_stack(pages, base.form, compressor_for(base.compression));
}

// Seeded damage where a stack is most fragile: its chain and tables, and anywhere.
Bytes damage(const StackFile& file, const StackForm& form, std::uint32_t seed, std::string& what) {
    // The generator's sequence is fixed by the C++ standard and pick takes a plain remainder, so a
    // seed gives the same damage with every standard library, which the standard distributions do
    // not promise. Adding or reordering calls of pick changes what existing seeds do.
    std::mt19937 random(seed);
    Bytes bytes = file.bytes;
    const auto pick = [&](std::uint64_t below) { return static_cast<std::uint64_t>(random() % below); };
    // Counts, values and positions take 8 bytes in a BigTIFF directory and 4 in a classic one.
    const std::uint64_t field = form.big ? 8 : 4;
    switch (seed % 4) {
        case 0: {
            const std::uint64_t at = pick(bytes.size());
            bytes[at] = static_cast<std::uint8_t>(bytes[at] ^ (1u << pick(8)));
            what = "bit flip at " + std::to_string(at);
            break;
        }
        case 1: {
            // The new size is below the old one, so at least one byte goes; a size of 0 leaves an
            // empty file.
            const std::uint64_t size = pick(bytes.size());
            bytes.resize(size);
            what = "cut at " + std::to_string(size);
            break;
        }
        case 2: {
            // Targets for a link of the chain: its end (0), positions inside the header or at the
            // file's edge, the directories themselves, which can make loops or skip pages, and
            // numbers past 32 bits. One draw can also write back the link that was there, leaving
            // a whole stack that must still succeed.
            const std::uint64_t values[] = {0,
                                            1,
                                            file.ifds[0],
                                            file.ifds[1],
                                            file.ifds[2],
                                            bytes.size(),
                                            bytes.size() - 1,
                                            std::uint64_t{1} << 32,
                                            UINT64_MAX};
            const std::uint64_t next = file.next_fields[pick(3)];
            // A classic field keeps the low 32 bits: 2^32 becomes 0, which ends the chain, and
            // UINT64_MAX becomes 0xffffffff.
            const std::uint64_t value = values[pick(9)] & (form.big ? UINT64_MAX : 0xffffffffu);
            set_stack_field(bytes, next, form, value);
            what = "next position at " + std::to_string(next) + " set to " + std::to_string(value);
            break;
        }
        default: {
            // A count or value field of some entry of some IFD.
            const std::uint64_t ifd = file.ifds[pick(3)];
            // A directory opens with its entry count, 2 bytes or 8 in BigTIFF, followed by entries
            // of 12 or 20 bytes. Entry 2 of a classic directory thus starts at ifd + 2 + 24 = ifd
            // + 26.
            const std::uint64_t entry = ifd + (form.big ? 8 : 2) + pick(8) * (form.big ? 20 : 12);
            // Tag and type take the entry's first 4 bytes; the count follows, then the value or
            // its position. For the classic entry at ifd + 26 these are ifd + 30 and ifd + 34.
            const std::uint64_t at = entry + 4 + (pick(2) == 0 ? 0 : field);
            // Half the draws are small numbers up to 69999, near plausible counts and positions;
            // the others are single powers of two from 2^16 to 2^62, to provoke huge sizes and
            // overflowing products.
            const std::uint64_t value = pick(2) == 0 ? pick(70000) : (std::uint64_t{1} << (16 + pick(47)));
            // The draw does not look at how many entries the directory has, so this bound keeps
            // the write inside the buffer.
            if (at + field <= bytes.size())
                set_stack_field(bytes, at, form, value & (form.big ? UINT64_MAX : 0xffffffffu));
            what = "field at " + std::to_string(at) + " set to " + std::to_string(value);
            break;
        }
    }
    return bytes;
}

class StackMutation : public ::testing::TestWithParam<BaseStack> {};

TEST_P(StackMutation, FailsCleanlyOrComputesEveryPage) {
    const BaseStack& base = GetParam();
    const StackFile original = base_stack(base);
    // A second input with one frame is subtracted from every frame of the first, so this frame of
    // fives can partner a stack whose damage has changed its number of pages.
    const std::string dark = temp_file("dark.tif", build_stack({[] {
                                                                   StackPage page;
                                                                   page.image.width = 9;
                                                                   page.image.height = 7;
                                                                   page.image.bits_per_sample = 16;
                                                                   page.image.samples.assign(63, 5);
                                                                   return page;
                                                               }()},
                                                               StackForm{})
                                                       .bytes);
    const std::string partner = temp_file("partner.tif", original.bytes);
    const std::string damaged = temp_path("damaged.tif");
    const std::string out = temp_path("out.tif");
    for (int k = 0; k < mutations_per_stack; ++k) {
        std::string what;
        write_file(damaged, damage(original, base.form, static_cast<std::uint32_t>(k), what));
        // The damaged stack minus the dark frame on even seeds; the intact stack minus it on odd.
        const bool damaged_first = k % 2 == 0;
        const std::string& first = damaged_first ? damaged : partner;
        const std::string& second = damaged_first ? dark : damaged;
        // Written anew for each mutation, because a successful run before this one has replaced it
        // with a result.
        write_file(out, bytes_of(earlier_output));
        SCOPED_TRACE(std::string(base.name) + ", mutation " + std::to_string(k) + ": " + what);
        const ToolRun run = run_pixdif({first, second, out, "77"}, temp_path("run"), 10);
        // A chain that loops must be noticed by the tool, not followed until the time limit.
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.out, "");
        // In a sanitizer build a report can appear on the error stream without changing the exit
        // status, so the text is searched before the status is considered.
        EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
        if (run.exit_status == 0) {
            EXPECT_EQ(run.err, "");
            // Damage may change samples and still leave a readable file, so the expected result
            // comes from the inputs as they now stand, not from the undamaged stack.
            const std::vector<SampleImage> a = decode_pages(first);
            std::vector<SampleImage> b = decode_pages(second);
            if (b.size() == 1) b.assign(a.size(), b[0]);
            const std::vector<SampleImage> result = decode_pages(out);
            // Fatal on a mismatch, since the loop below indexes result by the pages of a.
            ASSERT_EQ(result.size(), a.size());
            for (std::size_t p = 0; p < a.size(); ++p) {
                const SampleImage expected = expected_difference(a[p], b[p], 77);
                EXPECT_TRUE(same_samples(expected, result[p])) << "page " << p + 1;
                EXPECT_EQ(result[p].description, expected.description) << "page " << p + 1;
            }
            continue;
        }
        // A refusal exits with 1; any other status, such as that of a crash, fails here.
        ASSERT_EQ(run.exit_status, 1) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
        EXPECT_EQ(read_text(out), earlier_output);
    }
}

// The flags of StackForm are, in order, BigTIFF, little-endian, strips shared by the pages, and
// strips last. Compression 1 is none, 5 LZW and 32773 PackBits.
const BaseStack base_stacks[] = {
    {"ClassicLzw8BigEndian", StackForm{false, false, false, false}, 5, 8},
    {"ClassicPackBits16LittleEndianSharedStrips", StackForm{false, true, true, false}, 32773, 16},
    {"BigRaw16LittleEndian", StackForm{true, true, false, false}, 1, 16},
    {"BigLzw16BigEndianStripsLast", StackForm{true, false, false, true}, 5, 16},
};

INSTANTIATE_TEST_SUITE_P(Stacks, StackMutation, ::testing::ValuesIn(base_stacks), CaseName());

}  // namespace
