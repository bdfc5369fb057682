// Stacks the tool must refuse, through the built tool: a chain that loops, ends past the file or is
// cut; a bad page in the middle of either input; BigTIFF positions and counts past 4 GiB or past
// memory; frame counts that do not pair. Each is one line and status 1, with nothing written and
// the old output kept; and across pages the first fault in the order of reading wins.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/run_tool.hpp"
#include "support/stack_builder.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

// Builds pairs of input stacks with a planted fault or mismatch and checks the one line the tool
// prints for them. plain_frames makes the pages, build_stack lays them out and records where the
// directories and their next-position fields lie, and the cases use those positions to overwrite a
// field or cut the file. The test then writes both inputs and an earlier output into a fresh
// folder, runs the tool and compares the folder with its state before. Pages count from 1 in the
// messages but from 0 in the arrays.
std::vector<StackPage> plain_frames(std::uint32_t count, std::uint32_t width = 8) {
    std::vector<StackPage> pages(count);
    for (std::uint32_t k = 0; k < count; ++k) {
        Image& image = pages[k].image;
        image.width = width;
        image.height = 6;
        image.bits_per_sample = 8;
        // Six rows at four to a strip give each page two strips, the second a short one of two
        // rows.
        image.rows_per_strip = 4;
        for (std::uint32_t s = 0; s < width * 6; ++s)
            image.samples.push_back(static_cast<std::uint16_t>((s * 7 + k * 13) & 0xff));
    }
    return pages;
}

// Without a form the stack takes StackForm's defaults; an edit made later with set_stack_field has
// to be given a matching form.
StackFile stack_of(std::uint32_t count, const StackForm& form = StackForm{}) {
    return build_stack(plain_frames(count), form);
}

// Takes the stack by value, so the caller's copy stays whole. The size must not exceed the file's:
// resize would then pad with zeros.
Bytes cut(StackFile file, std::uint64_t size) {
    file.bytes.resize(size);
    return file.bytes;
}

// Three frames, the third of a compression the tool does not know.
Bytes third_page_unknown() {
    auto pages = plain_frames(3);
    pages[2].image.compression = 7;
    return build_stack(pages, StackForm{}).bytes;
}

// The inputs are functions, not bytes, so a case builds its files only when its test runs; the
// stack of a hundred thousand pages costs the other cases nothing.
struct StackFault {
    const char* name;
    std::function<Bytes()> first;
    std::function<Bytes()> second;
    const char* faulty;  // the input the line names, or "" for none
    // Holds the "page N: " part too, which the cases expect from page 2 on; a fault on a first
    // page has no number. The test adds the newline.
    const char* message;
};

// Needed wherever a case stores a position or count past 32 bits, which the four-byte fields of a
// classic TIFF cannot hold.
const StackForm big{true, false, false, false};

