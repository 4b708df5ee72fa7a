#!/usr/bin/python3
"""The demo set-up of scripts/run: dovozudi against stand-ins on 127.0.0.1.

Starts, each as a child of this process: a private system bus with the mock
BlueZ playing an FTMS trainer, a heart-rate strap and a Click, the rider who
pedals the trainer, kestrun-services (directory and sign-in, with a
certificate authority minted for this run), a kestrun-server as the ride
server of each road the directory grants (the demo worlds of
tools/content/demo-worlds, the first on the ride port and each further one on
the next, each with the pacers the catalogue's schedule puts on it now), a
private session bus with a screen saver on it,
Xvfb when there is no display, and then dovozudi with the test settings
pointed at them. Everything is stopped by its pid when dovozudi ends, on
Ctrl-C or on SIGTERM. A set-up that cannot start says so in one sentence,
stops what it started and ends with status 1.

    demo.py [--fresh] [--route-maker] [--live] [-- ARGS for dovozudi]
    demo.py [--fresh] [--route-maker] --with PROGRAM [ARGS]

--fresh empties the demo's data first; --route-maker lets the demo's account
make routes (the route editor on the hub); --live runs dovozudi as shipped.
--with runs PROGRAM in dovozudi's place with the same settings, and
KESTRUN_DEMO_APP naming dovozudi, for tests and benchmarks that start it.
KESTRUN_DEMO_BIN (the programs, default build/ci/bin), KESTRUN_DEMO_DIR (the
kept demo folder, default build/demo), KESTRUN_DEMO_RIDE_PORT (47930),
KESTRUN_DEMO_TIME_SCALE (1) and KESTRUN_DEMO_SERVER_FILM (a route id: the
filmed road is also the signed-in account's packaged route of that id, at the
stand-in's video host) and KESTRUN_DEMO_APP_FILE (the dovozudi to run in place
of KESTRUN_DEMO_BIN's, as an installed package holds it) are for tests; KESTRUN_TEST_OWN_NETWORK, which
scripts/lib/own_network.sh sets, keeps the display inside the test's network
namespace. The buses' sockets go to a private folder in /tmp, removed at the
end, as a deep demo folder would make their paths too long.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from datetime import date, datetime, timezone

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"  # the one with python3-dbus and python3-dbusmock
CALLBACK_PORTS = (8123, 8124, 8125)
SERVICES_KEPT = "services-kept.json"  # in the demo folder, kept between runs
# Beside it, the stand-in keeps its routes' pieces and its certificate authority.
SERVICES_KEPT_BESIDE = (SERVICES_KEPT + ".pieces", SERVICES_KEPT + ".tls")
DEMO_ACCOUNT = "u1"  # whom the stand-in's sign-in signs in


def programs_folder():
    return os.environ.get("KESTRUN_DEMO_BIN") or os.path.join(TOP, "build", "ci", "bin")


def demo_folder():
    """The kept folder of the demo's data, logs and shots."""
    return os.environ.get("KESTRUN_DEMO_DIR") or os.path.join(TOP, "build", "demo")


class SetupFailed(Exception):
    pass


def say(text):
    print("scripts/run: " + text, file=sys.stderr, flush=True)


# A line of the application's own log below a warning: "2026-01-02T03:04:05.000006Z  INFO target: …".
QUIET_LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT[\d:.]+Z\s+(TRACE|DEBUG|INFO)\s")


def for_the_terminal(line):
    """Whether a line of the application's output also goes to the terminal:
    its warnings and errors, and what libraries print outside its log."""
    return bool(line.strip()) and QUIET_LOG_LINE.match(line) is None


def pass_on(source, log, terminal):
    """Copies every line of source to log, and the terminal's share of them to terminal."""
    for line in iter(source.readline, ""):
        log.write(line)
        log.flush()
        if for_the_terminal(line):
            terminal.write(line)
            terminal.flush()
    source.close()


