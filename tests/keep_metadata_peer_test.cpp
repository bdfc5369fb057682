// --keep-metadata on frames as other software writes them, read back by that software: an
// ImageJ stack with its pixel size from tifffile, a GeoTIFF from GDAL, a camera's tags set by
// libtiff's tiffset. Each result page keeps its frame's tags to the byte (type, count, values),
// the others are absent, and the peer finds the pixel size, the coordinate system and origin,
// or the camera's tags it wrote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/environment.hpp"
#include "support/kept_tags.hpp"
#include "support/numpy_peer.hpp"
#include "support/run_tool.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace tiff_bytes;
using tiff_bytes::PrintTo;

// An ImageJ stack of three 16-bit frames at 0.25 micron a pixel, and a dark frame; or with
// "read", the resolution tags of every page of a file and ImageJ's unit, one line.
const char* const tifffile_script = R"(
import sys, numpy as np, tifffile as tf
if sys.argv[1] == 'write':
    frames = (np.arange(3 * 5 * 7, dtype=np.uint16).reshape(3, 5, 7) * 601) % 65535
    tf.imwrite(sys.argv[2], frames, imagej=True, resolution=(4, 4), metadata={'unit': 'um'})
    tf.imwrite(sys.argv[3], np.full((5, 7), 1000, np.uint16))
else:
    with tf.TiffFile(sys.argv[2]) as tif:
        print(tif.is_imagej, tif.imagej_metadata.get('unit'), tif.series[0].shape,
              [(p.tags['XResolution'].value, p.tags['YResolution'].value, int(p.tags['ResolutionUnit'].value))
               for p in tif.pages])
)";

// The coordinate system, the geotransform (origin and pixel size), and the no-data value, a
// metadata item and the Software tag, as gdalinfo finds them, one line each.
const char* const gdalinfo_script = R"(
import sys, json, subprocess
info = json.loads(subprocess.run(['gdalinfo', '-json', sys.argv[1]], check=True, capture_output=True).stdout)
print(json.dumps(info.get('coordinateSystem', {}).get('wkt')))
print(info.get('geoTransform'))
items = info.get('metadata', {}).get('', {})
print(info['bands'][0].get('noDataValue'), items.get('AREA'), items.get('TIFFTAG_SOFTWARE'))
)";

struct PeerCase {
    std::string name;
    std::string peer;  // tifffile, gdal or tiffset
};

class KeptTagsOfPeers : public ::testing::TestWithParam<PeerCase> {};

