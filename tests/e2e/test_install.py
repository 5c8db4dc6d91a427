"""The installed plug-in: `cmake --install` of the build, the bundle run from a prefix nobody
may write, and the install for one user that replaces an older copy whole."""
import filecmp
import os
import shlex
import shutil
import subprocess
import tempfile
import unittest

from harness import TestNetwork, curl, offline_environment, wait_until
from plugin_host import BUNDLE, PluginHost, engine_processes, kill_namespace_engines

BUILD = os.environ.get("CORVALE_BUILD_DIR", "")
INSTALL_PLUGIN = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "install-plugin.sh")

# An engine the plug-in starts on a busy two-core machine can take seconds to come up.
REGISTERED_WITHIN_S = 30


def tree(top):
    """Every entry under `top` by relative path: its kind and permission bits, size, time and
    inode, so a file written, replaced or touched shows."""
    entries = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            entries[os.path.relpath(path, top)] = (info.st_mode, info.st_size, info.st_mtime_ns, info.st_ino)
    return entries


def modes(top):
    return {path: entry[0] for path, entry in tree(top).items()}


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BUILD and BUNDLE, "CORVALE_BUILD_DIR and CORVALE_BUNDLE must be set")
        self.scratch = tempfile.mkdtemp(prefix="corvale-install-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def assert_same_bundle(self, installed):
        """The installed folder holds what the build made, file for file, mode for mode."""
        self.assertEqual(modes(installed), modes(BUNDLE))
        for path, mode in modes(BUNDLE).items():
            if not os.path.isdir(os.path.join(BUNDLE, path)):
                self.assertTrue(filecmp.cmp(os.path.join(BUNDLE, path), os.path.join(installed, path), shallow=False), path)

    def test_installed_bundle_runs_from_a_read_only_prefix(self):
        prefix = os.path.join(self.scratch, "prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, capture_output=True)
        installed = os.path.join(prefix, "lib", "vst3", "Corvale.vst3")
        self.assertEqual(sorted(os.listdir(prefix)), ["lib"])
        self.assertEqual(sorted(os.listdir(os.path.join(prefix, "lib"))), ["vst3"])
        self.assertEqual(sorted(os.listdir(os.path.join(prefix, "lib", "vst3"))), ["Corvale.vst3"])
        self.assert_same_bundle(installed)
        for program in ("x86_64-linux/Corvale.so", "Helpers/Corvale Engine", "Helpers/corvale-detach"):
            self.assertEqual(modes(installed)[os.path.join("Contents", program)] & 0o777, 0o755, program)
        before = tree(prefix)

        # The host, and the engine its plug-in starts, in a mount namespace where the prefix is
        # a read-only bind mount of itself.
        quoted = shlex.quote(prefix)
        read_only = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                     f"mount --bind {quoted} {quoted} && mount -o remount,bind,ro {quoted} && "
                     f"if touch {quoted}/probe 2>/dev/null; then echo 'prefix writable' >&2; exit 97; fi && "
                     'exec "$@"', "read-only-prefix"]
        net = TestNetwork()
        self.addCleanup(net.close)
        self.addCleanup(kill_namespace_engines, net)
        host = PluginHost(net, bundle=installed, prefix=read_only)
        self.addCleanup(host.close)
        loaded = host.send("load a")
        self.assertTrue(loaded["ok"], loaded)
        host.send("prepare a")

        def registered():
            reply = curl(net, "desktop", "GET", "/api/v1/status", timeout=2)
            return reply.status == 200 and reply.json()["engineClientCount"] == 1
        self.assertTrue(wait_until(registered, REGISTERED_WITHIN_S, 0.2), "the installed engine answers")
        (pid, command), = engine_processes(net).items()
        self.assertEqual(command[0], os.path.join(installed, "Contents", "Helpers", "Corvale Engine"))
        with open(f"/proc/{pid}/mountinfo") as f:
            mounts = [line.split() for line in f]
        self.assertIn("ro", next(m for m in mounts if m[4] == prefix)[5].split(","), "the engine sees the prefix read-only")
        # The plug-in answers too, from the read-only bundle.
        self.assertTrue(host.send("getstate a")["state"])

        host.send("unload a")
        self.assertEqual(host.close(), 0)
        kill_namespace_engines(net)
        self.assertEqual(tree(prefix), before, "nothing was written under the prefix")

    def install_for_user(self, home, build=BUILD):
        return subprocess.run(["bash", INSTALL_PLUGIN, build], env=offline_environment(HOME=home),
                              capture_output=True, text=True)

    def old_copy(self, bundle):
        """An older bundle at `bundle` with files the new one does not have."""
        for path, text in (("x86_64-linux/Corvale.so", "old module"), ("Helpers/old-helper", "old"),
                           ("Resources/moduleinfo.json", "{}")):
            os.makedirs(os.path.dirname(os.path.join(bundle, "Contents", path)), exist_ok=True)
            with open(os.path.join(bundle, "Contents", path), "w") as f:
                f.write(text)
        return bundle

    def test_user_install_replaces_an_older_copy_whole(self):
        for case in ("none", "older copy", "link to a developer's bundle"):
            with self.subTest(case):
                home = tempfile.mkdtemp(dir=self.scratch)
                kept = None
                if case == "older copy":
                    self.old_copy(os.path.join(home, ".vst3", "Corvale.vst3"))
                elif case == "link to a developer's bundle":
                    # The folder the link points at is not the install's to change.
                    kept = self.old_copy(os.path.join(home, "dev", "Corvale.vst3"))
                    os.makedirs(os.path.join(home, ".vst3"))
                    os.symlink(kept, os.path.join(home, ".vst3", "Corvale.vst3"))
                kept_tree = tree(kept) if kept else None
                done = self.install_for_user(home)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(os.listdir(os.path.join(home, ".vst3")), ["Corvale.vst3"], "no copy aside is left")
                installed = os.path.join(home, ".vst3", "Corvale.vst3")
                self.assertFalse(os.path.islink(installed))
                self.assert_same_bundle(installed)
                if kept:
                    self.assertEqual(tree(kept), kept_tree)

    def test_failed_user_install_leaves_the_older_copy(self):
        home = tempfile.mkdtemp(dir=self.scratch)
        old = self.old_copy(os.path.join(home, ".vst3", "Corvale.vst3"))
        before = tree(old)
        not_a_build = tempfile.mkdtemp(dir=self.scratch)
        done = self.install_for_user(home, build=not_a_build)
        self.assertNotEqual(done.returncode, 0)
        self.assertTrue(done.stderr.strip())
        self.assertEqual(os.listdir(os.path.join(home, ".vst3")), ["Corvale.vst3"])
        self.assertEqual(tree(old), before)


if __name__ == "__main__":
    unittest.main()
