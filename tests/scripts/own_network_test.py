#!/usr/bin/python3
"""scripts/lib/own_network.sh: a test run in a network of its own has the fixed loopback ports
to itself, its loopback up, and nothing of the machine's loopback in reach.

    own_network_test.py    (ends with status 77, skipped, where no namespace can be made)

Run as root it also runs each case as an ordinary user (nobody), whose namespace comes with a
user namespace of its own, where this machine lets an ordinary user make one.
"""
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAUNCHER = os.path.join(TOP, "scripts", "lib", "own_network.sh")
PYTHON = "/usr/bin/python3"  # the system one, which an ordinary user can run too
FIXED_PORTS = (47878, 8123, 8124, 8125)  # the ride start lock, the sign-in's redirect ports

# Takes the fixed ports and connects to one of them, says so in the file argv[1] (with the
# launcher's mark), then holds the ports until the file argv[2] is there.
HOLDER = r"""
import os, socket, sys, time
held = []
for port in %r:
    s = socket.socket()
    s.bind(("127.0.0.1", port))
    s.listen()
    held.append(s)
socket.create_connection(("127.0.0.1", held[0].getsockname()[1]), timeout=5).close()
with open(sys.argv[1] + ".tmp", "w") as out:
    out.write(os.environ.get("KESTRUN_TEST_OWN_NETWORK", "unset"))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
deadline = time.monotonic() + 30
while not os.path.exists(sys.argv[2]) and time.monotonic() < deadline:
    time.sleep(0.02)
""" % (FIXED_PORTS,)

# Connects to 127.0.0.1:argv[1]; ends with status 3 when refused.
CONNECT = r"""
import socket, sys
try:
    socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5).close()
except ConnectionRefusedError:
    sys.exit(3)
"""


def as_user(user):
    """The argv prefix that runs a command as user (None: as this process)."""
    if user is None:
        return []
    entry = pwd.getpwnam(user)
    return ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}", "--clear-groups"]


def users():
    """This user, and nobody where this is root and an ordinary user may make a user namespace here."""
    found = [None]
    if os.geteuid() == 0 and shutil.which("setpriv"):
        try:
            pwd.getpwnam("nobody")
        except KeyError:
            return found
        probe = subprocess.run([*as_user("nobody"), "unshare", "--user", "--map-root-user", "--net", "true"],
                               capture_output=True, cwd="/")
        if probe.returncode == 0:
            found.append("nobody")
    return found


class OwnNetworkTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kestrun-own-network.")
        # An ordinary user writes its marks here too, and reads the launcher here: the
        # source tree may be closed to them.
        os.chmod(self.tmp.name, 0o777)
        self.launcher = os.path.join(self.tmp.name, "own_network.sh")
        shutil.copyfile(LAUNCHER, self.launcher)
        os.chmod(self.launcher, 0o644)

    def tearDown(self):
        self.tmp.cleanup()

    def launch(self, user, *argv, **kwargs):
        return subprocess.Popen([*as_user(user), "/bin/sh", self.launcher, *argv], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, cwd=self.tmp.name, **kwargs)

    def wait_for(self, path, process):
        deadline = time.monotonic() + 30
        while not os.path.exists(path):
            if process.poll() is not None:
                self.fail(f"ended with status {process.returncode} before {path}: {process.communicate()[0]}")
            if time.monotonic() > deadline:
                process.kill()
                self.fail(f"{path} did not come: {process.communicate()[0]}")
            time.sleep(0.02)
        with open(path) as f:
            return f.read()

    def test_two_tests_at_once_each_have_the_fixed_ports_and_loopback(self):
        for user in users():
            with self.subTest(user=user or "this user"):
                release = os.path.join(self.tmp.name, f"release-{user}")
                first, second = (os.path.join(self.tmp.name, f"{n}-{user}") for n in ("first", "second"))
                holding = self.launch(user, PYTHON, "-c", HOLDER, first, release)
                try:
                    self.assertEqual(self.wait_for(first, holding), "1")
                    # The first still holds every fixed port in its namespace.
                    beside = self.launch(user, PYTHON, "-c", HOLDER, second, second)
                    self.assertEqual(self.wait_for(second, beside), "1")
                    out, _ = beside.communicate(timeout=30)
                    self.assertEqual(beside.returncode, 0, out)
                finally:
                    with open(release, "w"):
                        pass
                    out, _ = holding.communicate(timeout=30)
                self.assertEqual(holding.returncode, 0, out)

    def test_the_machines_loopback_is_out_of_reach_and_the_status_comes_back(self):
        with socket.socket() as outside:
            outside.bind(("127.0.0.1", 0))
            outside.listen()
            port = str(outside.getsockname()[1])
            for user in users():
                with self.subTest(user=user or "this user"):
                    reached = subprocess.run([*as_user(user), PYTHON, "-c", CONNECT, port], cwd=self.tmp.name)
                    self.assertEqual(reached.returncode, 0, "the listener outside is not reachable at all")
                    inside = self.launch(user, PYTHON, "-c", CONNECT, port)
                    out, _ = inside.communicate(timeout=30)
                    self.assertEqual(inside.returncode, 3, out)
                    # Arguments reach the command as given.
                    said = self.launch(user, "sh", "-c", 'printf "%s|" "$@"; exit 5', "sh", "two words", "")
                    out, _ = said.communicate(timeout=30)
                    self.assertEqual((said.returncode, out), (5, "two words||"))


if __name__ == "__main__":
    check = subprocess.run(["/bin/sh", LAUNCHER, "--check"])
    if check.returncode != 0:
        print("own_network_test: no network namespace can be made here; skipped")
        sys.exit(77)
    unittest.main(verbosity=2)
