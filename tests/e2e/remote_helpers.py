"""Remote-session pieces for the WebRTC tests: the host driver (our RemoteSessionHost
behind a line protocol), aiortc playing the phone, a STUN responder, our rooms service and
an engine that uses both."""
import hashlib
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from harness import PUBLIC_ADDRESS, Engine, TestNetwork

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
sys.path.insert(0, TOOLS)
PYTHON = "/usr/bin/python3"
# One plug-in registry for the whole run instead of a rescan per fresh HOME.
REGISTRY = os.path.join(tempfile.gettempdir(), "corvale-gst-registry.bin")


def answer_for(invitation, sdp, **overrides):
    """The phone's answer to an invitation, as the rooms service or the host's route takes it."""
    answer = {"app": "CorvaleRemote", "v": 1, "type": "answer", "sessionId": invitation["sessionId"], "sdp": sdp}
    answer.update(overrides)
    return answer


def security_code(offer, answer):
    digest = hashlib.sha256((offer + "\n" + answer).encode()).hexdigest()
    return f"{digest[0:4]}-{digest[4:8]}-{digest[8:12]}"


class _Process:
    def __init__(self, args, env):
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def _read_err(self):
        for line in self.process.stderr:
            self.stderr.append(line)

    def write(self, obj):
        self.process.stdin.write(json.dumps(obj) + "\n")
        self.process.stdin.flush()

    def close(self, timeout=20):
        if self.process.returncode is not None:
            return self.process.returncode
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise


def _env(home):
    env = dict(os.environ, HOME=home, GST_REGISTRY_1_0=REGISTRY)
    env.pop("GST_DEBUG", None)
    return env


class Driver:
    """Our RemoteSessionHost in the given namespace; call(cmd, **args) returns its reply."""

    def __init__(self, net, where="desktop", stun_url="stun:127.0.0.1:9"):
        self.home = tempfile.mkdtemp(prefix="corvale-remote-")
        self.ring_path = os.path.join(self.home, "LiveMicRingBuffer")
        binary = os.environ["CORVALE_REMOTE_DRIVER"]
        self.proc = _Process(net.exec_prefix(where) + [binary, self.ring_path, self.home, stun_url], _env(self.home))

    def call(self, cmd, timeout=30, **args):
        self.proc.write(dict(args, cmd=cmd))
        reply = self.proc.lines.get(timeout=timeout)
        if reply is None:
            raise RuntimeError("driver ended: " + "".join(self.proc.stderr[-20:]))
        return reply

    def close(self):
        try:
            self.proc.write({"cmd": "quit"})
        except (OSError, ValueError):
            pass
        try:
            return self.proc.close()
        finally:
            shutil.rmtree(self.home, ignore_errors=True)


