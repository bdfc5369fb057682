#!/usr/bin/python3
"""What a user with numpy and tifffile would run in place of pixdif, for the benchmark.

    numpy_peer.py FIRST SECOND OUTPUT OFFSET   (FIRST + OFFSET - SECOND), wrapped to SECOND's bits
    numpy_peer.py --folder FRAMES SECOND OUTPUTS OFFSET
                                               the same for every FRAMES/*.tif, in one process, into
                                               OUTPUTS under the frame's name
    numpy_peer.py --same EXPECTED ACTUAL       exit 1 unless both files hold the same samples

Stacks are read whole, every page: a second input of one page is subtracted from every page of the
first, one of as many pages page by page, and the result is written as a stack.

Debian's tifffile comes without imagecodecs, so it cannot decode LZW or Zstandard: such files are
read through Pillow (libtiff), which is what that user would fall back on. Only 8 and 16-bit samples are handled.
PEER_COMPRESSION=zlib in the environment writes a result Deflate-compressed with the horizontal predictor, at
tifffile's default level (Debian's tifffile encodes neither LZW nor Zstandard).
"""
import os
import sys

import numpy as np
import tifffile


def read(path):
    """Every page of the file, as a list of arrays."""
    with tifffile.TiffFile(path) as tif:
        if tif.pages[0].compression not in (tifffile.COMPRESSION.LZW, tifffile.COMPRESSION.ZSTD):
            return [page.asarray() for page in tif.pages]
    from PIL import Image, ImageSequence

    with Image.open(path) as image:
        return [np.asarray(frame) for frame in ImageSequence.Iterator(image)]


def difference(first, second, offset):
    bits = second.dtype.itemsize * 8
    kind = {8: np.uint8, 16: np.uint16}[bits]
    # In the result's own width numpy's arithmetic wraps just as the stored low bits do.
    result = first.astype(kind)
    result += kind(offset % (1 << bits))
    result -= second.astype(kind, copy=False)
    return result


def same(expected_path, actual_path):
    expected_pages, actual_pages = read(expected_path), read(actual_path)
    if len(expected_pages) != len(actual_pages):
        return f"{actual_path}: {len(actual_pages)} pages, expected {len(expected_pages)}"
    for expected, actual in zip(expected_pages, actual_pages):
        fault = same_page(expected, actual, actual_path)
        if fault:
            return fault
    return None


def same_page(expected, actual, actual_path):
    if expected.shape != actual.shape or expected.dtype.itemsize != actual.dtype.itemsize:
        return f"{actual_path}: {actual.shape} {actual.dtype}, expected {expected.shape} {expected.dtype}"
    wrong = np.flatnonzero(expected.astype(np.uint16) != actual.astype(np.uint16))
    if wrong.size:
        row, column = divmod(int(wrong[0]), expected.shape[1])
        return (f"{actual_path}: {wrong.size} samples differ, the first at row {row}, column {column}: "
                f"{actual[row, column]}, expected {expected[row, column]}")
    return None


def main(argv):
    if len(argv) == 4 and argv[1] == "--same":
        fault = same(argv[2], argv[3])
        if fault:
            print(fault, file=sys.stderr)
            return 1
        return 0
    if len(argv) == 6 and argv[1] == "--folder":
        frames, second_path, outputs, offset = argv[2], argv[3], argv[4], int(argv[5])
        second = read(second_path)[0]
        for name in sorted(os.listdir(frames)):
            if name.endswith(".tif"):
                result = difference(read(os.path.join(frames, name))[0], second, offset)
                tifffile.imwrite(os.path.join(outputs, name), result, byteorder=">", photometric="minisblack")
        return 0
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    first, second = read(argv[1]), read(argv[2])
    if len(second) == 1:
        second = second * len(first)
    result = [difference(a, b, int(argv[4])) for a, b in zip(first, second)]
    compression = os.environ.get("PEER_COMPRESSION")
    compressed = dict(compression=compression, predictor=True) if compression else {}
    tifffile.imwrite(argv[3], result[0] if len(result) == 1 else np.stack(result), byteorder=">",
                     photometric="minisblack", **compressed)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
