"""Remote sessions over WebRTC with aiortc as the singer's phone.

The engine's RemoteSessionHost runs behind a small driver (until the signalling client
drives it) in the desktop namespace; the phone answers the invitation's offer, opens the
same pre-negotiated channels and speaks the control messages. Time limits are shown by
moving the host's monotonic clock, not by waiting."""
import json
import math
import re
import time
import unittest

from harness import PUBLIC_ADDRESS, TestNetwork
from remote_helpers import Driver, Phone, StunResponder, answer_for, security_code
import live_ring  # from tools/, put on the path by remote_helpers

LOST = "Direct connection lost or blocked by NAT/firewall. Try another network and a new invitation."
ICE_TIMEOUT = "Direct ICE connection timed out. Try another network; relay servers are not used."
EXPIRED = "Invitation expired, already used or belongs to another session."
GENERIC = "Remote operation failed. Check recording format, storage and session state."
STATUS_KEYS = {"ok", "state", "error", "sessionId", "phoneName", "securityCode", "approved", "receivingBytes",
               "takeBytes", "expiresAtMs", "cueFeedback", "music"}


class RemoteCase(unittest.TestCase):
    stun = False
    phone_where = "desktop"

    def setUp(self):
        self.net = TestNetwork()
        self.addCleanup(self.net.close)
        self.stun_server = None
        stun_url = "stun:127.0.0.1:9"
        if self.stun:
            self.stun_server = StunResponder(self.net, "public", PUBLIC_ADDRESS)
            self.addCleanup(self.stun_server.close)
            stun_url = f"stun:{PUBLIC_ADDRESS}:3478"
        self.driver = Driver(self.net, stun_url=stun_url)
        self.addCleanup(self.driver.close)
        self.phone = self.new_phone()

    def new_phone(self):
        phone = Phone(self.net, self.phone_where)
        self.addCleanup(phone.close)
        return phone

    def invite(self):
        status = self.driver.call("invite", stun=self.stun)
        self.assertEqual(status["state"], "invitation", status)
        return status["invitation"]

    def connect(self, approve=True, hello=None, phone=None):
        phone = phone or self.phone
        invitation = self.invite()
        answer = phone.answer(invitation["sdp"])
        self.assertEqual(answer["event"], "answer", answer)
        status = self.driver.call("answer", answer=answer_for(invitation, answer["sdp"], name="Ana"))
        self.assertEqual(status["state"], "connecting", status)
        phone.wait(lambda e: e.get("event") == "open" and e["channel"] == "control")
        phone.wait(lambda e: e.get("event") == "open" and e["channel"] == "audio")
        if approve:
            phone.control(hello or {"type": "hello"})
            phone.wait_message("waiting")
            self.assertEqual(self.driver.call("approve")["state"], "connected")
            phone.wait_message("approved")
        return invitation, answer["sdp"]

    def status(self):
        return self.driver.call("status")


