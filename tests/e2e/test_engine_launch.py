"""The plug-in starts its engine from the DAW's process without copying that process: through
the detaching helper the bundle ships beside the engine, adopted away from the host, with
none of the host's descriptors."""
import ctypes
import os
import socket
import tempfile
import threading
import unittest

from harness import curl, in_namespace, wait_until
from plugin_host import BUNDLE, DETACH_HELPER, HostsTestCase, autogroup, copy_bundle, engine_processes, process_ids

PR_SET_CHILD_SUBREAPER = 36
libc = ctypes.CDLL(None, use_errno=True)


def children(pid):
    """Every child of every thread of `pid`, zombies included."""
    found = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found.update(int(child) for child in f.read().split())
        except OSError:
            pass
    return found


def descriptors(pid):
    found = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            found[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            pass
    return found


SCHED_OTHER, SCHED_FIFO = 0, 1
# An engine the plug-in starts on a busy two-core machine can take seconds to answer.
ANSWERS_WITHIN_S = 30


def thread_scheduling(pid):
    """Per thread of a process: its name, scheduling policy and nice value."""
    found = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                text = f.read()
        except OSError:
            continue
        fields = text.rsplit(")", 1)[1].split()
        found[int(task)] = (text[text.index("(") + 1:text.rindex(")")], int(fields[38]), int(fields[16]))
    return found


class ProbeCounter:
    """Port 8080 in the desktop namespace, closing every connection at once: each of the
    supervisor's probes fails and is counted. The launch of a start cycle comes between its
    first and second probe, so after the second one it has been made."""

    def __init__(self, net):
        def listen():
            server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            server.bind(("127.0.0.1", 8080))
            server.listen(16)
            return server
        self.server = in_namespace(net.desktop, listen)
        self.count = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            connection.close()
            self.count += 1

    def close(self):
        self.server.shutdown(socket.SHUT_RDWR)
        self.server.close()
        self.thread.join(5)


class EngineLaunchTest(HostsTestCase):
    home_prefix = "corvale-launch-"

    @classmethod
    def setUpClass(cls):
        # Orphans of the hosts come to this process as they would to init, so the engine's
        # parent tells who adopted it.
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    @classmethod
    def tearDownClass(cls):
        libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)

    def after_engines_killed(self):
        # Adopted engines and scripts are this process's children now.
        while True:
            try:
                os.waitpid(-1, 0)
            except ChildProcessError:
                break

    def test_bundle_ships_the_helper_beside_the_engine(self):
        helpers = os.path.join(BUNDLE, "Contents", "Helpers")
        for name in ("Corvale Engine", DETACH_HELPER):
            path = os.path.join(helpers, name)
            self.assertTrue(os.path.isfile(path), path)
            self.assertTrue(os.access(path, os.X_OK), path)

    def test_engine_is_adopted_away_from_the_host_and_gets_none_of_its_descriptors(self):
        # A descriptor of the DAW's own, open without close-on-exec.
        extra_read, extra_write = os.pipe()
        try:
            os.set_inheritable(extra_write, True)
            host = self.start_host(pass_fds=(extra_write,))
            extra = os.readlink(f"/proc/self/fd/{extra_write}")
            self.assertIn(extra, descriptors(host.process.pid).values())
            self.assertTrue(host.send("load a")["ok"])
            host.send("prepare a")

            engines = wait_until(lambda: engine_processes(self.net), 10)
            self.assertEqual(len(engines), 1, engines)
            engine = next(iter(engines))
            ids = process_ids(engine)
            self.assertEqual(ids["parent"], os.getpid(), f"adopted, not the child of the host {host.process.pid}")
            self.assertNotEqual(ids["group"], os.getpgid(host.process.pid), "out of reach of the host's group signals")
            self.assertEqual(ids["session"], os.getsid(host.process.pid), "kept in the host's session")
            self.assertNotEqual(ids["session"], engine, "not a session leader")
            self.assertEqual(ids["terminal"], 0, "no controlling terminal")
            # A scheduling group of its own can leave it waiting for the CPU for many seconds
            # on a busy machine.
            self.assertEqual(autogroup(engine), autogroup(host.process.pid), "the host's scheduling group")
            self.assertEqual(children(host.process.pid), set(), "no child, not even a zombie, in the host")

            # None of the host's pipes and sockets, the extra one above all, reached the engine.
            shared = {target for target in descriptors(host.process.pid).values()
                      if target.startswith(("pipe:", "socket:"))}
            self.assertEqual(shared & set(descriptors(engine).values()), set())
            self.assertNotIn(extra, descriptors(engine).values())
        finally:
            os.close(extra_read)
            os.close(extra_write)

    def test_engine_of_a_real_time_host_runs_at_the_normal_policy(self):
        # Every thread of this host runs SCHED_FIFO, the one that first prepares the plug-in
        # and so creates its supervisor among them.
        host = self.start_host(prefix=("chrt", "-f", "10"))
        self.assertTrue(host.send("load a")["ok"])
        host.send("prepare a")
        self.assertTrue(wait_until(lambda: curl(self.net, "desktop", "GET", "/api/v1/status", timeout=2).status == 200,
                                   ANSWERS_WITHIN_S), "the engine answers")

        host_threads = thread_scheduling(host.process.pid)
        _, host_policy, host_nice = host_threads[host.process.pid]
        self.assertEqual(host_policy, SCHED_FIFO, "the control: the host's own threads are real-time")
        supervisor = [policy for name, policy, _ in host_threads.values() if name == "CorvaleEngSuper"]
        self.assertEqual(supervisor, [SCHED_OTHER], "the supervisor's worker")
        engines = engine_processes(self.net)
        self.assertEqual(len(engines), 1, engines)
        threads = thread_scheduling(next(iter(engines)))
        self.assertGreater(len(threads), 1, threads)
        for task, (name, policy, nice) in threads.items():
            self.assertEqual(policy, SCHED_OTHER, f"engine thread {task} {name}")
            self.assertGreaterEqual(nice, host_nice, f"engine thread {task} {name}")

    def test_without_a_usable_helper_no_engine_is_started(self):
        for how in ("intact", "missing", "not executable"):
            with self.subTest(how=how):
                folder = tempfile.mkdtemp(dir=self.home)
                marker = os.path.join(folder, "launched")
                bundle = copy_bundle(folder, f'#!/bin/sh\necho launched >> "{marker}"\n')
                helper = os.path.join(bundle, "Contents", "Helpers", DETACH_HELPER)
                if how == "missing":
                    os.remove(helper)
                elif how == "not executable":
                    os.chmod(helper, 0o644)

                probes = ProbeCounter(self.net)
                try:
                    host = self.start_host(bundle)
                    self.assertTrue(host.send("load a")["ok"])
                    host.send("prepare a")
                    self.assertTrue(wait_until(lambda: probes.count >= 2, 20), "the cycle's second probe")
                    if how == "intact":
                        self.assertTrue(wait_until(lambda: os.path.exists(marker), 5), "the control: a launch shows")
                    else:
                        self.assertFalse(os.path.exists(marker))
                    self.assertIsNone(host.process.poll(), "the host keeps running")
                    self.assertEqual(children(host.process.pid), set())
                    host.send("unload a")
                    host.close()
                finally:
                    probes.close()


if __name__ == "__main__":
    unittest.main()
