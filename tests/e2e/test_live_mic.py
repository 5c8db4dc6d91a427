"""The live microphone end to end: the phone simulator in the phone's namespace starts a
session and streams; the test reads the ring file the engine maps, and the live routes."""
import json
import time
import unittest

from harness import (Engine, EngineTestCase, LeaseKeeper, TestNetwork, curl, NEIGHBOUR_HOST_SIDE, PHONE_HOST_SIDE, PUBLIC_HOST_SIDE)
from live_helpers import (PhoneStream, RingWatcher, arrival_to_ring_ms, latency_modes, live_status, phone_sim, run_sim,
                          send_packets, stream_only, wait_for_state, wait_until_sim_taken, wait_until_taken)
import live_ring

SESSION_CHANGED = '{"ok":false,"error":"Live session has expired or changed"}'

STATUS_KEYS = sorted("""
    isStreaming active state startedBy stoppedBy stopReason updatedAtMs lastPacketAtMs lastHeartbeatMs lastReadAgeMs
    sampleRate channels bitDepth latencyMode currentLevelDb packetsReceived packetsLost packetLossPercent jitterMs
    estimatedLatencyMs ringBufferFillMs jitterBufferFillMs sharedMemoryFillMs packetDurationMs jitterBufferTargetMs
    jitterBufferMinMs jitterBufferMaxMs pluginBufferFillMs sharedMemoryTargetMs pluginSafetyBufferMs lastPacketAgeMs
    udpPort bytesReceived framesWritten framesRead underrunCount overrunCount lateBufferDropCount
    packetReceivedTimestampNs sharedMemoryWriteTimestampNs androidCaptureTimestampNs androidPacketCreatedTimestampNs
    androidPacketSentTimestampNs generation currentRmsDb activeRoute sessionId ipcValid ipcVersion ipcExpectedVersion
    ipcFileSize ipcExpectedSize pluginReadActive sessionGeneration""".split())

START_KEYS = sorted("""ok sessionId sessionGeneration udpPort udpHost routeType selectedInterfaceName activeHost sampleRate
    channels format packetDurationMs jitterBufferTargetMs jitterBufferMinMs jitterBufferMaxMs estimatedLatencyMs status
    udpHosts""".split())

