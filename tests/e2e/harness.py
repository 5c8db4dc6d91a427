"""Helpers for end-to-end tests: a private network per test and the real engine program.

Each test gets its own "desktop" network namespace where the engine runs (so its port 8080
never collides with another test's), a "phone" namespace on a private subnet and a
"public" namespace on a non-private subnet, both joined to the desktop by veth pairs.
Traffic stays on loopback and these namespaces.
"""
import ctypes
import json
import threading
import unittest
import os
import shutil
import signal
import subprocess
import tempfile
import time
import uuid

ENGINE = os.environ.get("CORVALE_ENGINE", "")
PORT = 8080

# For every engine and every process that loads the plug-in: no service of ours on the
# internet is reached, each address points at a closed loopback port.
CLOSED_SERVICES = {
    "CORVALE_UPDATE_URL": "https://127.0.0.1:9/",
    "CORVALE_SIGNALING_URL": "https://127.0.0.1:9/",
    "CORVALE_STUN_SERVER": "stun:127.0.0.1:9",
    "CORVALE_CA_FILE": "/nonexistent/corvale-test-ca.pem",
}

PHONE_HOST_SIDE = "10.77.0.1"
PHONE_ADDRESS = "10.77.0.2"
PUBLIC_HOST_SIDE = "100.64.7.1"
PUBLIC_ADDRESS = "100.64.7.2"
NEIGHBOUR_HOST_SIDE = "10.78.0.1"
NEIGHBOUR_ADDRESS = "10.78.0.2"

# How long a test waits for a process it killed (SIGKILL) to be gone. Not a limit of the
# product: the kernel tears down a process of many threads and large mappings only when it
# is scheduled, which on two busy cores can take many seconds. One that outlives this is
# truly stuck, and the wait's TimeoutExpired fails the test.
KILLED_WITHIN_S = 30


def offline_environment(base=None, **overrides):
    """The environment for a process of a test: the closed services, then the test's own
    (in its namespaces) in their place."""
    env = dict(os.environ if base is None else base, **CLOSED_SERVICES)
    env.update(overrides)
    return env


def run(*args, check=True, **kwargs):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, **kwargs)


class TestNetwork:
    """desktop <-> phone (private /24) and desktop <-> public (non-private /24); with
    neighbour=True also desktop <-> neighbour, a second private host on its own /24."""

    def __init__(self, neighbour=False):
        tag = uuid.uuid4().hex[:8]
        self.desktop = f"cv-desk-{tag}"
        self.phone = f"cv-phone-{tag}"
        self.public = f"cv-pub-{tag}"
        self.neighbour = f"cv-nbr-{tag}" if neighbour else None
        self.lan_interface = "lan0"
        self.namespaces = [ns for ns in (self.desktop, self.phone, self.public, self.neighbour) if ns]
        for ns in self.namespaces:
            run("ip", "netns", "add", ns)
        try:
            for ns in self.namespaces:
                run("ip", "-n", ns, "link", "set", "lo", "up")
            self._join(self.phone, "lan0", PHONE_HOST_SIDE, PHONE_ADDRESS)
            self._join(self.public, "wan0", PUBLIC_HOST_SIDE, PUBLIC_ADDRESS)
            if neighbour:
                self._join(self.neighbour, "lan1", NEIGHBOUR_HOST_SIDE, NEIGHBOUR_ADDRESS)
        except Exception:
            self.close()
            raise

    def _join(self, other, host_name, host_address, other_address):
        run("ip", "-n", self.desktop, "link", "add", host_name, "type", "veth", "peer", "name", "eth0", "netns", other)
        run("ip", "-n", self.desktop, "addr", "add", f"{host_address}/24", "dev", host_name)
        run("ip", "-n", other, "addr", "add", f"{other_address}/24", "dev", "eth0")
        run("ip", "-n", self.desktop, "link", "set", host_name, "up")
        run("ip", "-n", other, "link", "set", "eth0", "up")

    def close(self):
        for ns in self.namespaces:
            run("ip", "netns", "del", ns, check=False)

    def exec_prefix(self, where):
        names = {"desktop": self.desktop, "phone": self.phone, "public": self.public, "neighbour": self.neighbour}
        return ["ip", "netns", "exec", names[where]]


CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)