const StackFault stack_faults[] = {
    {"LoopToTheFirstIfd",
     [] {
         // The line names the page being looked for, not the one holding the bad field: the third
         // page's next position leads back, so page 4 is at fault.
         StackFile file = stack_of(3);
         set_stack_field(file.bytes, file.next_fields[2], StackForm{}, file.ifds[0]);
         return file.bytes;
     },
     [] { return stack_of(1).bytes; }, "first.tif", "page 4: directory loop."},
    {"LoopToItself",
     [] {
         StackFile file = stack_of(3);
         set_stack_field(file.bytes, file.next_fields[1], StackForm{}, file.ifds[1]);
         return file.bytes;
     },
     [] { return stack_of(1).bytes; }, "first.tif", "page 3: directory loop."},
    {"NextPositionPastTheEnd",
     [] {
         StackFile file = stack_of(3);
         set_stack_field(file.bytes, file.next_fields[1], StackForm{}, file.bytes.size() + 1000);
         return file.bytes;
     },
     [] { return stack_of(3).bytes; }, "first.tif", "page 3: directory offset past end of file."},
    {"LastIfdMissing",
     [] {
         // The cut falls right where the third directory would start, so its position equals the
         // file's size and already counts as past the end.
         const StackFile file = stack_of(3);
         return cut(file, file.ifds[2]);
     },
     [] { return stack_of(1).bytes; }, "first.tif", "page 3: directory offset past end of file."},
    {"LastNextPositionCut",
     [] {
         // Two of the field's four bytes remain. The third page's entries are whole, so the fault
         // belongs to the page that would follow.
         const StackFile file = stack_of(3);
         return cut(file, file.next_fields[2] + 2);
     },
     [] { return stack_of(1).bytes; }, "first.tif", "page 4: directory chain cut short."},
    {"LastStripCut",
     [] {
         // The form's last flag leaves the third page's pixel data at the end of the file, so
         // cutting five bytes shortens a strip and no directory.
         const StackFile file = build_stack(plain_frames(3), StackForm{false, false, false, true});
         return cut(file, file.bytes.size() - 5);
     },
     [] { return stack_of(1).bytes; }, "first.tif", "page 3: too few codes."},
    {"SecondCutInItsLastStrip", [] { return stack_of(3).bytes; },
     [] {
         const StackFile file = build_stack(plain_frames(3), StackForm{true, true, false, true});
         return cut(file, file.bytes.size() - 1);
     },
     "second.tif", "page 3: too few codes."},
    {"BadPageInTheMiddleOfTheFirst",
     [] {
         auto pages = plain_frames(3);
         pages[1].image.compression = 7;
         return build_stack(pages, StackForm{}).bytes;
     },
     [] { return stack_of(1).bytes; }, "first.tif", "page 2: unknown image compression method."},
    {"BadPageInTheMiddleOfTheSecond", [] { return stack_of(3).bytes; },
     [] {
         auto pages = plain_frames(3);
         pages[1].image.photometric = 2;
         return build_stack(pages, big).bytes;
     },
     "second.tif", "page 2: bad photometric interpretation."},
    {"BigNextPositionPast4GiB",
     [] {
         // The low 32 bits of 1 << 33 are zero. A reader that kept only those would take the chain
         // as ended and accept the file as one page.
         StackFile file = stack_of(2, big);
         set_stack_field(file.bytes, file.next_fields[0], big, std::uint64_t{1} << 33);
         return file.bytes;
     },
     [] { return stack_of(1).bytes; }, "first.tif", "page 2: directory offset past end of file."},
    {"BigStripPast4GiB",
     [] {
         auto pages = plain_frames(2);
         // Cut to 32 bits this position would be 16, inside the file, and wrong bytes would be
         // read without a fault.
         pages[1].strip_offset = (std::uint64_t{1} << 32) + 16;
         return build_stack(pages, big).bytes;
     },
     [] { return stack_of(1).bytes; }, "first.tif", "page 2: too few codes."},
    {"BigStripAtTheEndOfThe64BitRange",
     [] {
         auto pages = plain_frames(2);
         // Offset plus length wraps here: 2^64 - 4 plus 32 bytes gives 28, which would pass a
         // plain comparison with the file's size.
         pages[1].strip_offset = UINT64_MAX - 3;
         return build_stack(pages, big).bytes;
     },
     [] { return stack_of(1).bytes; }, "first.tif", "page 2: too few codes."},
    {"BigEntryCountPastMemory",
     [] {
         StackFile file = stack_of(2, big);
         // The directory's entry count is its first field. With 2^60 entries the next position
         // would lie far past the file's end, so it is the step to page 3 that fails.
         set_stack_field(file.bytes, file.ifds[1], big, std::uint64_t{1} << 60);
         return file.bytes;
     },
     [] { return stack_of(1).bytes; }, "first.tif", "page 3: directory chain cut short."},
    {"BigStripCountPastMemory",
     [] {
         StackFile file = stack_of(1, big);
         // The strip offsets' count, in the sixth entry: tag, type, then the count.
         set_stack_field(file.bytes, file.ifds[0] + 8 + 5 * 20 + 4, big, std::uint64_t{1} << 62);
         return file.bytes;
     },
     [] { return stack_of(1).bytes; }, "first.tif", "bad number of strip offset."},
    {"FirstHasMorePagesThanTheSecond", [] { return stack_of(3).bytes; }, [] { return stack_of(2).bytes; }, "",
     "page count mismatch."},
    {"SecondHasMorePagesThanTheFirst", [] { return stack_of(2).bytes; },
     [] { return stack_of(3, big).bytes; }, "", "page count mismatch."},
    {"SizeMismatchOnALaterPage", [] { return stack_of(3).bytes; },
     [] {
         auto pages = plain_frames(3);
         // Only the second page is 9 wide instead of 8, so the first pair still matches. The fault
         // lies in neither file alone, hence no input is named.
         pages[1] = plain_frames(1, 9)[0];
         return build_stack(pages, StackForm{}).bytes;
     },
     "", "image size mismatch."},
    {"HundredThousandIfdsEndingInALoop",
     [] {
         // The loop closes halfway back, not at the first or the last directory; a reader that
         // compared a position only with those two would go round forever.
         StackFile file = build_stack(plain_frames(100000, 1), StackForm{false, true, true, false});
         // This form repeats the first two flags the stack was built with.
         set_stack_field(file.bytes, file.next_fields.back(), StackForm{false, true, false, false},
                         file.ifds[50000]);
         return file.bytes;
     },
     [] { return build_stack(plain_frames(1, 1), StackForm{}).bytes; }, "first.tif",
     "page 100001: directory loop."},
    // Across pages the first fault in the order of reading wins: pair 2 before pair 3, and
    // within a pair the first input's page before the second's.
    {"SecondsEarlierPageBeatsFirstsLaterPage",
     [] {
         auto pages = plain_frames(3);
         pages[2].image.compression = 7;
         return build_stack(pages, StackForm{}).bytes;
     },
     [] {
         auto pages = plain_frames(3);
         pages[1].image.photometric = 2;
         return build_stack(pages, StackForm{}).bytes;
     },
     "second.tif", "page 2: bad photometric interpretation."},
    {"FirstsPageBeatsSecondsSamePage",
     [] {
         // The first input's page is read down to its strips before the second's directory for the
         // same pair is checked, so the short strip wins over the bad field.
         const StackFile file = build_stack(plain_frames(2), StackForm{false, false, false, true});
         return cut(file, file.bytes.size() - 5);
     },
     [] {
         auto pages = plain_frames(2);
         pages[1].image.photometric = 2;
         return build_stack(pages, StackForm{}).bytes;
     },
     "first.tif", "page 2: too few codes."},
    {"AFaultBeatsPageCountMismatch", [] { return stack_of(3).bytes; },
     [] {
         // The counts, 3 and 2, do not pair either, but the second input's bad page is reported
         // before the mismatch.
         auto pages = plain_frames(2);
         pages[1].image.compression = 7;
         return build_stack(pages, StackForm{}).bytes;
     },
     "second.tif", "page 2: unknown image compression method."},
    {"SizeMismatchBeatsALaterPagesFault",
     [] {
         auto pages = plain_frames(3);
         pages[2].image.compression = 7;
         return build_stack(pages, StackForm{}).bytes;
     },
     [] {
         auto pages = plain_frames(3);
         pages[1] = plain_frames(1, 9)[0];
         return build_stack(pages, StackForm{}).bytes;
     },
     "", "image size mismatch."},
    // Counts that pair neither way: the first pair is opened, both first IFDs checked, and its
    // size check still comes first; then the first input is read whole, then the second, whatever
    // the pages' order in pairs.
    {"FirstPairSizeMismatchBeatsUnpairedCounts", [] { return third_page_unknown(); },
     [] {
         auto pages = plain_frames(2);
         pages[0] = plain_frames(1, 9)[0];
         return build_stack(pages, StackForm{}).bytes;
     },
     "", "image size mismatch."},
    {"UnpairedCountsReadTheFirstWholeFirst", [] { return third_page_unknown(); },
     [] {
         // In the order of pairs this page 2 would come before the first input's page 3; with
         // unpaired counts it comes after.
         auto pages = plain_frames(2);
         pages[1].image.photometric = 2;
         return build_stack(pages, StackForm{}).bytes;
     },
     "first.tif", "page 3: unknown image compression method."},
    {"UnpairedCountsCheckTheSecondsFirstIfdFirst", [] { return third_page_unknown(); },
     [] {
         auto pages = plain_frames(2);
         pages[0].image.photometric = 2;
         return build_stack(pages, StackForm{}).bytes;
     },
     "second.tif", "bad photometric interpretation."},
    {"UnpairedCountsReadTheSecondsFirstStripLater", [] { return third_page_unknown(); },
     [] {
         auto pages = plain_frames(2);
         // The position is past the file's end, but that shows only when the strip is read. The
         // directory itself passes the early check, unlike the one in the case above.
         pages[0].strip_offset = std::uint64_t{1} << 30;
         return build_stack(pages, StackForm{}).bytes;
     },
     "first.tif", "page 3: unknown image compression method."},
    // A second input of one frame whose chain breaks after it: found once the last pair was read.
    {"OneFrameSecondsBrokenChain", [] { return stack_of(3).bytes; },
     [] {
         StackFile file = stack_of(1);
         set_stack_field(file.bytes, file.next_fields[0], StackForm{}, file.bytes.size() + 1000);
         return file.bytes;
     },
     "second.tif", "page 2: directory offset past end of file."},
    {"LastPairBeatsOneFrameSecondsBrokenChain", [] { return third_page_unknown(); },
     [] {
         // The chain loops on its only directory, yet the first input's third page is read before
         // this is noticed.
         StackFile file = stack_of(1);
         set_stack_field(file.bytes, file.next_fields[0], StackForm{}, file.ifds[0]);
         return file.bytes;
     },
     "first.tif", "page 3: unknown image compression method."},
};