# mode: (packet ms, target ms, target frames, safety frames, jitter the test adds: half the target
# in whole 5 ms), the frames at 48 kHz
MODES = {name: (m["packetDurationMs"], m["jitterBufferTargetMs"], m["jitterBufferTargetMs"] * 48,
                m["pluginSafetyBufferMs"] * 48, m["jitterBufferTargetMs"] // 10 * 5)
         for name, m in latency_modes().items()}


def indented(body):
    return json.dumps(json.loads(body), indent=4, sort_keys=True)


class LiveMic(EngineTestCase):
    network_options = {"neighbour": True}
    keep_lease = True

    def setUp(self):
        super().setUp()
        self.auth = self.engine.pairing_headers()
        self.desktop_id = self.engine.identity()["desktopId"]

    def post(self, where, path, body, headers=None):
        return curl(self.net, where, "POST", path, body=body if isinstance(body, str) else json.dumps(body),
                    headers=self.auth if headers is None else headers)

    def start(self, where="phone", **fields):
        body = dict({"desktopId": self.desktop_id, "latencyMode": "balanced"}, **fields)
        return self.post(where, "/api/v1/live/start-session", body)

    def ring(self):
        return live_ring.LiveRing(self.engine.ring_path())

    def stream(self, started):
        """The phone streams from now on, so the calls that follow may take their time."""
        stream = PhoneStream(self.net, started)
        stream.start()
        self.addCleanup(stream.stop)
        status, _ = wait_for_state(self.net, ("streaming",), timeout=10)
        self.assertEqual(status["state"], "streaming", status)
        return stream

    @staticmethod
    def first_written(report):
        # The first packet to arrive opens the sequence; earlier ones that jitter held back
        # arrive late and are dropped.
        return report["sent"][0][0]

    def assert_tone(self, ring, report, packet_frames, fmt=0):
        first, base = report["firstSeq"], self.first_written(report)
        lost = set(report["lost"])
        self.assertEqual(ring["writeIndex"], (first + report["count"] - base) * packet_frames)
        oldest = ring["writeIndex"] - live_ring.CAPACITY  # the ring holds the last second
        for seq in range(base, first + report["count"]):
            if (seq - base) * packet_frames < oldest:
                continue
            got = ring.frames((seq - base) * packet_frames, packet_frames)
            want = [0.0] * packet_frames if seq in lost else phone_sim.expected_frames(first, seq, packet_frames, fmt=fmt)
            self.assertTrue(all(abs(a - b) < 1e-6 for a, b in zip(got, want)), f"packet {seq} differs in the ring")

    # ------------------------------------------------------------------------------------------

    def test_status_and_start_replies(self):
        reply = curl(self.net, "phone", "GET", "/api/v1/live/status")
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.content_type.split(";")[0], "application/json")
        self.assertEqual(reply.body, indented(reply.body), "sorted keys, 4-space indent")
        status = reply.json()
        self.assertEqual(sorted(status), STATUS_KEYS)
        for key, value in {"state": "idle", "sessionId": "", "jitterBufferMaxMs": 150, "activeRoute": "unknown",
                           "ipcExpectedSize": 192240, "ipcFileSize": 192240, "ipcValid": True, "ipcVersion": 3,
                           "isStreaming": False, "estimatedLatencyMs": 0, "currentLevelDb": -100.0,
                           "packetLossPercent": 0.0}.items():
            self.assertEqual(status[key], value, key)

        ping = curl(self.net, "neighbour", "POST", "/api/v1/live/ping")
        self.assertEqual(ping.status, 200)
        self.assertTrue(ping.json()["ok"])
        self.assertIsInstance(ping.json()["timestamp"], int)

        # Over loopback (a USB forward, say) nothing matches, even with LAN interfaces up.
        loopback = self.start("desktop")
        self.assertEqual(loopback.status, 409)
        self.assertEqual(loopback.json()["error"], "Could not match request route to a reachable Engine interface.")
        self.assertEqual(sorted(c["host"] for c in loopback.json()["availableCandidates"]),
                         [PHONE_HOST_SIDE, NEIGHBOUR_HOST_SIDE])
        self.assertEqual(sorted(loopback.json()["availableCandidates"][0]), ["displayName", "host", "interfaceName", "routeType"])
        self.assertIn("[Live Mic] Rejected start-session: no exact route match for Host=127.0.0.1", self.engine.log())

        for body, status_code, error in [
            ({"desktopId": "someone-else"}, 401, "Invalid desktopId"),
            ({"bitDepth": 32}, 503, "Could not bind UDP socket"),
            ({"sampleRate": 44100}, 503, "Could not bind UDP socket"),
            ({"channels": 2}, 503, "Could not bind UDP socket"),
            ({"sampleRate": 10 ** 30}, 503, "Could not bind UDP socket"),
        ]:
            reply = self.start(**body)
            self.assertEqual((reply.status, reply.json()), (status_code, {"ok": False, "error": error}), body)
        bad = self.post("phone", "/api/v1/live/start-session", "{not json")
        self.assertEqual(bad.status, 400)
        self.assertTrue(bad.json()["error"].startswith("Invalid request format: "), bad)
        wrong_type = self.post("phone", "/api/v1/live/start-session", {"desktopId": self.desktop_id, "latencyMode": 5})
        self.assertEqual(wrong_type.status, 400)
        self.assertIn("[Live Mic] Rejected: desktopId mismatch. Got 'someone-else' expected '" + self.desktop_id + "'",
                      self.engine.log())

        reply = self.start(latencyMode="stable", bitDepth=24)
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.body, indented(reply.body))
        started = reply.json()
        self.assertEqual(sorted(started), START_KEYS)
        expected = {"ok": True, "format": "pcm_s24le", "packetDurationMs": 30, "jitterBufferTargetMs": 180,
                    "jitterBufferMinMs": 100, "jitterBufferMaxMs": 300, "estimatedLatencyMs": 30, "status": "starting",
                    "udpHost": PHONE_HOST_SIDE, "activeHost": PHONE_HOST_SIDE, "routeType": "unknown",
                    "selectedInterfaceName": "lan0", "sampleRate": 48000, "channels": 1}
        self.assertEqual({k: started[k] for k in expected}, expected)
        self.assertEqual(sorted(started["udpHosts"]), [PHONE_HOST_SIDE, NEIGHBOUR_HOST_SIDE])
        self.assertEqual(len(started["sessionId"]), 36)
        self.assertIn(f"[Live Mic] Started session on UDP port {started['udpPort']} (udpHost: {PHONE_HOST_SIDE}, "
                      "iface: lan0, route: unknown)", self.engine.log())

        status = live_status(self.net)
        self.assertEqual(status["sessionId"], started["sessionId"][:8], "only a prefix of the id is shown")
        self.assertEqual((status["state"], status["latencyMode"], status["bitDepth"]), ("starting", "stable", 24))
        self.assertEqual(status["generation"], started["sessionGeneration"])
        self.assertEqual(status["sessionGeneration"], started["sessionGeneration"])
        self.assertEqual(status["udpPort"], started["udpPort"])

        self.stream(started)
        session, generation = started["sessionId"], started["sessionGeneration"]
        for body, code, text in [
            ({"sessionId": session, "generation": generation - 1}, 409, SESSION_CHANGED),
            ({"sessionId": session[:8], "generation": generation}, 409, SESSION_CHANGED),
            ({}, 409, SESSION_CHANGED),
        ]:
            reply = self.post("phone", "/api/v1/live/heartbeat", body)
            self.assertEqual((reply.status, reply.body), (code, text), body)
        bad = self.post("phone", "/api/v1/live/heartbeat", "[1,")
        self.assertEqual(bad.status, 400)
        self.assertFalse(bad.json()["ok"])
        # The parser's message quotes the invalid bytes; the reply still goes out, with them replaced.
        for path, prefix in [("/api/v1/live/heartbeat", ""), ("/api/v1/live/start-session", "Invalid request format: ")]:
            raw = curl(self.net, "phone", "POST", path, body=b'{"sessionId": "\xff\xfe\x80"}', headers=self.auth)
            self.assertEqual(raw.status, 400, raw)
            self.assertFalse(raw.json()["ok"])
            self.assertTrue(raw.json()["error"].startswith(prefix) and "\ufffd" in raw.json()["error"], raw)
        ok = self.post("phone", "/api/v1/live/heartbeat", {"sessionId": session, "generation": generation})
        self.assertEqual(ok.json(), {"ok": True, "active": True, "state": "streaming", "sessionGeneration": generation})

    def test_tone_reaches_the_ring_in_every_mode(self):
        for mode, (packet_ms, target_ms, target_frames, safety_frames, jitter) in MODES.items():
            with self.subTest(mode=mode):
                fmt = 1 if mode == "remote" else 0  # the packets' own format byte decides, whatever the bit depth
                watcher = RingWatcher(self.engine.ring_path())
                watcher.start()
                report = run_sim(self.net, self.engine, "--mode", mode, "--seconds", "0.6", "--jitter-ms", str(jitter),
                                 "--format", str(fmt), "--bit-depth", "24" if fmt else "16", "--linger-ms", "50")
                self.assertEqual(report["start"]["status"], 200, report["start"])
                wait_until_sim_taken(self.net, self.engine, report)
                watcher.stop()
                frames = report["packetFrames"]
                self.assertEqual(frames, packet_ms * 48)

                with self.ring() as ring:
                    header = ring.header()
                    self.assertEqual(header["magic"], b"CVLM")
                    self.assertEqual(header["version"], 3)
                    self.assertEqual(header["generation"], report["start"]["body"]["sessionGeneration"])
                    self.assertEqual(header["liveFlag"], 1)
                    self.assertEqual(header["routeType"], "unknown")
                    self.assertEqual(header["packetDurationMs"], packet_ms)
                    self.assertEqual(header["targetLatencyFrames"], target_frames)
                    self.assertEqual(header["safetyFrames"], safety_frames)
                    self.assertEqual(header["packetsReceived"], report["count"])
                    self.assertGreater(header["androidPacketSentTimestampNs"], 0)
                    self.assert_tone(ring, report, frames, fmt)

                status = live_status(self.net)
                late = self.first_written(report) - report["firstSeq"]
                self.assertLessEqual(late, jitter // packet_ms + 1)
                self.assertEqual((status["state"], status["packetsLost"], status["packetsReceived"]),
                                 ("streaming", 0, report["count"] - late))
                self.assertGreater(status["currentRmsDb"], -12.0)
                # In-order audio goes to the ring on arrival; reordered audio waits for its
                # predecessors, never longer than the mode's jitter target.
                delays = arrival_to_ring_ms(watcher, report, self.first_written(report))
                self.assertEqual(len(delays), report["count"] - late)
                self.assertLess(max(delays.values()), target_ms + 30, sorted(delays.values())[-5:])

    def test_jitter_loss_reordering_duplication_and_skew(self):
        report = run_sim(self.net, self.engine, "--seconds", "2", "--jitter-ms", "20", "--loss", "0.05",
                         "--reorder", "0.05", "--duplicate", "0.05", "--skew-ppm", "300", "--protect", "8",
                         "--seed", "7", "--heartbeat-ms", "500", "--linger-ms", "50")
        wait_until_sim_taken(self.net, self.engine, report)
        self.assertGreater(len(report["lost"]), 0)
        self.assertTrue(any(dup for _, _, dup in report["sent"]))
        self.assertTrue(all(code == 200 for code in report["heartbeats"]), report["heartbeats"])
        status = live_status(self.net)
        self.assertEqual(status["packetsLost"], len(report["lost"]))
        lost = len(report["lost"])
        self.assertAlmostEqual(status["packetLossPercent"], lost / (lost + status["packetsReceived"]), places=6)
        with self.ring() as ring:
            self.assertGreaterEqual(ring["droppedFrames"], len(report["lost"]) * 960)
            self.assert_tone(ring, report, 960)

    def test_stop_from_loopback_and_from_the_phone(self):
        started = self.start().json()
        send_packets(self.net, started, 10)
        wait_until_taken(self.net, self.engine, 10, started["udpPort"])
        with self.ring() as ring:
            self.assertEqual(ring["writeIndex"], 9600)

        # The plug-in's Stop button: loopback, no pairing headers, no session named.
        reply = self.post("desktop", "/api/v1/live/stop-session", {"stoppedBy": "plugin", "reason": "user_stop"}, headers={})
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.body, indented(reply.body))
        self.assertEqual(reply.json(), {"ok": True, "status": "stopped", "stoppedBy": "plugin", "stopReason": "user_stop",
                                        "sessionGeneration": started["sessionGeneration"]})
        self.assertIn("[Live Mic] Session stopped via API by plugin reason=user_stop", self.engine.log())
        status = live_status(self.net)
        self.assertEqual((status["state"], status["stoppedBy"], status["isStreaming"]), ("stopped", "plugin", False))
        with self.ring() as ring:
            self.assertEqual((ring["liveFlag"], ring["rmsDb"], ring["writeIndex"]), (0, -100.0, 9600))
        send_packets(self.net, started, 10)
        with self.ring() as ring:
            self.assertEqual(ring["writeIndex"], 9600, "a stopped session takes no audio")

        started = self.start().json()
        stream = self.stream(started)
        session, generation = started["sessionId"], started["sessionGeneration"]
        empty = self.post("phone", "/api/v1/live/stop-session", "")
        self.assertEqual((empty.status, empty.body), (400, ""))
        unpaired = self.post("phone", "/api/v1/live/stop-session", {"sessionId": session, "generation": generation}, headers={})
        self.assertEqual(unpaired.status, 401)
        stale = self.post("phone", "/api/v1/live/stop-session", {"sessionId": session, "generation": generation - 1})
        self.assertEqual((stale.status, stale.body), (409, SESSION_CHANGED))
        garbled = self.post("phone", "/api/v1/live/stop-session", "{")
        self.assertEqual((garbled.status, garbled.body), (400, '{"ok":false,"error":"Invalid stop request"}'))
        self.assertEqual(live_status(self.net)["state"], "streaming", "refused stops leave the session running")

        reply = self.post("phone", "/api/v1/live/stop-session",
                          {"sessionId": session, "generation": generation, "stoppedBy": "android", "reason": "user_stop"})
        self.assertEqual(reply.json()["stoppedBy"], "android")
        self.assertEqual(live_status(self.net)["state"], "stopped")
        stream.stop()

        reply = self.post("desktop", "/api/v1/live/stop-session", "", headers={})
        self.assertEqual((reply.json()["stoppedBy"], reply.json()["stopReason"]), ("unknown", "user_stop"))

    def test_generation_numbers_out_of_range_are_refused_not_converted(self):
        started = self.start().json()
        self.stream(started)
        session, generation = started["sessionId"], started["sessionGeneration"]
        invalid_generation = {"ok": False, "error": "Invalid generation"}
        invalid_stop = '{"ok":false,"error":"Invalid stop request"}'
        rows = [  # generation as sent, heartbeat reply (None: the reader's type error)
            ("1e300", invalid_generation),
            ("-1", invalid_generation),
            (str(2 ** 64), invalid_generation),
            ("1.5", invalid_generation),
            ('"7"', None),
        ]
        for value, heartbeat in rows:
            with self.subTest(value=value):
                body = '{"sessionId": "%s", "generation": %s}' % (session, value)
                reply = self.post("phone", "/api/v1/live/heartbeat", body)
                self.assertEqual(reply.status, 400, reply)
                if heartbeat is None:
                    self.assertFalse(reply.json()["ok"])
                    self.assertIn("json.exception.type_error", reply.json()["error"])
                else:
                    self.assertEqual(reply.json(), heartbeat)
                stop = self.post("phone", "/api/v1/live/stop-session", body)
                self.assertEqual((stop.status, stop.body), (400, invalid_stop))
                self.assertEqual(live_status(self.net)["state"], "streaming")
        ok = self.post("phone", "/api/v1/live/heartbeat", {"sessionId": session, "generation": generation})
        self.assertEqual(ok.status, 200, ok)

    def test_other_hosts_cannot_inject(self):
        started = self.start().json()
        # What the status route tells anyone on the LAN, plus the full id as if it had leaked.
        seen = live_status(self.net, "neighbour")
        self.assertEqual(seen["udpPort"], started["udpPort"])
        forged = ["--udp-port", str(started["udpPort"]), "--session-id", started["sessionId"],
                  "--generation", str(seen["generation"]), "--packets", "20"]
        stream_only(self.net, "neighbour", "--udp-host", NEIGHBOUR_HOST_SIDE, *forged)
        stream_only(self.net, "public", "--udp-host", PUBLIC_HOST_SIDE, *forged)
        with self.ring() as ring:
            self.assertEqual((ring["packetsReceived"], ring["writeIndex"], ring["bytesReceived"]), (0, 0, 0))
        # Never streaming; on a loaded machine the two runs above can outlast the first-packet
        # time-out, so the session may have timed out meanwhile.
        self.assertIn(live_status(self.net)["state"], ("starting", "timed_out"))
        log = self.engine.log()
        self.assertNotIn("WARNING", log)
        self.assertNotIn("Ignoring stale", log)

        # The phone starts a session of its own and streams at once, as a phone does: one started
        # here could reach its 3 s first-packet time-out before a busy machine has the
        # simulator running.
        report = run_sim(self.net, self.engine, "--packets", "20")
        self.assertEqual(report["start"]["status"], 200, report["start"])
        wait_until_sim_taken(self.net, self.engine, report)
        # The jitter buffer still holds the last packets when the simulator ends.
        deadline = time.monotonic() + 5
        while True:
            with self.ring() as ring:
                written = ring["writeIndex"]
            if written >= 20 * 960 or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.assertEqual(written, 20 * 960)
        # Still streaming, or timed out 3 s after the last packet on a slow machine: the
        # session's packets are counted either way.
        status = live_status(self.net)
        self.assertEqual((status["sessionId"], status["packetsReceived"]), (report["start"]["body"]["sessionId"][:8], 20))
        self.assertIn(status["state"], ("streaming", "timed_out"))

if __name__ == "__main__":
    unittest.main()
