"""The engine program's start, stop, single-instance rule and identity file."""
import json
import os
import shutil
import tempfile
import signal
import socket
import subprocess
import time
import unittest

from harness import Engine, TestNetwork, curl, last_server_line, run


class EngineLifecycle(unittest.TestCase):
    def setUp(self):
        self.net = TestNetwork()
        self.addCleanup(self.net.close)

    def start(self, *args, home=None):
        engine = Engine(self.net, args or ("--plugin-managed", "--disable-bluetooth"), home=home)
        self.addCleanup(engine.close)
        return engine

    def test_background_start_and_orderly_stop(self):
        engine = self.start()
        engine.wait_ready()
        # The server thread writes its listening and interface lines after it reports bound,
        # so they may come just after "Started"; the interface line is the last of them.
        self.assertTrue(engine.wait_for_log(
            "  Network interface: 10.77.0.1 [lan0] route=unknown label=Network status=OK"), engine.log())
        log = engine.log()
        self.assertIn("HTTP receiver listening on 0.0.0.0:8080", log)
        self.assertIn("Status: Listening on all interfaces (0.0.0.0)", log)
        self.assertIn("Corvale Server Started. HTTP Port: 8080. Bluetooth: Disabled", log)
        self.assertTrue(os.path.isdir(engine.recordings_path()))

        with open(engine.config_path()) as f:
            text = f.read()
        self.assertEqual(text, json.dumps(json.loads(text), indent=4, sort_keys=True))
        self.assertEqual(os.stat(engine.config_path()).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(engine.config_path())).st_mode & 0o777, 0o700)

        self.assertEqual(curl(self.net, "desktop", "GET", "/api/v1/status").json()["app"], "Corvale")

        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                if sig != signal.SIGTERM:
                    engine = self.start()
                    engine.wait_ready()
                engine.signal(sig)
                self.assertEqual(engine.wait_exit(), 0, engine.log())
                log = engine.log()
                self.assertEqual(last_server_line(log), "Corvale Server Stopped.", log)

    def test_bluetooth_flag_and_ignored_arguments(self):
        cases = [
            (("--plugin-managed", "--disable-bluetooth"), "Disabled"),
            (("--DISABLE-BLUETOOTH",), "Enabled"),
            (("-disable-bluetooth", "--whatever"), "Enabled"),
        ]
        for args, state in cases:
            with self.subTest(args=args):
                engine = self.start(*args)
                engine.wait_ready()
                self.assertIn(f"Bluetooth: {state}", engine.log())
                engine.signal()
                self.assertEqual(engine.wait_exit(), 0)

    def test_bluetooth_listener_without_an_adapter(self):
        # These machines' kernels have no Bluetooth, so the listener cannot start; a kernel
        # with Bluetooth but no adapter fails at the bind, one with an adapter listens.
        home = tempfile.mkdtemp(prefix="corvale-e2e-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        recordings = os.path.join(home, "Music", "Corvale", "Recordings")
        os.makedirs(recordings)
        stale = ["2026-01-31_09-05-07_Verse_48000Hz_16bit_mono.tmp",
                 "2026-01-31_09-05-07_Verse_48000Hz_16bit_mono.tmp.json.tmp"]
        for name in stale + ["keep.txt"]:
            with open(os.path.join(recordings, name), "wb") as f:
                f.write(b"x")

        engine = self.start("--plugin-managed", home=home)
        engine.wait_ready()
        self.assertTrue(engine.wait_for_log("[BT] ", 5), engine.log())
        bt_lines = [line for line in engine.log().splitlines() if line.startswith("[BT] ")]
        self.assertEqual(len(bt_lines), 1, engine.log())
        self.assertRegex(bt_lines[0], r"^\[BT\] (Failed to create Bluetooth socket\.|Failed to bind Bluetooth socket\."
                                      r"|Listening on RFCOMM port \d+)$")
        self.assertIn("Bluetooth: Enabled", engine.log())
        self.assertEqual(curl(self.net, "phone", "GET", "/api/v1/status").status, 200)
        self.assertEqual(sorted(os.listdir(recordings)), ["keep.txt"])

        started = time.monotonic()
        engine.signal()
        self.assertEqual(engine.wait_exit(), 0)
        self.assertLess(time.monotonic() - started, 3)
        self.assertEqual(last_server_line(engine.log()), "Corvale Server Stopped.")

        quiet = self.start("--plugin-managed", "--disable-bluetooth")
        quiet.wait_ready()
        self.assertNotIn("[BT] ", quiet.log())

    def hold_port(self):
        # Something else owns 8080 on all interfaces of the desktop.
        holder = subprocess.Popen(self.net.exec_prefix("desktop") + [
            "/usr/bin/python3", "-c",
            "import socket,time\n"
            "s=socket.socket(); s.bind(('0.0.0.0',8080)); s.listen(); print('bound',flush=True); time.sleep(120)"],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "bound")

    def test_port_taken_background_mode_quits(self):
        self.hold_port()
        engine = self.start()
        started = time.monotonic()
        code = engine.wait_exit(10)
        self.assertIsNotNone(code, "background engine kept running without its port")
        self.assertLess(time.monotonic() - started, 5)
        self.assertIn("Corvale Server could not bind HTTP port 8080.", engine.log())
        self.assertNotIn("Corvale Server Started.", engine.log())

    def test_port_taken_console_mode_keeps_running(self):
        self.hold_port()
        engine = self.start("--cli", "--disable-bluetooth")
        self.assertTrue(engine.wait_for_log("Corvale Server could not bind HTTP port 8080."), engine.log())
        self.assertIn("Starting Corvale Engine CLI Mode...", engine.log())
        time.sleep(1)
        self.assertIsNone(engine.process.poll())
        # Console mode has no message loop: a termination signal ends it at once.
        engine.signal(signal.SIGTERM)
        self.assertIsNotNone(engine.wait_exit(5))

    def test_second_launch_exits_and_changes_nothing(self):
        first = self.start()
        first.wait_ready()
        with open(first.config_path(), "rb") as f:
            before = f.read()
        mtime = os.stat(first.config_path()).st_mtime_ns

        for args in (("--plugin-managed", "--disable-bluetooth"), ("--cli",)):
            with self.subTest(args=args):
                second = Engine(self.net, args, home=first.home)
                started = time.monotonic()
                self.assertEqual(second.wait_exit(5), 0)
                self.assertLess(time.monotonic() - started, 3)
                second.log_file.close()

        with open(first.config_path(), "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(os.stat(first.config_path()).st_mtime_ns, mtime)
        self.assertIsNone(first.process.poll())
        self.assertEqual(curl(self.net, "desktop", "GET", "/api/v1/status").status, 200)
        self.assertEqual(first.log().count("Corvale Server Started."), 1)
        self.assertNotIn("Corvale Server", second.log())

    def test_restart_keeps_identity_byte_identical(self):
        engine = self.start()
        engine.wait_ready()
        engine.signal()
        engine.wait_exit()
        with open(engine.config_path(), "rb") as f:
            first = f.read()

        again = self.start(home=engine.home)
        again.wait_ready()
        status = curl(self.net, "phone", "GET", "/api/v1/status").json()
        again.signal()
        again.wait_exit()
        with open(engine.config_path(), "rb") as f:
            self.assertEqual(f.read(), first)
        self.assertEqual(status["desktopId"], json.loads(first)["desktopId"])


if __name__ == "__main__":
    unittest.main()