class LoopbackSessionTest(RemoteCase):
    """Loopback-only ICE (no STUN server, no music track): the phone runs beside the host."""

    def test_hello_approval_heartbeat_and_end_from_the_host(self):
        invitation = self.invite()
        self.assertEqual(set(invitation), {"app", "desktopId", "expiresAtMs", "name", "sdp", "sessionId", "type", "v"})
        self.assertEqual((invitation["app"], invitation["type"], invitation["v"]), ("CorvaleRemote", "offer", 1))
        self.assertRegex(invitation["sessionId"], r"^[0-9a-f]{32}$")
        self.assertAlmostEqual(invitation["expiresAtMs"], time.time() * 1000 + 600000, delta=30000)
        candidates = [l for l in invitation["sdp"].split("\r\n") if l.startswith("a=candidate:")]
        self.assertTrue(candidates and all(" 127.0.0.1 " in c for c in candidates), candidates)
        self.assertNotIn("m=audio", invitation["sdp"])

        answer = self.phone.answer(invitation["sdp"])
        status = self.driver.call("answer", answer=answer_for(invitation, answer["sdp"], name="Ana"))
        self.assertEqual(set(status), STATUS_KEYS)
        self.assertEqual((status["state"], status["phoneName"]), ("connecting", "Ana"))
        self.assertEqual(status["securityCode"], security_code(invitation["sdp"], answer["sdp"]))
        self.assertRegex(status["securityCode"], r"^[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}$")
        self.phone.wait(lambda e: e.get("event") == "open" and e["channel"] == "control")

        self.phone.control({"type": "heartbeat"})  # before approval: stamped, not answered
        self.phone.control({"type": "hello", "name": "Other"})
        self.assertEqual(self.phone.wait_message("waiting"), {"type": "waiting", "sessionId": invitation["sessionId"]})
        status = self.status()
        self.assertEqual((status["state"], status["phoneName"], status["approved"]), ("approval", "Ana", False))

        status = self.driver.call("approve")
        self.assertEqual((status["state"], status["approved"]), ("connected", True))
        self.assertEqual(self.phone.wait_message("approved"), {"type": "approved", "sessionId": invitation["sessionId"]})
        self.assertEqual(self.driver.call("approve")["error"], "No pending approval.")

        self.phone.request({"type": "hello"}, "approved")
        self.assertEqual(self.phone.request({"type": "heartbeat"}, "heartbeat"),
                         {"type": "heartbeat", "sessionId": invitation["sessionId"]})
        self.assertEqual(len(self.phone.messages("heartbeat")), 1)

        self.assertEqual(self.driver.call("end"), {"ok": True, "state": "idle"})
        self.assertEqual(self.phone.wait_message("ended"), {"type": "ended"})
        self.phone.wait(lambda e: e.get("event") == "channel_close")
        self.assertEqual(self.driver.call("approve")["error"], "No incoming session.")

    def test_control_messages_both_ways(self):
        invitation, _ = self.connect()
        sid = invitation["sessionId"]
        phone = self.phone

        for message, stored in [
            ({"bufferMs": -5, "underruns": -2, "decodedFrames": 7, "packetLossPercent": 140},
             {"bufferMs": 0, "underruns": 0, "decodedFrames": 7, "packetLossPercent": 100.0}),
            ({"bufferMs": 20000, "underruns": 3}, {"bufferMs": 10000, "underruns": 3, "decodedFrames": 0}),
        ]:
            phone.control(dict(message, type="cue_feedback", sessionId=sid))
            phone.control(dict(message, type="cue_feedback", sessionId="0" * 32, bufferMs=1))  # other session
            phone.request({"type": "heartbeat"}, "heartbeat")  # the reply orders the check after the feedback
            self.assertEqual(self.status()["cueFeedback"], stored)

        # Unknown types are ignored; a text that is not JSON gets the generic error.
        phone.control({"type": "something_new"})
        phone.control("{not json")
        self.assertEqual(phone.wait_message("error"), {"type": "error", "error": GENERIC})

        # The largest handled text is 32,768 bytes; one byte more is dropped unanswered.
        hello = json.dumps({"type": "hello"})
        phone.request(hello[:-1] + " " * (32768 - len(hello)) + "}", "approved")
        approved = len(phone.messages("approved"))
        phone.control(hello[:-1] + " " * (32769 - len(hello)) + "}")
        phone.request({"type": "heartbeat"}, "heartbeat")
        self.assertEqual(len(phone.messages("approved")), approved)

        self.assertEqual(phone.request({"type": "live_stop"}, "live_stopped"), {"type": "live_stopped"})

        ready = phone.request({"type": "live_start"}, "live_ready")
        self.assertEqual(set(ready), {"type", "liveId", "generation"})
        self.assertRegex(ready["liveId"], r"^[0-9a-f]{32}$")
        live = self.driver.call("live")
        self.assertEqual((live["active"], live["sessionId"], live["generation"]), (True, ready["liveId"], ready["generation"]))

        self.assertEqual(phone.request({"type": "live_start"}, "error"), {"type": "error", "error": "Another microphone session is active."})

        # Wrong lengths are dropped before parsing; the tone reaches the ring.
        for size in (1992, 1994):
            phone.send(cmd="send", channel="audio", hex="00" * size)
            phone.wait_sent()
        phone.send(cmd="live_tone", liveId=ready["liveId"], generation=ready["generation"], count=50)
        phone.wait(lambda e: e.get("event") == "live_tone_sent")
        deadline = time.monotonic() + 5
        while self.driver.call("live")["packetsReceived"] < 45 and time.monotonic() < deadline:
            time.sleep(0.05)
        live = self.driver.call("live")
        self.assertGreaterEqual(live["packetsReceived"], 45)
        self.assertLessEqual(live["packetsReceived"], 50)
        with live_ring.LiveRing(self.driver.ring_path) as ring:
            written = ring["writeIndex"]
            self.assertGreaterEqual(written, 40 * 960)
            samples = ring.frames(written - 9600, 9600)
        rms = math.sqrt(sum(s * s for s in samples) / len(samples))
        self.assertAlmostEqual(rms, 0.5 / math.sqrt(2), delta=0.05)
        crossings = sum(1 for a, b in zip(samples, samples[1:]) if a < 0 <= b)
        self.assertAlmostEqual(crossings, 440 * 9600 / 48000, delta=4)  # a 440 Hz tone

        phone.request({"type": "live_stop"}, "live_stopped")
        self.assertFalse(self.driver.call("live")["active"])

    def test_messages_before_approval_are_ignored(self):
        self.connect(approve=False)
        for message in ({"type": "live_start"}, {"type": "live_stop"}, {"type": "cue_feedback", "bufferMs": 5},
                        {"type": "take_start", "takeId": "t"}, {"type": "take_finish"}, {"type": "take_cancel"},
                        {"type": "take_pause"}):
            self.phone.control(message)
        self.phone.control({"type": "hello"})
        self.phone.wait_message("waiting")
        self.assertEqual([m["type"] for m in self.phone.messages()], ["waiting"])
        self.assertFalse(self.driver.call("live")["active"])
        self.assertIsNone(self.status()["cueFeedback"])

    def test_a_second_invitation_ends_the_first(self):
        first, _ = self.connect()
        second = self.invite()
        self.assertEqual(self.phone.wait_message("ended"), {"type": "ended"})
        self.phone.wait(lambda e: e.get("event") == "channel_close")
        self.assertNotEqual(second["sessionId"], first["sessionId"])
        self.assertEqual(self.status()["sessionId"], second["sessionId"])

    def test_the_phone_closing_makes_the_session_unavailable(self):
        _, _ = self.connect()
        self.phone.control({"type": "live_start"})
        self.phone.wait_message("live_ready")
        self.phone.send(cmd="close")
        self.phone.wait(lambda e: e.get("event") == "closed")
        status = self.driver.call("wait_state", state="unavailable", timeoutMs=10000)
        self.assertEqual((status["state"], status["error"], status["approved"]), ("unavailable", LOST, False))
        self.assertFalse(self.driver.call("live")["active"])

    def test_destroying_the_host_during_a_session_closes_it(self):
        self.connect()
        self.phone.control({"type": "live_start"})
        self.phone.wait_message("live_ready")
        started = time.monotonic()
        self.assertEqual(self.driver.call("destroy"), {"ok": True})
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(self.phone.wait_message("ended"), {"type": "ended"})
        self.phone.wait(lambda e: e.get("event") == "channel_close")
        self.assertFalse(self.driver.call("live")["active"])
        self.assertEqual(self.driver.close(), 0)

    def test_an_answer_with_another_fingerprint_is_a_lost_peer(self):
        invitation = self.invite()
        answer = self.phone.answer(invitation["sdp"])["sdp"]
        forged = re.sub(r"(a=fingerprint:sha-256 )([0-9A-F]{2})",
                        lambda m: m.group(1) + ("00" if m.group(2) != "00" else "11"), answer)
        self.assertNotEqual(forged, answer)
        self.assertEqual(self.driver.call("answer", answer=answer_for(invitation, forged))["state"], "connecting")
        status = self.driver.call("wait_state", state="unavailable", timeoutMs=10000)
        self.assertEqual((status["state"], status["error"]), ("unavailable", LOST))
        # Whatever the phone's side made of it, nothing it sends is handled.
        self.phone.drain(0.5)
        if any(e.get("event") == "open" for e in self.phone.events):
            self.phone.control({"type": "hello"})
            self.phone.drain(0.5)
        self.assertEqual(self.phone.messages(), [])
        self.assertEqual(self.status()["state"], "unavailable")

    def test_answer_refusals(self):
        invitation = self.invite()
        sdp = self.phone.answer(invitation["sdp"])["sdp"]
        audio = ("m=audio 9 UDP/TLS/RTP/SAVPF {pts}\r\nc=IN IP4 0.0.0.0\r\na={direction}\r\n"
                 "a=mid:corvale-music\r\na=rtpmap:111 opus/48000/2\r\n")
        recv = audio.format(pts="111", direction="recvonly")
        unsafe = "Unsupported or unsafe Remote Session description."
        cases = [
            ({"app": "Other"}, "Invalid Remote Session file."),
            ({"v": 2}, "Invalid Remote Session file."),
            ({"v": 1e300}, "Invalid Remote Session file."),
            ({"v": "1"}, "Invalid Remote Session file."),
            ({"app": 5}, "Invalid Remote Session file."),
            ({"sdp": 5}, "Invalid Remote Session file."),
            ({"name": ["Singer"]}, "Invalid Remote Session file."),
            ({"type": "offer"}, "Invalid Remote Session file."),
            ({"sessionId": "not-a-session-id"}, "Invalid Remote Session file."),
            ({"sdp": sdp.replace("a=fingerprint:sha-256 ", "a=fingerprint:sha-1 ")}, unsafe),
            ({"sdp": re.sub(r"a=ice-ufrag:.*\r\n", "", sdp)}, unsafe),
            ({"sdp": sdp + "a=candidate:9 1 udp 5 203.0.113.9 3478 typ relay raddr 0.0.0.0 rport 0\r\n"}, unsafe),
            ({"sdp": sdp + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=recvonly\r\n"}, unsafe),
            ({"sdp": sdp + audio.format(pts="111", direction="sendrecv")}, unsafe),
            ({"sdp": sdp + " " * (48001 - len(sdp))}, unsafe),
            ({"sdp": sdp + recv.replace("a=recvonly\r\n", "a=sendrecv\r\na=recvonly\r\n")}, "Only send-only producer music is supported"),
            ({"sdp": sdp + recv + recv}, "Only send-only producer music is supported"),
            ({"sdp": sdp + "m=text 9 RTP/AVP 0\r\n"}, "Only send-only producer music is supported"),
            ({"sdp": sdp + audio.format(pts="111 0", direction="recvonly")}, "Only stereo Opus is supported"),
            ({"sdp": sdp + recv.replace("rtpmap:111 opus/48000/2", "rtpmap:111 opus/48000/1\r\na=x:opus/48000/2")},
             "Only stereo Opus is supported"),
            ({"sessionId": "0" * 32}, EXPIRED),
        ]
        for overrides, error in cases:
            with self.subTest(overrides=list(overrides)):
                fields = dict(overrides)
                reply = self.driver.call("answer", answer=answer_for(invitation, fields.pop("sdp", sdp), **fields))
                self.assertEqual(reply, {"ok": False, "error": error})
        self.assertEqual(self.status()["state"], "invitation")  # a refusal changes nothing
        # One that passes these checks but that the WebRTC stack refuses uses nothing up either.
        wrong_mids = re.sub(r"a=mid:(\S+)", lambda m: "a=mid:other-" + m.group(1), sdp)
        refused = self.driver.call("answer", answer=answer_for(invitation, wrong_mids))
        self.assertFalse(refused["ok"], refused)
        self.assertEqual((self.status()["state"], self.status()["securityCode"]), ("invitation", ""))
        self.assertEqual(self.driver.call("answer", answer=answer_for(invitation, sdp))["state"], "connecting")
        self.assertEqual(self.driver.call("answer", answer=answer_for(invitation, sdp))["error"], EXPIRED)
        self.assertEqual(self.driver.call("approve")["error"], "No pending approval.")
        self.driver.call("end")
        self.assertEqual(self.driver.call("answer", answer=answer_for(invitation, sdp))["error"], "Create an invitation first.")

    def test_invitation_and_ice_limits(self):
        # The driver's clock runs in real time too: its start, gathering and the phone's answer
        # take some of the invitation's 600 s. The invitation's own expiry tells when its
        # clock started; the first step stops short of the limit by a margin.
        invitation = self.invite()
        sdp = self.phone.answer(invitation["sdp"])["sdp"]
        taken_ms = time.time() * 1000 - (invitation["expiresAtMs"] - 600_000)
        self.driver.call("advance", ms=598_000 - int(taken_ms))
        self.assertEqual(self.driver.call("tick")["state"], "invitation")
        self.driver.call("advance", ms=3_000)  # past the limit, whatever the margin left
        self.assertEqual(self.driver.call("answer", answer=answer_for(invitation, sdp))["error"], EXPIRED)
        self.assertEqual(self.driver.call("tick")["state"], "idle")

        # An answer whose phone never connects: the ICE limit 45 s after the answer.
        invitation = self.invite()
        sdp = self.new_phone().answer(invitation["sdp"])["sdp"]
        sdp = re.sub(r"a=candidate:.*\r\n", "", sdp)
        self.assertEqual(self.driver.call("answer", answer=answer_for(invitation, sdp))["state"], "connecting")
        self.driver.call("advance", ms=44_000)
        self.assertEqual(self.driver.call("tick")["state"], "connecting")
        self.driver.call("advance", ms=1_000)
        status = self.driver.call("tick")
        self.assertEqual((status["state"], status["error"]), ("unavailable", ICE_TIMEOUT))

    def test_activity_and_plugin_lease_limits(self):
        self.connect()
        self.driver.call("advance", ms=10_000)
        self.phone.request({"type": "heartbeat"}, "heartbeat")
        self.driver.call("advance", ms=14_800)
        self.assertEqual(self.driver.call("tick")["state"], "connected")  # under 15 s since the heartbeat
        self.driver.call("advance", ms=300)
        self.assertEqual(self.driver.call("tick"), {"ok": True, "state": "idle"})
        self.phone.wait_message("ended")

        phone = self.new_phone()
        self.connect(phone=phone, approve=False)
        self.assertEqual(self.driver.call("tick", pluginActive=True)["state"], "connecting")
        self.assertEqual(self.driver.call("tick", pluginActive=False), {"ok": True, "state": "idle"})
        phone.wait(lambda e: e.get("event") == "channel_close")


class MusicTrackSessionTest(RemoteCase):
    """With a STUN server (ours, in the public namespace): the music track is offered and
    the phone on the LAN receives the cue packets."""

    stun = True
    phone_where = "phone"

    def test_the_offer_describes_the_music_track_and_the_channels(self):
        invitation = self.invite()
        lines = invitation["sdp"].split("\r\n")
        for line in ["m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=mid:corvale-music", "a=sendonly",
                     "a=rtpmap:111 OPUS/48000/2",
                     "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;maxaveragebitrate=224000",
                     "a=ssrc:1129726805 cname:corvale-music", "a=ssrc:1129726805 msid:corvale-cue corvale-music",
                     "a=msid:corvale-cue corvale-music",
                     "a=extmap:1 http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time",
                     "a=max-message-size:32768"]:
            self.assertIn(line, lines)
        self.assertEqual(sum(1 for l in lines if l.startswith("m=application ")), 1)
        hosts = {l.split()[4] for l in lines if l.startswith("a=candidate:") and " UDP " in l.upper()}
        self.assertTrue({"10.77.0.1", PUBLIC_ADDRESS.replace(".2", ".1")} <= hosts, hosts)

    def test_cue_packets_reach_the_phone_unchanged(self):
        # Not approved yet: nothing goes out.
        self.connect(approve=False)
        early = self.driver.call("cue", count=3)
        self.assertEqual(([p["sent"] for p in early["packets"]], early["statusSent"]), ([False] * 3, False))

        self.phone.control({"type": "hello", "musicTransport": "timestamped-opus-v1"})
        self.phone.wait_message("waiting")
        self.driver.call("approve")
        sid = self.phone.wait_message("approved")["sessionId"]
        cue = self.driver.call("cue", count=25)
        self.assertTrue(all(p["sent"] for p in cue["packets"]) and cue["statusSent"])
        self.phone.wait(lambda e: len(self.phone.messages("cue_timing")) >= 25 and len(self.phone.messages("cue_status")) >= 1)
        self.phone.drain(0.5)

        sent = [p["packet"] for p in cue["packets"]]
        received = [e["hex"] for e in self.phone.events if e.get("event") == "rtp"]
        self.assertEqual(received, sent)  # SSRC, sequence, timestamps, extension and payload
        self.assertEqual(bytes.fromhex(received[0])[8:12], b"CVCU")
        mirrored = [e["hex"] for e in self.phone.events if e.get("event") == "binary" and e["channel"] == "audio"]
        self.assertEqual(sorted(mirrored), sorted(sent))
        decoded = [e for e in self.phone.events if e.get("event") == "audio"]
        self.assertTrue(decoded and decoded[-1]["rms"] > 0.1, decoded)

        timing = self.phone.messages("cue_timing")
        self.assertEqual([m["rtpTimestamp"] for m in timing], [1000 + 960 * i for i in range(25)])
        self.assertTrue(all(m["sessionId"] == sid for m in timing))
        self.assertEqual(self.phone.messages("cue_status")[-1], {"type": "cue_status", "state": "streaming", "sessionId": sid})


if __name__ == "__main__":
    unittest.main()
