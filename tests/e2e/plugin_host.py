"""The VST3 test host, run in a test network's desktop namespace with its own HOME."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import KILLED_WITHIN_S, Engine, LeaseKeeper, TestNetwork, offline_environment

BUNDLE = os.path.realpath(os.environ["CORVALE_BUNDLE"]) if os.environ.get("CORVALE_BUNDLE") else ""
TEST_HOST = os.environ.get("CORVALE_TEST_HOST", "")


# Hosts without an editor get a display name that cannot exist: JUCE would otherwise open
# ":0", which may be another test's Xvfb that goes away under it.
NO_DISPLAY = ":none"


class PluginHost:
    def __init__(self, net, bundle=None, home=None, display=None, env=None, pass_fds=(), prefix=()):
        assert BUNDLE and TEST_HOST, "CORVALE_BUNDLE and CORVALE_TEST_HOST must be set"
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="corvale-host-")
        env = offline_environment(**(env or {}), HOME=self.home)
        env.pop("XDG_CONFIG_HOME", None)
        env["DISPLAY"] = display or NO_DISPLAY
        # The host's own output, for an abort's message.
        self.stderr = tempfile.TemporaryFile()
        # `prefix` runs the host under another program, e.g. chrt.
        self.process = subprocess.Popen(net.exec_prefix("desktop") + list(prefix) + [TEST_HOST, bundle or BUNDLE],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                        env=env, text=True, pass_fds=pass_fds)

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            try:
                code = self.process.wait(5)
            except subprocess.TimeoutExpired:
                code = "still running"
            raise AssertionError(f"test host ended during {command!r} (exit {code}): {self.stderr_text()[-2000:]}")
        return json.loads(line)

    def last_take_id(self, name):
        """The take instance `name` has loaded, as its saved state names it."""
        state = bytes.fromhex(self.send(f"getstate {name}")["state"])
        found = re.search(rb'lastTakeId="([^"]*)"', state)
        return found.group(1).decode() if found else ""

    def exit_code(self, timeout=15):
        """Waits for the host to end on its own; its exit status (negative: the signal)."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(KILLED_WITHIN_S)
            return "hung"

    def stderr_text(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")

    def send_last(self, command):
        """A command after which the host ends without answering (exit)."""
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.close()
                self.process.wait(10)
            except (BrokenPipeError, ValueError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait(KILLED_WITHIN_S)
        for stream in (self.process.stdin, self.process.stdout, self.stderr):
            try:
                stream.close()
            except (BrokenPipeError, OSError):
                pass
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)
        return self.process.returncode


DETACH_HELPER = "corvale-detach"


def copy_bundle(target, engine_script=None):
    """A copy of the bundle in `target`; its engine replaced by `engine_script` (shell text,
    started through the bundle's own detaching helper), or its Helpers folder left out when
    that is ""."""
    copy = os.path.join(target, "Corvale.vst3")
    shutil.copytree(BUNDLE, copy, symlinks=True)
    helpers = os.path.join(copy, "Contents", "Helpers")
    if engine_script == "":
        shutil.rmtree(helpers)
    elif engine_script is not None:
        path = os.path.join(helpers, "Corvale Engine")
        os.remove(path)
        with open(path, "w") as f:
            f.write(engine_script)
        os.chmod(path, 0o755)
    return copy


def namespace_processes(net):
    """Process ids and command lines running in the desktop namespace."""
    done = subprocess.run(["ip", "netns", "pids", net.desktop], capture_output=True, text=True)
    result = {}
    for pid in done.stdout.split():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                result[int(pid)] = [part.decode() for part in f.read().split(b"\0") if part]
        except OSError:
            pass
    return result


def engine_processes(net):
    return {pid: cmd for pid, cmd in namespace_processes(net).items()
            if cmd and os.path.basename(cmd[0]) == "Corvale Engine"}


def process_ids(pid):
    """Parent, process group, session and controlling terminal (0: none) of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return {"parent": int(fields[1]), "group": int(fields[2]), "session": int(fields[3]), "terminal": int(fields[4])}


def autogroup(pid):
    """The scheduling autogroup of a process; None where the kernel has none, or where the
    process is in none of its own (the file is then empty, as on machines whose every process
    shares the root group)."""
    try:
        with open(f"/proc/{pid}/autogroup") as f:
            words = f.read().split()
    except OSError:
        return None
    return words[0] if words else None


def kill_namespace_engines(net):
    for pid in engine_processes(net):
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass


class HostsTestCase(unittest.TestCase):
    """Test host processes in one test network, sharing a HOME; everything they started goes
    with the test."""
    home_prefix = "corvale-hosts-"

    def setUp(self):
        self.net = TestNetwork()
        self.home = tempfile.mkdtemp(prefix=self.home_prefix)
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            host.close()
        kill_namespace_engines(self.net)
        self.after_engines_killed()
        self.net.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def after_engines_killed(self):
        pass

    def start_host(self, bundle=None, **options):
        host = PluginHost(self.net, bundle=bundle, home=self.home, **options)
        self.hosts.append(host)
        return host


class MonitoringTestCase(unittest.TestCase):
    """The real engine in a test network with a plug-in lease kept, and a test host with the
    same HOME (so the same ring file) that has loaded instance "p"."""

    def setUp(self):
        self.net = TestNetwork()
        self.addCleanup(self.net.close)
        self.addCleanup(kill_namespace_engines, self.net)
        self.engine = Engine(self.net)
        self.addCleanup(self.engine.close)
        self.engine.wait_ready()
        self.lease = LeaseKeeper(self.net)
        self.lease.start()
        self.addCleanup(self.lease.stop)
        self.host = PluginHost(self.net, home=self.engine.home)
        self.addCleanup(self.host.close)
        self.assertTrue(self.host.send("load p")["ok"])
