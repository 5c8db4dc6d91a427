"""Console mode prints its banner, starts the engine, then prints the pairing QR code; a real
QR reader decodes the printed code to the engine's pairing payload."""
import json
import os
import subprocess
import tempfile
import time
import unittest

from harness import EngineTestCase, curl, PHONE_HOST_SIDE

DARK = "\x1b[40m  \x1b[0m"
LIGHT = "\x1b[47m  \x1b[0m"
HEADER = "Scan QR to pair:\n"
PIXELS_PER_MODULE = 4


def printed_code(log):
    """The rows of cells after the header, up to the empty line; None while incomplete."""
    start = log.find(HEADER)
    if start < 0:
        return None
    end = log.find("\n\n", start + len(HEADER))
    if end < 0:
        return None
    return log[start + len(HEADER):end].split("\n")


def cells_of(row):
    cells = []
    for at in range(0, len(row), len(DARK)):
        cell = row[at:at + len(DARK)]
        if cell not in (DARK, LIGHT):
            raise AssertionError(f"unexpected console text {cell!r} at {at} in {row[:80]!r}")
        cells.append(cell == DARK)
    return cells


def decode_with_zbar(grid):
    """Writes the cells as a plain PBM picture and lets zbarimg read it."""
    size = len(grid) * PIXELS_PER_MODULE
    lines = [f"P1\n{size} {size}"]
    for row in grid:
        pixels = " ".join("1" if dark else "0" for dark in row for _ in range(PIXELS_PER_MODULE))
        lines += [pixels] * PIXELS_PER_MODULE
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "code.pbm")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        done = subprocess.run(["zbarimg", "-q", "--raw", "--nodbus", path], capture_output=True, text=True)
    return done.returncode, done.stdout.rstrip("\n")


class ConsoleQr(EngineTestCase):
    engine_args = ("--cli", "--disable-bluetooth")

    def wait_for_code(self, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            rows = printed_code(self.engine.log())
            if rows is not None:
                return rows
            time.sleep(0.05)
        raise AssertionError("no QR code printed:\n" + self.engine.log())

    def test_banner_start_then_readable_code(self):
        rows = self.wait_for_code()
        log = self.engine.log()
        banner = log.find("Starting Corvale Engine CLI Mode...\n")
        started = log.find("Corvale Server Started. HTTP Port: 8080. Bluetooth: Disabled\n")
        # The engine is built before the banner (its live-mic receiver may log first); the
        # server starts after it, and the code follows the start.
        self.assertGreaterEqual(banner, 0, log)
        self.assertNotIn("HTTP receiver listening", log[:banner])
        self.assertTrue(banner < started < log.find(HEADER), log)

        grid = [cells_of(row) for row in rows]
        self.assertEqual({len(row) for row in grid}, {len(grid)})
        width = len(grid)
        self.assertEqual((width - 4 - 17) % 4, 0, "a QR symbol is 17 + 4 * version modules wide")
        for y, row in enumerate(grid):
            for x, dark in enumerate(row):
                if x < 2 or y < 2 or x >= width - 2 or y >= width - 2:
                    self.assertFalse(dark, f"border cell {x},{y} is dark")
        # The finder pattern's corner sits just inside the border.
        self.assertTrue(grid[2][2] and grid[2][width - 3] and grid[width - 3][2])

        status, text = decode_with_zbar(grid)
        self.assertEqual(status, 0, "zbarimg found no code")
        decoded = json.loads(text)
        self.assertIn(PHONE_HOST_SIDE, [c["host"] for c in decoded["candidates"]])

        reply = curl(self.net, "desktop", "GET", "/api/v1/pairing-payload")
        self.assertEqual(reply.status, 200, reply)
        served = json.loads(reply.json()["qrPayload"])
        self.assertEqual({k: v for k, v in decoded.items() if k != "createdAt"},
                         {k: v for k, v in served.items() if k != "createdAt"})
        self.assertEqual(decoded["pairingToken"], self.engine.identity()["pairingToken"])

        # Console mode keeps serving without any plug-in lease.
        self.assertIsNone(self.engine.process.poll())


if __name__ == "__main__":
    unittest.main()
