#!/usr/bin/python3
"""A singer's phone for remote sessions, played by aiortc (an independent WebRTC stack).

Reads one JSON command per line on standard input and writes one JSON event per line on
standard output. It answers the invitation's offer, opens the two pre-negotiated channels,
sends and records control messages, streams a live-mic tone as CVLP packets on the audio
channel and records every RTP packet of the music track exactly as it arrived (after SRTP),
plus the decoded audio of that track.

    {"cmd": "answer", "offer": SDP}      -> {"event": "answer", "sdp": ...}
    {"cmd": "send", "channel": "control", "text": ...} / {"cmd": "send", "channel": "audio", "hex": ...}
    {"cmd": "live_tone", "liveId": ..., "generation": N, "count": N}
    {"cmd": "heartbeats", "everyMs": N}   sends "heartbeat" on the control channel every N ms, as the app does
    {"cmd": "take_send", "path": WAV, "metadata": {...}, "chunk": N, "stopAt": N, "stop": "pause"|"cancel"|"hold"}
        -> {"event": "take_result", "outcome": ..., "startOffset": N, "offset": N, "reply": ...}
    {"cmd": "close"}                      -> {"event": "closed"}
"""
import asyncio
import json
import math
import os
import struct
import sys

import phone_sim  # beside this file: the one CVLP packet builder
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.rtcdtlstransport import RTCDtlsTransport
from aiortc.rtcsctptransport import RTCSctpTransport, StreamResetOutgoingParam, uint32_gte

TAKE_REPLIES = ("take_ack", "take_complete", "take_canceled", "take_paused", "error")
loop_ref = None


