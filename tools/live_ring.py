"""Reads (and, for a stand-in plug-in, writes) the live-mic ring file the engine maps.

The offsets mirror shared/LiveMicRingLayout.h; the tests read the file at these offsets
independently of the engine's own struct.
"""
import mmap
import os
import stat
import struct
import time

FILE_SIZE = 192240
HEADER_SIZE = 240
CAPACITY = 48000

FIELDS = {
    "magic": (0, "4s"), "version": (4, "<I"), "generation": (8, "<Q"), "sampleRate": (16, "<I"),
    "channels": (20, "<I"), "reserved": (24, "<I"), "capacityFrames": (28, "<I"), "liveFlag": (32, "<B"),
    "writeIndex": (40, "<Q"), "readIndex": (48, "<Q"), "droppedFrames": (56, "<Q"), "overrunCount": (64, "<Q"),
    "underrunCount": (72, "<Q"), "framesWritten": (80, "<Q"), "framesRead": (88, "<Q"),
    "packetsReceived": (96, "<Q"), "bytesReceived": (104, "<Q"), "lastWriteMs": (112, "<Q"), "rmsDb": (120, "<f"),
    "packetDurationMs": (124, "<I"), "targetLatencyFrames": (128, "<I"), "safetyFrames": (132, "<I"),
    "pluginBufferFillMs": (136, "<I"), "hostBlockSize": (140, "<I"), "hostSampleRate": (144, "<I"),
    "lateDropCount": (152, "<Q"), "pluginHeartbeatMs": (160, "<Q"), "lastWriteNs": (168, "<Q"),
    "packetReceivedNs": (176, "<Q"), "androidCaptureTimestampNs": (184, "<Q"),
    "androidPacketCreatedTimestampNs": (192, "<Q"), "androidPacketSentTimestampNs": (200, "<Q"),
    "routeType": (208, "32s"),
}


class LiveRing:
    def __init__(self, path, writable=False):
        self.path = path
        # Never through a link, and never waiting on a FIFO put at the path.
        self.fd = os.open(path, (os.O_RDWR if writable else os.O_RDONLY) | os.O_NOFOLLOW | os.O_NONBLOCK)
        if not stat.S_ISREG(os.fstat(self.fd).st_mode):
            os.close(self.fd)
            raise OSError(f"{path} is not a plain file")
        access = mmap.ACCESS_WRITE if writable else mmap.ACCESS_READ
        self.map = mmap.mmap(self.fd, FILE_SIZE, access=access)

    def close(self):
        self.map.close()
        os.close(self.fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __getitem__(self, name):
        offset, fmt = FIELDS[name]
        value = struct.unpack_from(fmt, self.map, offset)[0]
        if name == "routeType":
            return value.split(b"\0", 1)[0].decode()
        return value

    def __setitem__(self, name, value):
        offset, fmt = FIELDS[name]
        struct.pack_into(fmt, self.map, offset, value)

    def header(self):
        return {name: self[name] for name in FIELDS}

    def frames(self, start, count):
        """Samples of session frames [start, start + count) (the ring keeps the last 48,000)."""
        out = []
        while count > 0:
            slot = start % CAPACITY
            n = min(count, CAPACITY - slot)
            out.extend(struct.unpack_from(f"<{n}f", self.map, HEADER_SIZE + 4 * slot))
            start += n
            count -= n
        return out


def monotonic_ms():
    # CLOCK_MONOTONIC, the clock the engine stamps the ring with.
    return time.monotonic_ns() // 1_000_000
