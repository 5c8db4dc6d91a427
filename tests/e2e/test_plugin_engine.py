"""A plug-in in a real VST3 host starts, shares, keeps alive and finally lets go of the
real engine from its bundle."""
import os
import time
import unittest

from harness import ENGINE, Engine, curl, wait_until
from plugin_host import BUNDLE, HostsTestCase, copy_bundle, engine_processes, process_ids


# An engine the plug-in starts on a busy two-core machine can take seconds to come up, and the
# supervisor looks for it once a second: found and registered well within this.
REGISTERED_WITHIN_S = 30
# A lease counts for 8 s after its last renewal; the register is the first one.
LEASE_S = 8
# Unregistered by the release itself, not by the lease running out: heartbeats renew it every
# 2 s, so it lapses no sooner than 6 s after the release.
UNREGISTERED_WITHIN_S = LEASE_S - 2
# The engine goes by itself once idle: 10 s of idleness, the lease monitor's pass and a stop of
# up to 5 s, with what two busy cores add to each (the idle-shutdown test holds the exact times).
GONE_BY_ITSELF_WITHIN_S = 30


class PluginEngineTest(HostsTestCase):
    home_prefix = "corvale-plugin-"

    def client_count(self):
        reply = curl(self.net, "desktop", "GET", "/api/v1/status", timeout=2)
        return reply.json()["engineClientCount"] if reply.status == 200 else None

    def wait_registered(self, asked):
        """Waits until the engine counts one client, the host that was asked for the engine at
        `asked`. Returns the moment before which that lease cannot lapse whatever becomes of
        its heartbeats: 8 s after the last poll that found the engine without it (the register
        came after that poll began), or after `asked`. None when it was not counted in time."""
        not_before = asked
        while time.monotonic() < asked + REGISTERED_WITHIN_S:
            polled = time.monotonic()
            count = self.client_count()
            if count == 1:
                return not_before + LEASE_S
            if count is not None:  # no reply says nothing about when the register came
                not_before = polled
            time.sleep(0.05)
        return None

    def counts_until(self, moment):
        """The client counts the engine replies until one is 0 or `moment` has passed; a 0
        that came only after `moment` is not taken."""
        counts = []
        while time.monotonic() < moment:
            count = self.client_count()
            if count == 0 and time.monotonic() >= moment:
                break
            counts.append(count)
            if count == 0:
                break
            time.sleep(0.05)
        return counts

    def test_bundled_engine_is_started_detached_and_shared_until_both_instances_go(self):
        host = self.start_host()
        for name in ("a", "b"):
            self.assertTrue(host.send(f"load {name}")["ok"])
        self.assertEqual(engine_processes(self.net), {}, "loading contacts nothing")
        started = time.monotonic()
        host.send("prepare a")
        host.send("prepare b")

        engines = wait_until(lambda: engine_processes(self.net), 10)
        self.assertEqual(len(engines), 1, engines)
        self.assertGreaterEqual(time.monotonic() - started, 1.3, "the engine is due 1.5 s after the first prepare")
        pid, command = next(iter(engines.items()))
        helpers = os.path.join(BUNDLE, "Contents", "Helpers")
        self.assertEqual(command, [os.path.join(helpers, "Corvale Engine"), "--plugin-managed", "--disable-bluetooth"])
        self.assertEqual(os.readlink(f"/proc/{pid}/cwd"), os.path.realpath(helpers))
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink(f"/proc/{pid}/fd/{fd}"), "/dev/null")
        ids = process_ids(pid)
        self.assertNotEqual(ids["parent"], host.process.pid)
        self.assertNotEqual(ids["group"], os.getpgid(host.process.pid), "a process group of its own")
        self.assertEqual(ids["session"], os.getsid(host.process.pid), "kept in the host's session")
        self.assertEqual(ids["terminal"], 0, "no controlling terminal")

        # One client id for both instances, kept past the 8 s lease by heartbeats.
        self.assertEqual(wait_until(lambda: self.client_count() == 1, REGISTERED_WITHIN_S), True)
        time.sleep(10)
        self.assertEqual(self.client_count(), 1)

        host.send("unload a")
        time.sleep(3)
        self.assertEqual(self.client_count(), 1)

        host.send("unload b")
        released = time.monotonic()
        self.assertEqual(wait_until(lambda: self.client_count() == 0, UNREGISTERED_WITHIN_S), True, "unregistered at once")
        self.assertTrue(wait_until(lambda: not engine_processes(self.net), GONE_BY_ITSELF_WITHIN_S, 0.2))
        waited = time.monotonic() - released
        self.assertGreater(waited, 8, waited)
        self.assertLess(waited, GONE_BY_ITSELF_WITHIN_S, waited)

    def test_running_engine_is_taken_over_without_a_second_launch(self):
        engine = Engine(self.net, home=self.home)
        try:
            engine.wait_ready()
            marker = os.path.join(self.home, "launched")
            bundle = copy_bundle(self.home, f'#!/bin/sh\necho launched >> "{marker}"\nexec "{ENGINE}" "$@"\n')
            host = self.start_host(bundle)
            self.assertTrue(host.send("load a")["ok"])
            host.send("prepare a")
            self.assertEqual(wait_until(lambda: self.client_count() == 1, REGISTERED_WITHIN_S), True)
            self.assertFalse(os.path.exists(marker))
            self.assertEqual(list(engine_processes(self.net)), [engine.process.pid])
        finally:
            engine.close(remove_home=False)

    def registered_host(self):
        """A host registered with the engine, and the moment before which its lease cannot lapse."""
        host = self.start_host()
        self.assertTrue(host.send("load a")["ok"])
        asked = time.monotonic()
        host.send("prepare a")
        lapses_after = self.wait_registered(asked)
        self.assertIsNotNone(lapses_after, "registered")
        return host, lapses_after

    def test_host_ends_cleanly_after_the_last_release_however_it_quits(self):
        # exit() right after the release, the module unloaded while the host runs on, and a
        # plain quit; each with the engine registered, each more than once.
        for way in ("exit", "unloadmodule", "quit", "exit", "unloadmodule"):
            with self.subTest(way=way):
                host, lapses_after = self.registered_host()
                released = time.monotonic()
                host.send("unload a")
                # Waiting for the engine would take up to the supervisor's 3 s exchange deadline.
                self.assertLess(time.monotonic() - released, 2.0, "the release never waits for the engine")
                # The unregister, not the lease running out: the count is 0 before the lease
                # could lapse, however late a busy machine lets the test look.
                counts = self.counts_until(lapses_after)
                self.assertEqual(counts[-1:], [0], f"unregistered right after the release, within "
                                 f"{lapses_after - released:.1f} s of it; counts read {counts}, "
                                 f"engines {sorted(engine_processes(self.net))}")
                if way == "unloadmodule":
                    reply = host.send("unloadmodule")
                    self.assertTrue(reply["ok"], reply)
                    self.assertEqual(host.send("load-nothing x")["ok"], False, "the host still answers")
                    host.send_last("quit")
                else:
                    host.send_last("exit 0" if way == "exit" else "quit")
                self.assertEqual(host.exit_code(), 0, host.stderr_text()[-2000:])

    def test_missing_engine_starts_nothing(self):
        bundle = copy_bundle(self.home, "")
        host = self.start_host(bundle)
        self.assertTrue(host.send("load a")["ok"])
        host.send("prepare a")
        time.sleep(4)
        self.assertEqual(engine_processes(self.net), {})
        self.assertIsNone(self.client_count())
        self.assertEqual(host.process.poll(), None, "the host keeps running")


if __name__ == "__main__":
    unittest.main()