class Phone:
    """aiortc as the singer's phone; events are kept in order and searched by wait()."""

    def __init__(self, net, where):
        self.home = tempfile.mkdtemp(prefix="corvale-phone-")
        self.proc = _Process(net.exec_prefix(where) + [PYTHON, os.path.join(TOOLS, "remote_phone.py")], _env(self.home))
        self.events = []

    def send(self, **command):
        self.proc.write(command)

    def _pump(self, timeout):
        event = self.proc.lines.get(timeout=timeout)
        if event is None:
            raise RuntimeError("phone ended: " + "".join(self.proc.stderr[-20:]))
        self.events.append(event)
        return event

    def wait(self, match, timeout=15):
        """The first event, seen before or arriving now, for which match(event) holds."""
        for event in self.events:
            if match(event):
                return event
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("phone event not seen; last events: %r" % (self.events[-8:],))
            try:
                event = self._pump(left)
            except queue.Empty:
                continue
            if match(event):
                return event

    def drain(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                self._pump(max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                pass

    def messages(self, kind=None):
        out = []
        for event in self.events:
            if event.get("event") == "text" and event["channel"] == "control":
                message = json.loads(event["text"])
                if kind is None or message.get("type") == kind:
                    out.append(message)
        return out

    def wait_message(self, kind, count=1, timeout=15):
        self.wait(lambda e: len(self.messages(kind)) >= count, timeout)
        return self.messages(kind)[count - 1]

    def answer(self, offer):
        self.send(cmd="answer", offer=offer)
        return self.wait(lambda e: e.get("event") in ("answer", "error"))

    def control(self, message):
        self.send(cmd="send", channel="control", text=message if isinstance(message, str) else json.dumps(message))
        self.wait_sent()

    def request(self, message, reply_type):
        """Sends a control message and waits for the next reply of that type."""
        count = len(self.messages(reply_type))
        self.control(message)
        return self.wait_message(reply_type, count + 1)

    def wait_sent(self):
        count = sum(1 for e in self.events if e.get("event") == "sent")
        self.wait(lambda e: sum(1 for x in self.events if x.get("event") == "sent") > count)

    def close(self):
        try:
            return self.proc.close()
        finally:
            shutil.rmtree(self.home, ignore_errors=True)


class StunResponder:
    def __init__(self, net, where, address, port=3478):
        self.process = subprocess.Popen(net.exec_prefix(where) + [PYTHON, os.path.join(TOOLS, "stun_responder.py"),
                                                                  address, str(port)],
                                        stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "ready"

    def close(self):
        self.process.terminate()
        self.process.wait()


class RoomsService:
    """Our rooms service (rooms_service.py) over HTTPS at `address` in the given namespace,
    with a certificate for that address from a CA of the test's own (ca_file)."""

    def __init__(self, net, where, address, port=8443, certificate_address=None):
        from rooms_service import make_certificates
        self.folder = tempfile.mkdtemp(prefix="corvale-rooms-")
        self.ca_file, cert, key = make_certificates(self.folder, certificate_address or address)
        prefix = net.exec_prefix(where) if net is not None else []
        self.proc = _Process(prefix + [PYTHON, os.path.join(HERE, "rooms_service.py"), address, str(port), cert, key],
                             dict(os.environ))
        self.calls = []
        self._replies = queue.Queue()
        ready = self.proc.lines.get(timeout=20)
        if ready is None or ready.get("event") != "ready":
            raise RuntimeError("rooms service did not start: " + "".join(self.proc.stderr[-20:]))
        self.port = ready["port"]
        self.base_url = f"https://{address}:{self.port}/v1/"
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        while True:
            event = self.proc.lines.get()
            if event is None:
                self._replies.put(None)
                return
            if event["event"] == "call":
                self.calls.append(event)
            else:
                self._replies.put(event["reply"])

    def command(self, cmd, **args):
        self.proc.write(dict(args, cmd=cmd))
        reply = self._replies.get(timeout=10)
        if reply is None:
            raise RuntimeError("rooms service ended: " + "".join(self.proc.stderr[-20:]))
        return reply

    def script(self, endpoint, *replies):
        self.command("script", endpoint=endpoint, replies=list(replies))

    def endpoints(self):
        return [call["endpoint"] for call in list(self.calls)]

    def wait_call(self, endpoint, count=1, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            matching = [c for c in list(self.calls) if c["endpoint"] == endpoint]
            if len(matching) >= count:
                return matching[count - 1]
            time.sleep(0.05)
        raise AssertionError(f"no call {count} of {endpoint}; calls: {self.endpoints()}")

    def environment(self, stun=None):
        """What every engine of a test gets: this service, the test's STUN address, this CA."""
        env = {"CORVALE_SIGNALING_URL": self.base_url, "CORVALE_CA_FILE": self.ca_file}
        if stun is not None:
            env["CORVALE_STUN_SERVER"] = stun
        return env

    def close(self):
        try:
            self.proc.process.terminate()
            self.proc.process.wait(5)
            for stream in (self.proc.process.stdin, self.proc.process.stdout, self.proc.process.stderr):
                stream.close()
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)


def start_internet_engine(case, signaling_url=None):
    """A test network with the rooms service and the STUN responder in its public namespace and
    a ready engine that uses them (signaling_url replaces the service's address); all of it is
    closed with the test case. Returns (net, rooms, stun, engine)."""
    net = TestNetwork()
    case.addCleanup(net.close)
    rooms = RoomsService(net, "public", PUBLIC_ADDRESS)
    case.addCleanup(rooms.close)
    stun = StunResponder(net, "public", PUBLIC_ADDRESS)
    case.addCleanup(stun.close)
    services = rooms.environment(stun=f"stun:{PUBLIC_ADDRESS}:3478")
    if signaling_url is not None:
        services["CORVALE_SIGNALING_URL"] = signaling_url
    engine = Engine(net, services=services)
    case.addCleanup(engine.close)
    engine.wait_ready()
    return net, rooms, stun, engine
