"""tools/live_ring.py keeps offsets of its own, to read the ring file independently of the
engine's struct; they must still be the layout the engine and the plug-in compile."""
import os
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "..", "..", "tools")))

import live_ring  # noqa: E402


def compiled_layout():
    out = subprocess.run([os.environ["CORVALE_RING_LAYOUT"]], capture_output=True, text=True, check=True).stdout
    sizes, fields = {}, {}
    for line in out.splitlines():
        kind, name, *values = line.split()
        if kind == "size":
            sizes[name] = int(values[0])
        else:
            fields[name] = (int(values[0]), int(values[1]))
    return sizes, fields


class LiveRingLayout(unittest.TestCase):
    def test_the_compiled_list_covers_the_whole_header(self):
        sizes, fields = compiled_layout()
        end = 0
        for name, (offset, size) in sorted(fields.items(), key=lambda item: item[1][0]):
            self.assertEqual(offset, end, f"{name} does not follow the field before it")
            end = offset + size
        self.assertEqual(end, sizes["headerSize"])

    def test_sizes_match(self):
        sizes, _ = compiled_layout()
        self.assertEqual(live_ring.HEADER_SIZE, sizes["headerSize"])
        self.assertEqual(live_ring.FILE_SIZE, sizes["fileSize"])
        self.assertEqual(live_ring.CAPACITY, sizes["capacityFrames"])

    def test_every_field_is_at_the_layouts_offset_and_width(self):
        _, fields = compiled_layout()
        unread = {name for name in fields if name.startswith("padding")}
        self.assertEqual(set(live_ring.FIELDS), set(fields) - unread)
        for name, (offset, fmt) in live_ring.FIELDS.items():
            self.assertEqual((offset, struct.calcsize(fmt)), fields[name], name)


if __name__ == "__main__":
    unittest.main()
