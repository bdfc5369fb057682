#!/usr/bin/python3
"""What a batch over a folder of frames cannot beat, for the benchmark: one process that reads
every frame's bytes and writes as many into a new file, renamed over the output of the frame's name,
as the tool does. Nothing is decoded or computed.

    folder_floor.py FRAMES OUTPUTS    every FRAMES/*.tif copied so into OUTPUTS

The bytes go through one buffer in user space, as the tool's do: the kernel's copy calls
(sendfile, copy_file_range) would skip a copy that no tool that computes can skip.
"""
import os
import sys

CHUNK = 1 << 20


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    frames, outputs = argv[1], argv[2]
    buffer = bytearray(CHUNK)
    view = memoryview(buffer)
    new = os.path.join(outputs, ".folder-floor")
    for name in sorted(os.listdir(frames)):
        if not name.endswith(".tif"):
            continue
        with open(os.path.join(frames, name), "rb", buffering=0) as source, \
                open(new, "wb", buffering=0) as target:
            while True:
                count = source.readinto(buffer)
                if not count:
                    break
                target.write(view[:count])
        os.rename(new, os.path.join(outputs, name))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