TEST_P(KeptTagsOfPeers, ResultReadsBackWithTheFramesTags) {
    const PeerCase& test = GetParam();
    const std::string stem = temp_path("peer");
    if (!numpy_peer_ready(stem)) return;
    const std::string first = temp_path("first.tif");
    const std::string dark = temp_path("dark.tif");
    const std::string out = temp_path("out.tif");
    // Every peer's input starts as tifffile's frames.
    ASSERT_EQ(run_program(numpy_python(),
                          {"-c", tifffile_script, "write",
                           test.peer == "tifffile" ? first : stem + ".stack.tif", dark},
                          stem + ".write")
                  .exit_status,
              0);
    std::string expected_line;
    if (test.peer == "gdal") {
        const std::string translate = find_program("gdal_translate");
        SKIP_UNLESS(!translate.empty() && !find_program("gdalinfo").empty(),
                    "gdal_translate and gdalinfo are missing (apt-get install gdal-bin)");
        // A UTM frame of 10 m pixels, its no-data value and a metadata item, which describe the
        // samples and are left out.
        const ToolRun made = run_program(
            translate,
            {"-q", "--config", "GDAL_PAM_ENABLED", "NO", "-a_srs", "EPSG:32633", "-a_ullr", "500000",
             "4650000", "500070", "4649950", "-a_nodata", "0", "-mo", "AREA=lake", dark, first},
            stem + ".gdal");
        ASSERT_EQ(made.exit_status, 0) << made.err;
    } else if (test.peer == "tiffset") {
        const std::string tiffset = find_program("tiffset");
        SKIP_UNLESS(!tiffset.empty(), "tiffset is missing (apt-get install libtiff-tools)");
        write_file(first, read_file(dark));
        const std::vector<std::vector<std::string>> sets = {{"-s", "271", "Acme Optics"},
                                                            {"-s", "272", "CMOS-7"},
                                                            {"-s", "306", "2024:05:06 07:08:09"},
                                                            {"-s", "274", "1"},
                                                            {"-s", "305", "acquire 2.1"}};
        for (std::vector<std::string> set : sets) {
            set.push_back(first);
            const ToolRun run = run_program(tiffset, set, stem + ".tiffset");
            ASSERT_EQ(run.exit_status, 0) << run.err;
        }
    }
    expect_silent_success(run_pixdif({"--keep-metadata", first, dark, out, "100"}, temp_path("run")));
    EXPECT_TRUE(keeps_the_tags(read_file(first), read_file(out)));
    expect_tiffinfo_reads(out);

    if (test.peer == "tifffile") {
        const ToolRun input =
            run_program(numpy_python(), {"-c", tifffile_script, "read", first}, stem + ".in");
        const ToolRun result =
            run_program(numpy_python(), {"-c", tifffile_script, "read", out}, stem + ".out");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out,
                  "True um (3, 5, 7) [((4, 1), (4, 1), 1), ((4, 1), (4, 1), 1), ((4, 1), (4, 1), 1)]\n");
        EXPECT_EQ(result.out, input.out);
    } else if (test.peer == "gdal") {
        const ToolRun input = run_program(numpy_python(), {"-c", gdalinfo_script, first}, stem + ".in");
        const ToolRun result = run_program(numpy_python(), {"-c", gdalinfo_script, out}, stem + ".out");
        ASSERT_EQ(input.exit_status, 0) << input.err;
        ASSERT_EQ(result.exit_status, 0) << result.err;
        const auto lines = [](const std::string& text) {
            std::vector<std::string> found;
            std::istringstream stream(text);
            for (std::string line; std::getline(stream, line);)
                found.push_back(line);
            return found;
        };
        const std::vector<std::string> in_lines = lines(input.out);
        const std::vector<std::string> out_lines = lines(result.out);
        ASSERT_EQ(in_lines.size(), 3u);
        ASSERT_EQ(out_lines.size(), 3u);
        EXPECT_NE(in_lines[0].find("WGS 84 / UTM zone 33N"), std::string::npos);
        EXPECT_EQ(out_lines[0], in_lines[0]);
        EXPECT_EQ(in_lines[1], "[500000.0, 10.0, 0.0, 4650000.0, 0.0, -10.0]");
        EXPECT_EQ(out_lines[1], in_lines[1]);
        EXPECT_EQ(in_lines[2], "0.0 lake tifffile.py");
        EXPECT_EQ(out_lines[2], "None None None");
    } else {
        const ToolRun info = run_program(find_program("tiffinfo"), {out}, stem + ".tiffinfo");
        for (const char* line :
             {"  Make: Acme Optics\n", "  Model: CMOS-7\n", "  DateTime: 2024:05:06 07:08:09\n",
              "  Orientation: row 0 top, col 0 lhs\n"})
            EXPECT_NE(info.out.find(line), std::string::npos) << line;
        EXPECT_EQ(info.out.find("Software"), std::string::npos);
    }
}

const PeerCase peer_cases[] = {
    {"TifffileImageJStack", "tifffile"},
    {"GdalGeoTiff", "gdal"},
    {"TiffsetCameraTags", "tiffset"},
};

INSTANTIATE_TEST_SUITE_P(KeptTags, KeptTagsOfPeers, ::testing::ValuesIn(peer_cases), CaseName{});

}  // namespace
