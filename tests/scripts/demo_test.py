#!/usr/bin/python3
"""scripts/run's demo set-up (scripts/lib/demo.py) with a stand-in for dovozudi.

    demo_test.py BIN_DIR    (where kestrun-services and kestrun-server are)

Every process of a run is named in its pids.json; each case checks that none
of them is left once the demo has ended, and that a broken set-up answers one
sentence.
"""
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(TOP, "scripts", "lib", "demo.py")
BIN = None

# Writes what it was given, checks the mock BlueZ is on its bus, asks the
# session bus's screen saver to keep the display awake, logs a line of each
# level, then waits for the TERM or ends by itself as told.
FAKE_APP = r"""#!/bin/sh
env > "$KESTRUN_FAKE_APP_ENV.tmp" && mv "$KESTRUN_FAKE_APP_ENV.tmp" "$KESTRUN_FAKE_APP_ENV"
dbus-send --bus="$DBUS_SYSTEM_BUS_ADDRESS" --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.NameHasOwner string:org.bluez > "$KESTRUN_FAKE_APP_ENV.bluez"
dbus-send --session --print-reply=literal --dest=org.freedesktop.ScreenSaver /org/freedesktop/ScreenSaver \
  org.freedesktop.ScreenSaver.Inhibit string:Dovozudi string:riding > "$KESTRUN_FAKE_APP_ENV.saver" 2>&1
bus=${DBUS_SESSION_BUS_ADDRESS#unix:path=}
stat -c '%a %u' "$(dirname "${bus%%,*}")" > "$KESTRUN_FAKE_APP_ENV.sockets"
echo "2026-12-18T01:02:03.000004Z  INFO kestrun::app: the window is open"
echo "2026-12-18T01:02:03.000005Z  WARN kestrun::app: the trainer answered late"
echo "(WebKitWebProcess:12): GLib-CRITICAL **: something of WebKit's own" >&2
case "$KESTRUN_FAKE_APP" in
  exit) exit 3 ;;
esac
trap 'exit 0' TERM
while :; do sleep 0.1; done
"""


def read(path):
    with open(path) as f:
        return f.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port_run(count=3):
    """A free port whose next ones are free too: the demo's roads take one each. They lie below Linux's
    ephemeral range (32768 up), where the outgoing connections of the tests beside this one could take
    one between this probe and the demo's check."""
    while True:
        port = random.randrange(20000, 32700)
        taken = False
        for next_port in range(port, port + count):
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", next_port))
                except OSError:
                    taken = True
                    break
        if not taken:
            return port


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for our purpose only once reaped; the demo reaps its children.
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().split(")")[-1].split()[0] != "Z"


class DemoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Each case's programs folder lies in this one, beside the footage cache
        # that demo.py keeps next to it: the filmed road is encoded once.
        cls.programs = tempfile.TemporaryDirectory(prefix="kestrun-demo-test.")

    @classmethod
    def tearDownClass(cls):
        cls.programs.cleanup()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kestrun-demo-test.")
        root = self.tmp.name
        self.bin = tempfile.mkdtemp(prefix="bin.", dir=self.programs.name)
        for name in ("kestrun-services", "kestrun-server"):
            os.symlink(os.path.join(BIN, name), os.path.join(self.bin, name))
        self.app = os.path.join(self.bin, "dovozudi")
        with open(self.app, "w") as out:
            out.write(FAKE_APP)
        os.chmod(self.app, 0o755)
        self.demo_dir = os.path.join(root, "demo")
        self.app_env = os.path.join(root, "app.env")
        self.env = dict(os.environ, KESTRUN_DEMO_BIN=self.bin, KESTRUN_DEMO_DIR=self.demo_dir,
                        KESTRUN_DEMO_RIDE_PORT=str(free_port_run()), KESTRUN_DEMO_QUIET="1",
                        KESTRUN_FAKE_APP_ENV=self.app_env, KESTRUN_FAKE_APP="wait", DISPLAY=":97")
        self.env.pop("WAYLAND_DISPLAY", None)

    def tearDown(self):
        self.tmp.cleanup()
        shutil.rmtree(self.bin)

    def pids(self):
        try:
            with open(os.path.join(self.demo_dir, "run", "pids.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def assert_nothing_left(self):
        left = {name: pid for name, pid in self.pids().items() if alive(pid)}
        self.assertEqual(left, {})

    def run_demo(self, *args, timeout=120):
        return subprocess.run(["/usr/bin/python3", DEMO, *args], env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def start_demo(self):
        demo = subprocess.Popen(["/usr/bin/python3", DEMO], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while not os.path.exists(self.app_env + ".bluez"):
            if demo.poll() is not None or time.monotonic() > deadline:
                demo.kill()
                self.fail("the application was not started: " + demo.communicate()[1])
            time.sleep(0.05)
        time.sleep(0.2)
        return demo

    def app_settings(self):
        with open(self.app_env) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)

    def test_the_application_gets_the_stand_ins_and_ctrl_c_stops_everything(self):
        del self.env["DISPLAY"]
        demo = self.start_demo()
        names = set(self.pids())
        self.assertLessEqual({"Xvfb", "system bus", "mock BlueZ", "rider", "session bus", "screen saver", "kestrun-services",
                              "kestrun-server", "dovozudi"}, names)
        settings = self.app_settings()
        ready = read(os.path.join(self.demo_dir, "run", "kestrun-services.ready"))
        self.assertIn("directory=" + settings["KESTRUN_DIRECTORY_URL"], ready)
        self.assertIn("signin=" + settings["KESTRUN_SIGNIN_URL"], ready)
        self.assertIn("ca=" + settings["KESTRUN_TEST_CA_FILE"], ready)
        self.assertIn("video=" + settings["KESTRUN_VIDEO_HOST"], ready)
        updates, template = settings["KESTRUN_UPDATE_URL"].split("/updates/latest.json?", 1)
        self.assertIn("updates=" + updates + " ", ready)
        self.assertEqual(template, "from={{current_version}}&target={{target}}&arch={{arch}}")
        self.assertTrue(settings["PATH"].startswith(os.path.join(TOP, "tools", "xdg-open") + os.pathsep))
        self.assertEqual(settings["XDG_DATA_HOME"], os.path.join(self.demo_dir, "data"))
        self.assertTrue(settings["DISPLAY"].startswith(":"))
        self.assertIn("true", read(self.app_env + ".bluez"))
        manifest = json.loads(read(os.path.join(self.demo_dir, "bin", "worlds", "manifest.json")))
        self.assertEqual([w["route_id"] for w in manifest["worlds"]], ["demo-hill", "demo-arena", "demo-film"])
        granted = " ".join(read(f"/proc/{self.pids()['kestrun-services']}/cmdline").split("\0"))
        self.assertIn("demo-hill=Demo Hill@127.0.0.1:" + self.env["KESTRUN_DEMO_RIDE_PORT"], granted)
        self.assertIn(f"demo-arena=Demo Arena@127.0.0.1:{int(self.env['KESTRUN_DEMO_RIDE_PORT']) + 1}", granted)
        self.assertIn(f"demo-film=Demo Film@127.0.0.1:{int(self.env['KESTRUN_DEMO_RIDE_PORT']) + 2}", granted)
        self.assertIn(" --shipped-items --earn-rides", granted)
        self.assertLessEqual({"kestrun-server-demo-arena", "kestrun-server-demo-film"}, names)
        # Each road's server rides the groups the roads room lists on it.
        for server, pacers in (("kestrun-server", ["--pacers", "kelpin,tremlo"]),
                               ("kestrun-server-demo-arena", ["--pacers", "ombrik"]), ("kestrun-server-demo-film", [])):
            argv = read(f"/proc/{self.pids()[server]}/cmdline").split("\0")
            given = argv[argv.index("--pacers"):argv.index("--pacers") + 2] if "--pacers" in argv else []
            self.assertEqual(given, pacers, server)

        demo.send_signal(signal.SIGINT)
        _, err = demo.communicate(timeout=60)
        self.assertEqual(demo.returncode, 130)
        self.assertIn("no display found, running under Xvfb", err)
        self.assertIn("the window cannot be seen there", err)
        self.assert_nothing_left()

    def test_the_application_ending_ends_the_run_with_its_status_and_data_is_kept(self):
        self.env["KESTRUN_FAKE_APP"] = "exit"
        del self.env["KESTRUN_DEMO_QUIET"]
        kept = os.path.join(self.demo_dir, "data", "kept")
        os.makedirs(kept)
        done = self.run_demo()
        self.assertEqual(done.returncode, 3, done.stderr)
        # The terminal: the steps, the warnings and what libraries print; the log: everything.
        terminal = done.stderr.splitlines()
        self.assertEqual(terminal[0], "scripts/run: starting the stand-ins")
        self.assertTrue(terminal[1].startswith("scripts/run: opening the window"))
        self.assertEqual(terminal[2:], ["2026-12-18T01:02:03.000005Z  WARN kestrun::app: the trainer answered late",
                                        "(WebKitWebProcess:12): GLib-CRITICAL **: something of WebKit's own"])
        log = read(os.path.join(self.demo_dir, "run", "dovozudi.log"))
        self.assertIn("INFO kestrun::app: the window is open", log)
        self.assertIn("WARN kestrun::app: the trainer answered late", log)
        self.assertRegex(read(self.app_env + ".saver"), r"^\s*uint32 \d+")
        self.assert_nothing_left()
        self.assertTrue(os.path.isdir(kept))
        done = self.run_demo("--fresh")
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertFalse(os.path.exists(kept))
        self.assert_nothing_left()

    def test_route_maker_access_and_the_certificate_authority_are_kept_until_fresh(self):
        self.env["KESTRUN_FAKE_APP"] = "exit"
        kept = os.path.join(self.demo_dir, "services-kept.json")
        ca = os.path.join(self.demo_dir, "run", "services", "ca.pem")

        def route_maker():
            # The stand-in writes what it keeps once it has answered something.
            if not os.path.exists(kept):
                return False
            return json.loads(read(kept))["accounts"].get("u1", {}).get("route_maker", False)
        done = self.run_demo("--route-maker")
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertTrue(route_maker())
        first = read(ca)
        done = self.run_demo()
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertTrue(route_maker(), "kept from the run before")
        self.assertEqual(read(ca), first, "the application trusts the same authority as before")
        done = self.run_demo("--fresh")
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertNotEqual(read(ca), first)
        self.assertFalse(route_maker())
        self.assert_nothing_left()

    def test_a_deep_demo_folder_keeps_the_bus_sockets_in_a_short_private_folder_of_the_run(self):
        # Deeper than a socket's path may be (107 bytes), as a build folder can be.
        self.demo_dir = os.path.join(self.tmp.name, *["a-folder-of-a-deep-build"] * 5, "demo")
        self.env.update(KESTRUN_DEMO_DIR=self.demo_dir, KESTRUN_FAKE_APP="exit")
        done = self.run_demo()
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertIn("true", read(self.app_env + ".bluez"))
        self.assertRegex(read(self.app_env + ".saver"), r"^\s*uint32 \d+")
        settings = self.app_settings()
        sockets = {os.path.dirname(re.match(r"unix:path=([^,]+)", settings[bus]).group(1))
                   for bus in ("DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS")}
        self.assertEqual(len(sockets), 1, sockets)
        folder = sockets.pop()
        self.assertEqual(os.path.dirname(folder), "/tmp")
        self.assertEqual(read(self.app_env + ".sockets").split(), ["700", str(os.getuid())])
        self.assertFalse(os.path.exists(folder), "the socket folder outlived the run")
        self.assert_nothing_left()

    def test_a_broken_set_up_answers_one_sentence_and_leaves_nothing_running(self):
        fake_path = os.path.join(self.tmp.name, "path")
        os.makedirs(fake_path)
        failing_bus = os.path.join(self.tmp.name, "failing-bus")
        os.makedirs(failing_bus)
        with open(os.path.join(failing_bus, "dbus-daemon"), "w") as out:
            out.write("#!/bin/sh\necho 'Failed to start message bus: no memory' >&2\nexit 1\n")
        os.chmod(os.path.join(failing_bus, "dbus-daemon"), 0o755)
        for tool in ("node", "dbus-daemon", "dbus-send", "sh", "env", "sleep", "mv"):
            found = subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True, text=True).stdout.strip()
            if found:
                os.symlink(found, os.path.join(fake_path, tool))

        def broken_services():
            os.unlink(os.path.join(self.bin, "kestrun-services"))
            with open(os.path.join(self.bin, "kestrun-services"), "w") as out:
                out.write("#!/bin/sh\necho 'cannot write the state folder' >&2\nexit 2\n")
            os.chmod(os.path.join(self.bin, "kestrun-services"), 0o755)

        cases = [
            ("port taken", {}, None, "which the demo's ride servers need, is already taken"),
            ("no display, no Xvfb", {"PATH": fake_path}, None, "there is no display and Xvfb is not installed"),
            ("bus failing", {"PATH": failing_bus + os.pathsep + os.environ["PATH"]}, None,
             "the private system bus (dbus-daemon) ended as it started (status 1): Failed to start message bus"),
            ("stand-in failing", {}, broken_services, "kestrun-services ended as it started (status 2): cannot write"),
        ]
        for name, env, prepare, sentence in cases:
            with self.subTest(name):
                saved = dict(self.env)
                self.env.update(env)
                if name == "no display, no Xvfb":
                    del self.env["DISPLAY"]
                if prepare:
                    prepare()
                holder = socket.socket()
                if name == "port taken":
                    holder.bind(("127.0.0.1", int(self.env["KESTRUN_DEMO_RIDE_PORT"])))
                    holder.listen()
                try:
                    done = self.run_demo()
                finally:
                    holder.close()
                    self.env = saved
                self.assertEqual(done.returncode, 1)
                lines = done.stderr.strip().splitlines()
                self.assertEqual(len(lines), 2, done.stderr)
                self.assertEqual(lines[0], "scripts/run: starting the stand-ins")
                self.assertIn(sentence, lines[1])
                self.assertTrue(lines[1].startswith("scripts/run: "))
                self.assertFalse(os.path.exists(self.app_env), "the application was started")
                self.assert_nothing_left()
                if self.pids():
                    os.unlink(os.path.join(self.demo_dir, "run", "pids.json"))


class PacersThisTurnTest(unittest.TestCase):
    """The demo's ride servers ride the pacers the catalogue's schedule puts on each road today."""

    def test_each_group_moves_on_a_road_a_turn(self):
        sys.path.insert(0, os.path.dirname(DEMO))
        from demo import pacers_this_turn
        from datetime import date
        manifest = {"schedule": {"from": "2025-01-10", "days_per_turn": 2},
                    "groups": [{"pacer": "tremlo", "roads": ["hill", "arena"]}, {"pacer": "kelpin", "roads": ["hill"]},
                               {"pacer": "yarvo", "roads": ["arena", "hill", "lake"]}]}
        cases = [  # (what, day, road, pacers in the table's order)
            ("the first day of turn 0", date(2025, 1, 10), "hill", ["kelpin", "tremlo"]),
            ("turn 0's second day", date(2025, 1, 11), "arena", ["yarvo"]),
            ("turn 1", date(2025, 1, 12), "arena", ["tremlo"]),
            ("turn 1, the other road", date(2025, 1, 12), "hill", ["yarvo", "kelpin"]),
            ("the day before the schedule: turn -1", date(2025, 1, 9), "lake", ["yarvo"]),
            ("a road no group rides", date(2025, 1, 10), "coast", []),
        ]
        for what, day, road, pacers in cases:
            with self.subTest(what):
                self.assertEqual(pacers_this_turn(manifest, road, day), pacers)
        self.assertEqual(pacers_this_turn({"groups": [{"pacer": "falsto", "roads": ["hill"]}]}, "hill"), ["falsto"])


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    unittest.main(verbosity=2)