def in_namespace(name, work):
    """Runs `work` on a thread that has entered the named network namespace; sockets it makes
    stay in that namespace whichever thread uses them later."""
    result = {}

    def body():
        with open(f"/var/run/netns/{name}") as ns:
            if libc.setns(ns.fileno(), CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        result["value"] = work()

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    return result.get("value")


def wait_until(check, timeout, step=0.05):
    """The first true value of check() within timeout seconds, else its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(step)
    return check()


def last_server_line(log):
    """The engine's last log line apart from the live-mic receiver's, which shuts down after the server."""
    lines = [line for line in log.rstrip().splitlines() if not line.startswith("[Live Mic] ")]
    return lines[-1] if lines else ""


def rss_kib(pid, field):
    """A memory figure of a live process in KiB ("VmRSS", "VmHWM", ...); 0 where it has none."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path, "rb") as f:
        return f.read().decode(errors="replace")


class Reply:
    def __init__(self, status, content_type, body, headers):
        self.status = status
        self.content_type = content_type
        self.body = body
        self.headers = headers

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Reply({self.status}, {self.content_type!r}, {self.body!r})"


def curl(net, where, method, path, body=None, headers=None, host=None, extra=None, timeout=10):
    """One HTTP request with curl from `where` ("desktop" means the engine's loopback)."""
    target = {"desktop": "127.0.0.1", "phone": PHONE_HOST_SIDE, "public": PUBLIC_HOST_SIDE,
              "neighbour": NEIGHBOUR_HOST_SIDE}[where]
    if host is not None:
        target = host
    with tempfile.TemporaryDirectory() as tmp:
        body_file = os.path.join(tmp, "body")
        header_file = os.path.join(tmp, "headers")
        args = net.exec_prefix(where) + [
            "curl", "-s", "-S", "-X", method, "-o", body_file, "-D", header_file,
            "-w", "%{http_code}\n%{content_type}", "--max-time", str(timeout),
            f"http://{target}:{PORT}{path}",
        ]
        for name, value in (headers or {}).items():
            args += ["-H", f"{name}: {value}"]
        if body is None and method in ("POST", "PUT"):
            body = b""  # as real clients do: Content-Length 0, not a body read until close
        if body is not None:
            data_file = os.path.join(tmp, "data")
            with open(data_file, "wb") as f:
                f.write(body.encode() if isinstance(body, str) else body)
            args += ["--data-binary", f"@{data_file}"]
        args += extra or []
        done = run(*args, check=False)
        lines = done.stdout.split("\n")
        status = int(lines[0]) if lines and lines[0].isdigit() else 0
        content_type = lines[1] if len(lines) > 1 else ""
        payload = read_text(body_file)
        raw_headers = read_text(header_file)
        if status == 0:
            payload = "curl failed: " + done.stderr.strip()
        return Reply(status, content_type, payload, raw_headers)


class Engine:
    """The real engine program, run in the desktop namespace with its own HOME."""

    def __init__(self, net, args=("--plugin-managed", "--disable-bluetooth"), home=None, services=None):
        assert ENGINE, "CORVALE_ENGINE must name the engine program"
        self.net = net
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="corvale-e2e-")
        # One log per run, so a restart never reads its predecessor's lines.
        self.log_path = os.path.join(self.home, f"engine-{uuid.uuid4().hex[:8]}.log")
        self.log_file = open(self.log_path, "wb")
        env = offline_environment(HOME=self.home, **(services or {}))
        env.pop("XDG_CONFIG_HOME", None)
        self.started_at = time.monotonic()
        self.process = subprocess.Popen(net.exec_prefix("desktop") + [ENGINE, *args],
                                        stdout=self.log_file, stderr=subprocess.STDOUT, env=env)

    def wait_for_log(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            if self.process.poll() is not None and text not in self.log():
                return False
            time.sleep(0.02)
        return text in self.log()

    def wait_ready(self, timeout=10):
        if not self.wait_for_log("Corvale Server Started.", timeout):
            raise AssertionError("engine did not start:\n" + self.log())

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def config_path(self):
        return os.path.join(self.home, ".config", "Corvale", "config.json")

    def recordings_path(self):
        return os.path.join(self.home, "Music", "Corvale", "Recordings")

    def ring_path(self):
        return os.path.join(self.home, ".config", "Corvale", "LiveMicRingBuffer")

    def identity(self):
        with open(self.config_path()) as f:
            return json.load(f)

    def pairing_headers(self):
        ident = self.identity()
        return {"X-Corvale-Desktop-Id": ident["desktopId"], "X-Corvale-Pairing-Token": ident["pairingToken"]}

    def signal(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)

    def wait_exit(self, timeout=10):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def close(self, remove_home=True):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(KILLED_WITHIN_S)
        self.log_file.close()
        if remove_home and self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)


class LeaseKeeper(threading.Thread):
    """A plug-in's lease, renewed every 2 s over loopback as the plug-in does; keeps every
    failed renewal so a test can show that none failed."""

    def __init__(self, net, client_id="test-plugin"):
        super().__init__(daemon=True)
        self.net, self.client_id = net, client_id
        self.done = threading.Event()
        self.failures = []
        self.renew()

    def renew(self):
        reply = curl(self.net, "desktop", "POST", "/api/v1/engine-clients/heartbeat",
                     body=json.dumps({"clientId": self.client_id}), timeout=5)
        if reply.status != 200:
            self.failures.append(reply)
        return reply

    def run(self):
        while not self.done.wait(2.0):
            self.renew()

    def stop(self):
        self.done.set()
        self.join(10)


class EngineTestCase(unittest.TestCase):
    """A fresh network and engine per test; `keep_lease` adds a plug-in that holds a lease."""

    network_options = {}
    keep_lease = False
    engine_args = ("--plugin-managed", "--disable-bluetooth")

    def setUp(self):
        self.net = TestNetwork(**self.network_options)
        self.addCleanup(self.net.close)
        self.engine = Engine(self.net, args=self.engine_args)
        self.addCleanup(self.engine.close)
        self.engine.wait_ready()
        if self.keep_lease:
            self.lease = LeaseKeeper(self.net)
            self.lease.start()
            self.addCleanup(self.lease.stop)