class Run:
    """The processes of one run, stopped by pid in the reverse order of their start."""

    def __init__(self, folder):
        self.folder = folder
        self.children = []  # (name, Popen)
        self.pid_file = os.path.join(folder, "pids.json")

    def start(self, name, argv, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        # Its own session: the terminal's Ctrl-C reaches this process alone,
        # which then stops every child in order.
        try:
            child = subprocess.Popen(argv, start_new_session=True, **kwargs)
        except OSError as error:
            raise SetupFailed(f"{name} could not be started ({error.strerror}).") from None
        self.children.append((name, child))
        with open(self.pid_file, "w") as out:
            json.dump({n: c.pid for n, c in self.children}, out)
        return child

    def stop(self, grace_s=10.0):
        # A second Ctrl-C must not cut the stopping short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        for name, child in reversed(self.children):
            if child.poll() is None:
                try:
                    os.kill(child.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    child.wait(grace_s)
                except subprocess.TimeoutExpired:
                    os.kill(child.pid, signal.SIGKILL)
                    child.wait()
        self.children.clear()


def log_tail(path, lines=3):
    try:
        with open(path, errors="replace") as log:
            kept = [line.strip() for line in log if line.strip()]
    except OSError:
        return ""
    return " | ".join(kept[-lines:])


def port_taken(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return True
    return False


def wait_for(check, child, limit_s, what, log):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        if check():
            return
        if child.poll() is not None:
            tail = log_tail(log)
            raise SetupFailed(f"{what} ended as it started (status {child.returncode})"
                              + (f": {tail}" if tail else "") + f"; its log is {log}.")
        time.sleep(0.05)
    raise SetupFailed(f"{what} did not come up within {limit_s:g} s; its log is {log}.")


def name_owned(bus_address, name):
    answer = subprocess.run(["dbus-send", "--bus=" + bus_address, "--print-reply=literal", "--dest=org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                            capture_output=True, text=True)
    return answer.returncode == 0 and "true" in answer.stdout


# ------------------------------------------------------------------ the world


def scenario():
    """The mock's peripherals: an FTMS trainer, a heart-rate strap and a Click."""
    def readable(uuid, value):
        return {"uuid": uuid, "flags": ["read"], "value": value}

    def notifying(uuid, flags=("notify",)):
        # No frames of its own: the rider sends them.
        return {"uuid": uuid, "flags": list(flags), "notify": {"period_ms": 0, "frames": []}}

    def text(s):
        return list(s.encode())

    click = "-19ca-4651-86e5-fa29dcdd09d1"
    trainer = {
        "address": "F3:1A:2B:3C:4D:5E", "name": "Demo Trainer 1A2B", "rssi": -55, "uuids": ["1826"],
        "services": [
            {"uuid": "1826", "characteristics": [
                readable("2acc", [0x02, 0x40, 0x00, 0x00, 0x08, 0x20, 0x00, 0x00]),
                notifying("2ad2"),
                {"uuid": "2ad9", "flags": ["write", "indicate"],
                 "control_point": {"mode": "answer", "delay_ms": 30, "result": 1}},
                notifying("2ada"),
                readable("2ad8", [0x00, 0x00, 0xD0, 0x07, 0x05, 0x00]),
                readable("2ad5", [0x9C, 0xFF, 0xC8, 0x00, 0x05, 0x00]),
                readable("2ad6", [0x00, 0x00, 0xE8, 0x03, 0x0A, 0x00])]},
            {"uuid": "180a", "characteristics": [
                readable("2a29", text("Demo Cycling")), readable("2a24", text("Demo 1")),
                readable("2a26", text("1.0.0"))]},
            {"uuid": "181c", "characteristics": [readable("2a98", [0xB0, 0x36])]}]}
    strap = {
        "address": "D5:AA:BB:CC:DD:EE", "name": "Demo HRM 42", "rssi": -68, "uuids": ["180d"],
        "services": [
            {"uuid": "180d", "characteristics": [notifying("2a37"), readable("2a38", [0x01])]},
            {"uuid": "180f", "characteristics": [readable("2a19", [90])]}]}
    shifter = {
        "address": "E6:01:23:45:67:89", "name": "Zwift Click", "rssi": -58,
        "manufacturer_data": {str(0x094A): [10, 0x01]},
        "services": [
            {"uuid": "00000001" + click, "characteristics": [
                notifying("00000002" + click),
                {"uuid": "00000003" + click, "flags": ["write-without-response"]},
                notifying("00000004" + click, ("indicate",))]},
            {"uuid": "180f", "characteristics": [
                {"uuid": "2a19", "flags": ["read", "notify"], "value": [80]}]}]}
    return {"adapters": [{"name": "hci0", "address": "00:1A:7D:DA:71:13", "powered": True}],
            "devices": [trainer, strap, shifter], "le_connect_timeout_ms": 20000, "gatt_cache": "always"}


def write_catalogue(worlds, node, footage_cache):
    """The worlds folder beside the demo's programs: the demo worlds and the filmed road (its footage
    encoded by ffmpeg once into footage_cache, shared by every demo folder, and copied in), each
    written by its own script.

    Answers the roads in catalogue order as (route id, name, ride profile path)."""
    for script, what, more in (("make.js", "the demo worlds", []),
                               ("filmed.js", "the demo's filmed road", [footage_cache])):
        made = subprocess.run([node, os.path.join(TOP, "tools", "content", "demo-worlds", script), worlds, *more],
                              capture_output=True, text=True)
        if made.returncode != 0:
            raise SetupFailed(f"{what} could not be written: "
                              + (made.stderr.strip() or made.stdout.strip()).rstrip(".") + ".")
    with open(os.path.join(worlds, "manifest.json")) as f:
        manifest = json.load(f)
    return [(w["route_id"], w["name"], os.path.join(worlds, w["ride"])) for w in manifest["worlds"]]


# The built-in pacers in their table's order, the order a road's pacers are named in.
PACER_ORDER = ("yarvo", "kelpin", "dashu", "tremlo", "ombrik", "falsto")


def pacers_this_turn(manifest, road_id, today=None):
    """The built-in pacers whose group rides the road in this turn of the manifest's schedule, as the
    application's group board counts them: turns of days_per_turn UTC days from the schedule's day,
    each moving a group on to the next road of its list."""
    schedule = manifest.get("schedule") or {}
    start = date.fromisoformat(schedule.get("from", "1970-01-01"))
    days_per_turn = int(schedule.get("days_per_turn", 1))
    today = today or datetime.now(timezone.utc).date()
    turn = (today - start).days // days_per_turn
    riding = {g["pacer"] for g in manifest.get("groups", [])
              if g["roads"] and g["roads"][turn % len(g["roads"])] == road_id}
    return [pacer for pacer in PACER_ORDER if pacer in riding]


def road_pacers(worlds):
    """Each road's pacers of this turn, by road id, from the catalogue's manifest."""
    with open(os.path.join(worlds, "manifest.json")) as f:
        manifest = json.load(f)
    return {w["route_id"]: pacers_this_turn(manifest, w["route_id"]) for w in manifest["worlds"]}


def place_programs(bin_dir, demo_bin, app_file=None):
    """dovozudi finds its catalogue and ride server beside itself: links in the demo's own folder.
    `app_file` is the dovozudi to link, where not bin_dir's."""
    os.makedirs(demo_bin, exist_ok=True)
    for name in ("dovozudi", "kestrun-server"):
        source, target = os.path.join(bin_dir, name), os.path.join(demo_bin, name)
        if name == "dovozudi" and app_file:
            source = app_file
        if not os.access(source, os.X_OK):
            raise SetupFailed(f"{source} is missing: build the application first (cmake --build --preset ci).")
        if os.path.lexists(target):
            os.unlink(target)
        try:
            os.link(source, target)
        except OSError:
            shutil.copy2(source, target)


# ------------------------------------------------------------------ the run


def start_display(run, env):
    if env.get("DISPLAY") or env.get("WAYLAND_DISPLAY"):
        return
    xvfb = shutil.which("Xvfb", path=env.get("PATH"))
    if xvfb is None:
        raise SetupFailed("there is no display and Xvfb is not installed: run from a desktop session "
                          "or install the xvfb package.")
    # In a network namespace of its own (scripts/lib/own_network.sh) the display's abstract socket is
    # private to it, and its clients find it there first; the socket file in /tmp/.X11-unix is the
    # machine's, where another namespace's Xvfb of the same number would replace it.
    private = ["-nolisten", "unix"] if os.environ.get("KESTRUN_TEST_OWN_NETWORK") else []
    read, write = os.pipe()
    child = run.start("Xvfb", [xvfb, "-displayfd", str(write), "-nolisten", "tcp", *private,
                               "-screen", "0", "1600x1000x24"],
                      pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            os.close(read)
            raise SetupFailed(f"there is no display and Xvfb did not start (status {child.wait()}).")
        number += chunk
    os.close(read)
    env["DISPLAY"] = ":" + number.decode().strip()
    # Xvfb has only Mesa's software GL, whose rasteriser crashed under load in
    # WebKit's threads that paint with the GPU: WebKit paints on the CPU here.
    env["WEBKIT_SKIA_ENABLE_CPU_RENDERING"] = "1"
    # Mesa's software rasteriser, which takes most of the window's CPU, splits each frame over a thread per
    # core: on two cores one thread took a sixth less CPU for a window test of the same length, which
    # leaves more to the tests beside it.
    env.setdefault("LP_NUM_THREADS", "1")
    say(f"no display found, running under Xvfb on {env['DISPLAY']}: the window cannot be seen there "
        f"(DISPLAY={env['DISPLAY']} import -window root shot.png takes a screenshot)")


def socket_folder():
    """A private folder for the run's bus sockets, short enough for any socket in it: a socket's path
    has at most 107 bytes (sun_path), which a folder of a deep build overruns. The caller removes it."""
    return tempfile.mkdtemp(prefix="kestrun-demo.", dir="/tmp")


def start_bus(run, folder, sockets, name, kind):
    """A private bus whose socket is in sockets, and its log, configuration and address in folder."""
    log = os.path.join(folder, name + ".log")
    address_file = os.path.join(folder, name + ".address")
    socket_path = os.path.join(sockets, name)
    if os.path.exists(address_file):
        os.unlink(address_file)
    # No service folders: the bus starts nothing of its own, so nothing outlives the run.
    config = os.path.join(folder, name + ".conf")
    with open(config, "w") as out:
        out.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                  ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                  f'<busconfig><type>session</type><listen>unix:path={socket_path}</listen>'
                  '<auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                  '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')
    with open(address_file, "w") as out, open(log, "w") as err:
        child = run.start(f"{kind} bus", ["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                                          "--print-address=1"], stdout=out, stderr=err)
    wait_for(lambda: os.path.getsize(address_file) > 0, child, 10, f"the private {kind} bus (dbus-daemon)", log)
    with open(address_file) as f:
        return f.readline().strip()


def server_film(worlds):
    """The stand-in's --filmed-route for the demo's filmed road as a packaged route of the signed-in
    account, its package the road's own folder, when KESTRUN_DEMO_SERVER_FILM names the route's id (a
    test setting); else nothing."""
    route_id = os.environ.get("KESTRUN_DEMO_SERVER_FILM")
    if not route_id:
        return []
    with open(os.path.join(worlds, "manifest.json")) as f:
        films = [w for w in json.load(f)["worlds"] if w.get("scenery") == "footage"]
    if not films:
        raise SetupFailed("KESTRUN_DEMO_SERVER_FILM is set, but the catalogue has no filmed road.")
    # The road's folder holds hls/master.m3u8 beside camera.json and layers.mp4, as a package does.
    folder = os.path.dirname(os.path.dirname(films[0]["video"]))
    return ["--filmed-route", f"{route_id}=Server Film@{folder}"]


def start_services(run, folder, bin_dir, roads, kept, more=()):
    log = os.path.join(folder, "kestrun-services.log")
    ready_file = os.path.join(folder, "kestrun-services.ready")
    state = os.path.join(folder, "services")
    shutil.rmtree(state, ignore_errors=True)
    os.makedirs(state)
    grants = [arg for road_id, name, port in roads for arg in ("--road", f"{road_id}={name}@127.0.0.1:{port}")]
    argv = [os.path.join(bin_dir, "kestrun-services"), "--state", state, *grants,
            # The accounts, sign-ins, filmed routes and the certificate authority outlive the
            # run, as the application's data does.
            "--keep", kept,
            # A ride earns, and the kit room has kit to buy.
            "--shipped-items", "--earn-rides", *more]
    # A test that stops the stand-in starts it again from these, on the ports it had.
    with open(os.path.join(folder, "kestrun-services.argv"), "w") as out:
        json.dump(argv, out)
    with open(ready_file, "w") as out, open(log, "w") as err:
        child = run.start("kestrun-services", argv, stdout=out, stderr=err)

    def ready():
        with open(ready_file) as f:
            return f.read().startswith("ready ")
    wait_for(ready, child, 20, "kestrun-services", log)
    with open(ready_file) as f:
        fields = dict(item.split("=", 1) for item in f.readline().split()[1:])
    return fields, state


def control(base, path, body):
    """A POST to the services stand-in's control API; a refusal ends the set-up."""
    request = urllib.request.Request(base + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            answer.read()
    except (OSError, urllib.error.URLError) as error:
        raise SetupFailed(f"the services stand-in did not take {path} ({error}).") from None


def start_ride_server(run, folder, bin_dir, port, route, time_scale, suffix="", pacers=()):
    # Plain TCP: the application speaks TLS to named hosts and plain to a loopback address.
    log = os.path.join(folder, f"kestrun-server{suffix}.log")
    record = os.path.join(folder, f"kestrun-server{suffix}.record")
    if os.path.exists(record):
        os.unlink(record)
    with open(log, "w") as err:
        child = run.start("kestrun-server" + suffix, [os.path.join(bin_dir, "kestrun-server"), "--port", str(port),
                                             "--time-scale", time_scale, "--route", route,
                                             "--record", record,
                                             # The groups the roads room lists ride beside the rider.
                                             *(["--pacers", ",".join(pacers)] if pacers else [])],
                          stdout=subprocess.DEVNULL, stderr=err, env=dict(os.environ, NO_COLOR="1"))
    wait_for(lambda: port_taken(port), child, 20, f"kestrun-server{suffix} (the ride server)", log)


def demo(args, app_args, instead=None):
    bin_dir = programs_folder()
    demo_dir = demo_folder()
    ride_port = int(os.environ.get("KESTRUN_DEMO_RIDE_PORT") or 47930)
    time_scale = os.environ.get("KESTRUN_DEMO_TIME_SCALE") or "1"
    folder = os.path.join(demo_dir, "run")
    if "--fresh" in args:
        for kept in ("data", "cache"):
            shutil.rmtree(os.path.join(demo_dir, kept), ignore_errors=True)
        if os.path.exists(os.path.join(demo_dir, SERVICES_KEPT)):
            os.unlink(os.path.join(demo_dir, SERVICES_KEPT))
        for beside in SERVICES_KEPT_BESIDE:
            shutil.rmtree(os.path.join(demo_dir, beside), ignore_errors=True)
    os.makedirs(folder, exist_ok=True)
    run = Run(folder)
    env = dict(os.environ)
    sockets = None
    try:
        say("starting the stand-ins")
        if all(port_taken(p) for p in CALLBACK_PORTS):
            raise SetupFailed("ports 8123, 8124 and 8125 of 127.0.0.1 are all taken, and the sign-in needs one of them.")
        node = shutil.which("node")
        if node is None:
            raise SetupFailed("node is not installed, and the demo worlds are written with it "
                              "(run scripts/setup).")
        demo_bin = os.path.join(demo_dir, "bin")
        place_programs(bin_dir, demo_bin, os.environ.get("KESTRUN_DEMO_APP_FILE"))
        # The first road rides on the given port, each further one on the next.
        roads = [(road_id, name, ride, ride_port + i)
                 for i, (road_id, name, ride) in enumerate(write_catalogue(os.path.join(demo_bin, "worlds"), node,
                                                                   os.path.join(os.path.dirname(bin_dir), "demo-footage")))]
        for _, _, _, port in roads:
            if port_taken(port):
                raise SetupFailed(f"port {port} of 127.0.0.1, which the demo's ride servers need, is already taken "
                                  "(set KESTRUN_DEMO_RIDE_PORT to use others).")
        start_display(run, env)

        sockets = socket_folder()
        system_bus = start_bus(run, folder, sockets, "system-bus", "system")
        mock_log = os.path.join(folder, "mock-bluez.log")
        with open(mock_log, "w") as err:
            mock = run.start("mock BlueZ", [SYSTEM_PYTHON, "-m", "dbusmock", "--system", "-t",
                                            os.path.join(TOP, "tests", "bluez", "mock_bluez.py"),
                                            "-p", json.dumps({"scenario": scenario()})],
                             stdout=err, stderr=err, env=dict(env, DBUS_SYSTEM_BUS_ADDRESS=system_bus))
        wait_for(lambda: name_owned(system_bus, "org.bluez"), mock, 20, "the mock BlueZ", mock_log)
        rider_log = os.path.join(folder, "rider.log")
        with open(rider_log, "w") as err:
            run.start("rider", [SYSTEM_PYTHON, os.path.join(HERE, "demo_rider.py"), system_bus],
                      stdout=err, stderr=err)

        # A session bus of its own with no Secret Service on it: the stand-in's
        # tokens go to the file store in the demo folder, never to the rider's keyring.
        session_bus = start_bus(run, folder, sockets, "session-bus", "session")
        env["DBUS_SESSION_BUS_ADDRESS"] = session_bus
        # A screen saver on it too, as a desktop has: the application asks it to
        # keep the display awake and would otherwise warn on every demo run.
        saver_log = os.path.join(folder, "screensaver.log")
        with open(saver_log, "w") as err:
            saver = run.start("screen saver", [SYSTEM_PYTHON, os.path.join(HERE, "demo_screensaver.py"), session_bus],
                              stdout=err, stderr=err)
        wait_for(lambda: name_owned(session_bus, "org.freedesktop.ScreenSaver"), saver, 20,
                 "the demo's screen saver", saver_log)

        services, _ = start_services(run, folder, bin_dir, [(road_id, name, port) for road_id, name, _, port in roads],
                                     os.path.join(demo_dir, SERVICES_KEPT), server_film(os.path.join(demo_bin, "worlds")))
        if "--route-maker" in args:
            control(services["control"], "/account", {"account": DEMO_ACCOUNT, "route_maker": True})
        pacers = road_pacers(os.path.join(demo_bin, "worlds"))
        for i, (road_id, _, ride, port) in enumerate(roads):
            # The first road's server keeps the plain name and log the tests and helpers know.
            start_ride_server(run, folder, bin_dir, port, ride, time_scale, "" if i == 0 else f"-{road_id}",
                              pacers.get(road_id, []))

        env.update({
            "DBUS_SYSTEM_BUS_ADDRESS": system_bus,
            "KESTRUN_DIRECTORY_URL": services["directory"],
            "KESTRUN_SIGNIN_URL": services["signin"],
            "KESTRUN_FEEDBACK_URL": services["tellbox"],
            "KESTRUN_FOOTFALL_URL": services["footfall"],
            "KESTRUN_TEST_CA_FILE": services["ca"],
            "KESTRUN_VIDEO_HOST": services["video"],
            # Asked only where a test names an AppImage (APPIMAGE), which the demo itself never does.
            "KESTRUN_UPDATE_URL": services["updates"]
            + "/updates/latest.json?from={{current_version}}&target={{target}}&arch={{arch}}",
            "XDG_DATA_HOME": os.path.join(demo_dir, "data"),
            "XDG_CACHE_HOME": os.path.join(demo_dir, "cache"),
            # The browser stand-in opens the sign-in and follows it back to the application.
            "PATH": os.path.join(TOP, "tools", "xdg-open") + os.pathsep + env.get("PATH", ""),
            "XDG_OPEN_LOG": os.path.join(folder, "xdg-open.log"),
        })
        env["NO_AT_BRIDGE"] = "1"
        env.pop("APPIMAGE", None)
        with open(os.path.join(folder, "control"), "w") as out:
            out.write(services["control"] + "\n")
        app_log = os.path.join(folder, "dovozudi.log")
        if instead:
            env["KESTRUN_DEMO_APP"] = os.path.join(demo_bin, "dovozudi")
            env["KESTRUN_DEMO_RUN"] = folder
            return run.start(instead[0], instead, env=env, stdin=None).wait()
        say(f"opening the window (data in {demo_dir}, logs in {folder})")
        with open(app_log, "w") as log:
            # The log goes to its file; its warnings also to the terminal, unless
            # KESTRUN_DEMO_QUIET keeps the terminal for the caller.
            if os.environ.get("KESTRUN_DEMO_QUIET"):
                app = run.start("dovozudi", [os.path.join(demo_bin, "dovozudi")] + app_args, env=env, stdin=None,
                                stdout=log, stderr=log)
                return app.wait()
            app = run.start("dovozudi", [os.path.join(demo_bin, "dovozudi")] + app_args,
                            env=dict(env, NO_COLOR="1"), stdin=None, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace", bufsize=1)
            copier = threading.Thread(target=pass_on, args=(app.stdout, log, sys.stderr), daemon=True)
            copier.start()
            try:
                return app.wait()
            finally:
                # Ctrl-C lands here too: the application's last lines reach the
                # log before it closes.
                run.stop()
                copier.join(5)
    except SetupFailed as failure:
        say(str(failure))
        return 1
    finally:
        run.stop()
        if sockets:
            shutil.rmtree(sockets, ignore_errors=True)


def live(app_args):
    bin_dir = programs_folder()
    folder = os.path.join(demo_folder(), "live")
    os.makedirs(folder, exist_ok=True)
    run = Run(folder)
    env = dict(os.environ)
    try:
        start_display(run, env)
        app = run.start("dovozudi", [os.path.join(bin_dir, "dovozudi")] + app_args, env=env, stdin=None)
        return app.wait()
    except SetupFailed as failure:
        say(str(failure))
        return 1
    finally:
        run.stop()


def main(argv):
    args, app_args, instead = [], [], None
    if "--with" in argv:
        cut = argv.index("--with")
        argv, instead = argv[:cut], argv[cut + 1:]
        if not instead:
            say("--with needs a program to run.")
            return 2
    if "--" in argv:
        cut = argv.index("--")
        argv, app_args = argv[:cut], argv[cut + 1:]
    for arg in argv:
        if arg in ("--fresh", "--live", "--route-maker"):
            args.append(arg)
        else:
            app_args.append(arg)

    # Ctrl-C and SIGTERM end the wait on dovozudi; the finally clauses stop every child.
    def interrupted(signum, _frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)
    try:
        return live(app_args) if "--live" in args else demo(args, app_args, instead)
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