class StackRefusal : public ::testing::TestWithParam<StackFault> {};

TEST_P(StackRefusal, OneLineAndTheOldOutputKept) {
    const StackFault& test = GetParam();
    const std::string folder = fresh_folder("folder");
    write_file(folder + "/first.tif", test.first());
    write_file(folder + "/second.tif", test.second());
    // An output from before must survive the refusal, so the tool may not empty or replace it
    // before the inputs are read.
    write_file(folder + "/out.tif", bytes_of(earlier_output));
    const auto before = folder_contents(folder);
    // The capture stem is not taken from folder: run_program creates its two output files there,
    // and in the compared folder they would count as a difference.
    const ToolRun run = run_pixdif({folder + "/first.tif", folder + "/second.tif", folder + "/out.tif", "10"},
                                   temp_path("run"));
    // For the first input the line starts with the path as given to the tool, then " : ", then the
    // message.
    const std::string named = *test.faulty == '\0' ? "" : folder + "/" + test.faulty + " : ";
    expect_one_line(run, named + test.message + "\n");
    // Comparing the whole folder also catches a partial output left under another name and any
    // change to the inputs.
    EXPECT_EQ(folder_contents(folder), before);
}

INSTANTIATE_TEST_SUITE_P(Stacks, StackRefusal, ::testing::ValuesIn(stack_faults), CaseName());

}  // namespace
