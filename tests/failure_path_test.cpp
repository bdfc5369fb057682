// What a failed run does to the output path, as a user relies on it: an existing file survives a
// failing input, an output that cannot be written is one clear line, and an output that names
// an input replaces it only after both inputs were read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/case_names.hpp"
#include "support/run_tool.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

Image small_image(std::uint16_t first_sample) {
    Image image;
    image.width = 3;
    image.height = 5;
    image.bits_per_sample = 16;
    image.rows_per_strip = 2;
    for (std::uint16_t k = 0; k < 15; ++k)
        image.samples.push_back(static_cast<std::uint16_t>(first_sample + 1000 * k));
    return image;
}

struct BrokenInput {
    const char* name;
    bool second;         // which input is broken
    std::size_t length;  // the valid file cut to this many bytes; 0: no file at all
    const char* message;
};

class BrokenInputKeepsOutput : public ::testing::TestWithParam<BrokenInput> {};

TEST_P(BrokenInputKeepsOutput, ExistingOutputIsLeftAsItWas) {
    const BrokenInput& test = GetParam();
    const Bytes valid = build_tiff(small_image(10));
    const std::string good = temp_file("good.tif", valid);
    const std::string broken = temp_path("broken.tif");
    unlink(broken.c_str());
    if (test.length != 0)
        write_file(broken, Bytes(valid.begin(), valid.begin() + static_cast<long>(test.length)));
    const std::string out = temp_file("out.tif", bytes_of(earlier_output));

    const ToolRun run = test.second ? run_pixdif({good, broken, out, "0"}, temp_path("run"))
                                    : run_pixdif({broken, good, out, "0"}, temp_path("run"));
    expect_one_line(run, broken + " : " + test.message + "\n");
    EXPECT_EQ(read_text(out), earlier_output);
}

// The file: the header, 30 bytes of strips from 8 on, the two strip tables from 38 on and the IFD
// from 62 on. Cut before or inside the IFD, ImageWidth is gone.
const BrokenInput broken_inputs[] = {
    {"FirstMissing", false, 0, "file not found."},
    {"FirstCutInHeader", false, 3, "bad magic number."},
    {"FirstCutBeforeDirectory", false, 40, "primary image attribute not found."},
    {"SecondMissing", true, 0, "file not found."},
    {"SecondCutInDirectory", true, 70, "primary image attribute not found."},
};

INSTANTIATE_TEST_SUITE_P(FailurePath, BrokenInputKeepsOutput, ::testing::ValuesIn(broken_inputs), CaseName());

// A strip that fails in the second input, after the first was read completely.
TEST(FailurePath, SecondInputStripFailureKeepsOutput) {
    const std::string first = temp_file("first.tif", build_tiff(small_image(10)));
    Image short_strips = small_image(20);
    short_strips.rows_per_strip = 5;
    const std::string second = temp_path("second.tif");
    // One strip of 30 bytes that declares 29.
    TiffWriter writer(false);
    const std::uint32_t data = writer.add_data(pack_rows(short_strips, 0, 5));
    writer.add_entry(shorts(256, {3}));
    writer.add_entry(shorts(257, {5}));
    writer.add_entry(shorts(258, {16}));
    writer.add_entry(shorts(262, {1}));
    writer.add_entry(longs(273, {data}));
    writer.add_entry(longs(279, {29}));
    write_file(second, writer.finish());
    const std::string out = temp_file("out.tif", bytes_of(earlier_output));

    expect_one_line(run_pixdif({first, second, out, "0"}, temp_path("run")), second + " : too few codes.\n");
    EXPECT_EQ(read_text(out), earlier_output);
}

class UnwritableOutput : public ::testing::Test {
protected:
    void SetUp() override {
        first = temp_file("first.tif", build_tiff(small_image(10)));
        second = temp_file("second.tif", build_tiff(small_image(20)));
    }
    std::string first;
    std::string second;
};

TEST_F(UnwritableOutput, MissingFolderIsNotCreated) {
    const std::string folder = temp_path("no such folder");
    rmdir(folder.c_str());
    const std::string out = folder + "/out.tif";
    expect_one_line(run_pixdif({first, second, out, "0"}, temp_path("run")), out + " : file not stored.\n");
    struct stat status {};
    EXPECT_NE(stat(folder.c_str(), &status), 0);
}

TEST_F(UnwritableOutput, FolderIsLeftAsItWas) {
    const std::string folder = temp_path("folder");
    mkdir(folder.c_str(), 0755);
    write_file(folder + "/inside.txt", bytes_of(earlier_output));
    expect_one_line(run_pixdif({first, second, folder, "0"}, temp_path("run")),
                    folder + " : file not stored.\n");
    struct stat status {};
    ASSERT_EQ(stat(folder.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(read_text(folder + "/inside.txt"), earlier_output);
}

// A full disk: every write fails. The device, and a link that names it, are never removed.
TEST_F(UnwritableOutput, FullDeviceDirectlyAndThroughALink) {
    struct stat device {};
    if (stat("/dev/full", &device) != 0 || !S_ISCHR(device.st_mode)) GTEST_SKIP() << "no /dev/full here";
    const std::string link = temp_path("full.tif");
    unlink(link.c_str());
    ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
    for (const std::string& out : {std::string("/dev/full"), link}) {
        SCOPED_TRACE(out);
        expect_one_line(run_pixdif({first, second, out, "0"}, temp_path("run")),
                        out + " : file not stored.\n");
    }
    EXPECT_TRUE(link_to_full_device_kept(link));
}

// Naming an input as the output replaces it with the result, the same bytes a fresh output
// gets: both inputs were read whole before the output was opened.
TEST(FailurePath, OutputNamingAnInputReplacesIt) {
    for (const bool replace_first : {true, false}) {
        SCOPED_TRACE(replace_first ? "output is the first input" : "output is the second input");
        const std::string first = temp_file("first.tif", build_tiff(small_image(10)));
        const std::string second = temp_file("second.tif", build_tiff(small_image(20)));
        const std::string fresh = temp_path("fresh.tif");
        ASSERT_EQ(run_pixdif({first, second, fresh, "5"}, temp_path("fresh")).exit_status, 0);

        const std::string& out = replace_first ? first : second;
        expect_silent_success(run_pixdif({first, second, out, "5"}, temp_path("run")));
        EXPECT_EQ(read_file(out), read_file(fresh));
    }
}

}  // namespace
