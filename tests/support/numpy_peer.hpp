// numpy and tifffile as a second opinion on stacks: the result of a run, page by page, against
// first + offset - second computed by numpy from the inputs' frames. Debian's tifffile decodes no
// LZW, so the inputs it reads are uncompressed twins of the ones the tool was given.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "environment.hpp"
#include "run_program.hpp"

namespace tiff_bytes {

// Debian's interpreter, where python3-numpy and python3-tifffile land: a python3 of pyenv or a
// virtual environment earlier on PATH has neither.
inline const std::string& numpy_python() {
    static const std::string python = "/usr/bin/python3";
    return python;
}

// Whether numpy and tifffile can be imported; otherwise the calling test is skipped (failed under CI).
inline bool numpy_peer_ready(const std::string& capture_stem) {
    static const bool ready =
        run_program(numpy_python(), {"-c", "import numpy, tifffile"}, capture_stem + ".numpy").exit_status ==
        0;
    if (!ready)
        skip_or_fail("numpy and tifffile are missing (apt-get install python3-numpy python3-tifffile)");
    return ready;
}

// The frames of a file as tifffile sees them: every page after the first that is a reduced image
// or a mask is passed over. A second input of one frame is subtracted from every frame of the first.
inline constexpr const char* numpy_stack_script = R"(
import sys, numpy as np, tifffile as tf
first, second, result, offset = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def frames(path):
    with tf.TiffFile(path) as tif:
        pages = list(tif.pages)
        kept = [pages[0]] + [p for p in pages[1:]
                             if not (p.subfiletype & 5) and getattr(p.tags.get(255), 'value', 1) != 2]
        return [(p.asarray(), p.bitspersample) for p in kept]
a, b = frames(first), frames(second)
if len(b) == 1:
    b = b * len(a)
with tf.TiffFile(result) as tif:
    r = [(p.asarray(), p.bitspersample) for p in tif.pages]
if len(r) != len(a):
    sys.exit(f'{len(r)} pages, expected {len(a)}')
for k, ((x, _), (y, bits), (z, zbits)) in enumerate(zip(a, b, r)):
    h, w = y.shape
    expected = (x[:h, :w].astype(np.int64) + offset - y.astype(np.int64)) % (1 << bits)
    if zbits != bits or z.shape != y.shape or not (z.astype(np.int64) == expected).all():
        sys.exit(f'page {k + 1} differs')
)";

inline ::testing::AssertionResult numpy_stack_difference(const std::string& first, const std::string& second,
                                                         const std::string& result, int offset,
                                                         const std::string& capture_stem) {
    const ToolRun run =
        run_program(numpy_python(), {"-c", numpy_stack_script, first, second, result, std::to_string(offset)},
                    capture_stem + ".numpy");
    if (run.exit_status == 0 && run.err.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "numpy on " << result << ": status " << run.exit_status << ", " << run.err;
}

}  // namespace tiff_bytes