def emit(event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


_original_rtp = RTCDtlsTransport._handle_rtp_data


async def _recording_rtp(self, data, arrival_time_ms):
    emit({"event": "rtp", "hex": bytes(data).hex()})
    await _original_rtp(self, data, arrival_time_ms)


RTCDtlsTransport._handle_rtp_data = _recording_rtp

# A phone's stack resets an incoming stream only once every message sent before the reset
# has arrived (the request names the sender's last TSN). aiortc resets at once, so a
# message still in flight or bundled behind the request (the host's "ended", say) lands on
# a fresh stream and is never delivered. Hold such requests until the data has caught up.
_stock_reconfig = RTCSctpTransport._receive_reconfig_param
_stock_data_chunk = RTCSctpTransport._receive_data_chunk
_stock_forward_tsn = RTCSctpTransport._receive_forward_tsn_chunk


def _caught_up(transport, param):
    return transport._last_received_tsn is not None and uint32_gte(transport._last_received_tsn, param.last_tsn)


async def _reconfig_after_data(self, param):
    if isinstance(param, StreamResetOutgoingParam) and not _caught_up(self, param):
        held = self.__dict__.setdefault("_held_resets", [])
        if all(p.request_sequence != param.request_sequence for p in held):  # a resent request
            held.append(param)
        return
    await _stock_reconfig(self, param)


async def _release_held_resets(self):
    held = self.__dict__.get("_held_resets", [])
    while held and _caught_up(self, held[0]):
        await _stock_reconfig(self, held.pop(0))


async def _data_chunk_then_resets(self, chunk):
    await _stock_data_chunk(self, chunk)
    await _release_held_resets(self)


async def _forward_tsn_then_resets(self, chunk):
    await _stock_forward_tsn(self, chunk)
    await _release_held_resets(self)


RTCSctpTransport._receive_reconfig_param = _reconfig_after_data
RTCSctpTransport._receive_data_chunk = _data_chunk_then_resets
RTCSctpTransport._receive_forward_tsn_chunk = _forward_tsn_then_resets


class Phone:
    def __init__(self):
        self.pc = None
        self.channels = {}
        self.take_replies = None  # the take sender's queue of control replies while it runs

    def watch_channel(self, name, channel):
        self.channels[name] = channel

        @channel.on("open")
        def on_open():
            emit({"event": "open", "channel": name})

        @channel.on("close")
        def on_close():
            emit({"event": "channel_close", "channel": name})

        @channel.on("message")
        def on_message(message):
            if isinstance(message, str):
                emit({"event": "text", "channel": name, "text": message})
                if name == "control" and self.take_replies is not None:
                    try:
                        reply = json.loads(message)
                    except ValueError:
                        return
                    if isinstance(reply, dict) and reply.get("type") in TAKE_REPLIES:
                        self.take_replies.put_nowait(reply)
            else:
                emit({"event": "binary", "channel": name, "hex": bytes(message).hex()})

    async def answer(self, offer):
        self.pc = RTCPeerConnection()

        @self.pc.on("connectionstatechange")
        def on_state():
            emit({"event": "state", "state": self.pc.connectionState})

        @self.pc.on("track")
        def on_track(track):
            asyncio.ensure_future(self.consume(track))

        self.watch_channel("control", self.pc.createDataChannel(
            "corvale-control", negotiated=True, id=0, protocol="corvale.remote.v1.control", ordered=True))
        self.watch_channel("audio", self.pc.createDataChannel(
            "corvale-audio", negotiated=True, id=2, protocol="corvale.remote.v1.audio", ordered=False,
            maxRetransmits=0))
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        emit({"event": "answer", "sdp": self.pc.localDescription.sdp})

    async def consume(self, track):
        frames, total, squares = 0, 0, 0.0
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            samples = struct.unpack(f"<{len(bytes(frame.planes[0])) // 2}h", bytes(frame.planes[0]))
            frames += 1
            total += len(samples)
            squares += sum(s * s for s in samples)
            if frames % 10 == 0:
                emit({"event": "audio", "frames": frames, "rms": math.sqrt(squares / max(total, 1)) / 32768.0})
                total, squares = 0, 0.0

    async def live_tone(self, live_id, generation, count, frequency=440.0):
        for seq in range(count):
            samples = phone_sim.tone(seq * 960, 960, frequency)
            self.channels["audio"].send(phone_sim.build_packet(live_id, seq, samples, generation=generation))
            await asyncio.sleep(0.02)
        emit({"event": "live_tone_sent", "count": count})

    async def heartbeats(self, every_ms):
        control = self.channels["control"]
        while control.readyState in ("connecting", "open"):
            if control.readyState == "open":
                control.send(json.dumps({"type": "heartbeat"}))
            await asyncio.sleep(every_ms / 1000.0)

    async def take_reply(self, timeout=15.0):
        return await asyncio.wait_for(self.take_replies.get(), timeout)

    async def send_take(self, command):
        """Streams a take file as the phone does: "take_start", chunks from the acked offset, each
        waiting for its ack, then "take_finish". With "stopAt" it stops once that many bytes are
        acked and sends "take_pause" or "take_cancel" ("hold" sends nothing: the test kills a peer)."""
        # Chunks are read as they go: reading a large take at once would hold up the live tone.
        f = open(command["path"], "rb")
        size = os.fstat(f.fileno()).st_size
        chunk = int(command.get("chunk", 16384))
        stop_at = command.get("stopAt")
        control = self.channels["control"]
        self.take_replies = asyncio.Queue()
        result = {"event": "take_result", "startOffset": None, "offset": 0, "chunks": 0}
        try:
            control.send(json.dumps({"type": "take_start", "metadata": command["metadata"]}))
            reply = await self.take_reply()
            if reply.get("type") != "take_ack":
                result.update(outcome="refused", reply=reply)
                return
            offset = result["startOffset"] = reply["offset"]
            while offset < size:
                if stop_at is not None and offset >= stop_at:
                    stop = command.get("stop", "pause")
                    result.update(outcome=stop, offset=offset)
                    if stop != "hold":
                        control.send(json.dumps({"type": "take_" + stop}))
                        result["reply"] = await self.take_reply()
                    return
                f.seek(offset)
                piece = f.read(chunk)
                if not piece:
                    result.update(outcome="file_shrank", offset=offset)
                    return
                control.send(piece)
                result["chunks"] += 1
                reply = await self.take_reply()
                if reply.get("type") != "take_ack" or reply.get("offset") != offset + len(piece):
                    result.update(outcome="chunk_refused", offset=offset, reply=reply)
                    return
                offset = reply["offset"]
            result["offset"] = offset
            control.send(json.dumps({"type": "take_finish"}))
            reply = await self.take_reply(60.0)
            result.update(outcome="complete" if reply.get("type") == "take_complete" else "refused", reply=reply)
        except asyncio.TimeoutError:
            result.update(outcome="timeout")
        finally:
            f.close()
            self.take_replies = None
            emit(result)

    async def handle(self, command):
        name = command["cmd"]
        if name == "answer":
            await self.answer(command["offer"])
        elif name == "send":
            channel = self.channels[command["channel"]]
            channel.send(command["text"] if "text" in command else bytes.fromhex(command["hex"]))
            emit({"event": "sent"})
        elif name == "live_tone":
            asyncio.ensure_future(self.live_tone(command["liveId"], command["generation"], command["count"]))
        elif name == "heartbeats":
            asyncio.ensure_future(self.heartbeats(int(command["everyMs"])))
        elif name == "take_send":
            asyncio.ensure_future(self.send_take(command))
        elif name == "close":
            await self.pc.close()
            emit({"event": "closed"})


async def main():
    phone = Phone()
    reader = asyncio.StreamReader()
    await asyncio.get_event_loop().connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            await phone.handle(json.loads(line))
        except Exception as error:  # reported, the test decides
            emit({"event": "error", "error": repr(error)})
    if phone.pc is not None:
        await phone.pc.close()


if __name__ == "__main__":
    asyncio.run(main())
