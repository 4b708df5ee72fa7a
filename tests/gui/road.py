"""Steps of the main road in the real window, for the window tests that run
on the demo set-up of scripts/run (inside it: demo.py --fresh --with).

The page is read by its contents (texts, values, which screen is up); a
screenshot of each step goes to KESTRUN_GUI_SHOTS (default: the run folder's
"shots"), and KESTRUN_GUI_EXPLORE=1 prints each step's text and buttons.
"""
import atexit
import contextlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "scripts", "lib"))
from webdriver import ELEMENT, Driver, WebDriverError  # noqa: E402

RUN = os.environ["KESTRUN_DEMO_RUN"]
SHOTS = os.environ.get("KESTRUN_GUI_SHOTS") or os.path.join(RUN, "shots")
EXPLORE = bool(os.environ.get("KESTRUN_GUI_EXPLORE"))


# The element's box, or null while a finite animation runs on it or an ancestor.
STILL_JS = """
const el = arguments[0];
for (let e = el; e; e = e.parentElement) {
  for (const a of e.getAnimations()) {
    if (a.playState === 'running' && a.effect && a.effect.getComputedTiming().endTime !== Infinity) return null;
  }
}
const r = el.getBoundingClientRect();
return [r.x, r.y, r.width, r.height];
"""


class Road:
    def __init__(self, session, prefix=""):
        self.s = session
        self.step = 0
        self.prefix = prefix
        os.makedirs(SHOTS, exist_ok=True)
        # The run folder is kept: an earlier run's shots would pass for this one's.
        for name in os.listdir(SHOTS):
            rest = name[len(prefix):] if name.startswith(prefix) else ""
            if rest[:2].isdigit() and rest[2:3] == "-" and name.endswith(".png"):
                os.unlink(os.path.join(SHOTS, name))

    def screen(self):
        return self.s.script("const r = document.querySelector('[data-mounted]');"
                             " return r ? r.getAttribute('data-screen') : null;")

    def text(self):
        return self.s.text() or ""

    def shot(self, name):
        self.step += 1
        path = os.path.join(SHOTS, f"{self.prefix}{self.step:02d}-{name}.png")
        self.s.screenshot(path)
        if EXPLORE:
            print(f"--- {name}: screen={self.screen()}\n{self.text()[:1500]}", flush=True)
            print("buttons:", self.s.script(
                "return [...document.querySelectorAll('button,[role=button]')].map(b => b.innerText.trim() + '|' +"
                " (b.getAttribute('data-testid') || '') + '|' + (b.getAttribute('aria-label') || ''))"), flush=True)

    def wait_screen(self, name, limit_s=30):
        return self.s.wait(f"the {name} screen", lambda: self.screen() == name, limit_s)

    def wait_loaded(self, limit_s=300):
        """The ride screen with its loading screen gone: a world's ground streams in first, which takes
        minutes on a busy machine painting on the CPU."""
        # The loading screen may come only after the ride screen is up: wait for the HUD's menu.
        return self.s.wait("the ride's loading screen to end",
                           lambda: self.s.script(
                               "return !document.querySelector('[data-testid=loading-screen]') &&"
                               " [...document.querySelectorAll('button')].some(b => (b.innerText || '').trim() === 'Menu');"),
                           limit_s)

    def wait_text(self, text, limit_s=30):
        return self.s.wait(f"the text {text!r}", lambda: text in self.text(), limit_s)

    def button(self, label, within="body", limit_s=30):
        """The enabled button whose text or label holds `label`."""
        def found():
            element = self.s.script(
                "const want = arguments[0]; const root = document.querySelector(arguments[1]) || document;"
                " return [...root.querySelectorAll('button,[role=button]')].find(b => !b.disabled &&"
                " ((b.innerText || '').trim().includes(want) || (b.getAttribute('aria-label') || '').includes(want)))"
                " || null;", label, within)
            return element[ELEMENT] if element else None
        return self.s.wait(f"a button {label!r}", found, limit_s)

    def click(self, label, within="body", limit_s=30):
        self.press(lambda: self.button(label, within, limit_s), f"the button {label!r}", limit_s)

    def still(self, element, limit_s=3):
        """Waits, a little, for the element to stand where it is drawn: no finite animation running on it
        or around it and the same box twice. A click computed while it moves lands beside it."""
        deadline = time.monotonic() + limit_s
        last = None
        while time.monotonic() < deadline:
            box = self.s.script(STILL_JS, {ELEMENT: element})
            if box is not None and box == last:
                return
            last = box
            time.sleep(0.1)

    def press(self, find, what, limit_s=30):
        """Clicks what `find` gives once it stands still; a click that a fading overlay still takes is made
        again."""
        deadline = time.monotonic() + limit_s
        while True:
            try:
                element = find()
                self.still(element)
                self.s.click(element)
                return
            except WebDriverError as error:
                if "intercepted" not in str(error) or time.monotonic() > deadline:
                    raise WebDriverError(f"{what}: {error}") from None
                time.sleep(0.2)

    def element(self, css, what, limit_s=30):
        return self.s.wait(what, lambda: (self.s.find(css) or [None])[0], limit_s)

    def click_css(self, css, what, limit_s=30):
        self.press(lambda: self.element(css, what, limit_s), what, limit_s)

    def fill(self, label, text, clear=True):
        element = self.s.script(
            "const want = arguments[0];"
            " const l = [...document.querySelectorAll('label')].find(l => l.innerText.trim().startsWith(want));"
            " if (!l) return null; return l.control || l.querySelector('input,select,textarea');", label)
        if not element:
            raise WebDriverError(f"no field labelled {label!r}")
        if clear:
            self.s.call("POST", f"/element/{element[ELEMENT]}/clear", {})
        self.s.call("POST", f"/element/{element[ELEMENT]}/value", {"text": text})


@contextlib.contextmanager
def window(log_name, binary=None, prefix="", **env):
    """dovozudi (or `binary` in its place) started by WebKitWebDriver with the
    automation switch on, as a Road; the session and the driver end after."""
    driver = Driver(os.path.join(RUN, log_name), env=dict(os.environ, KESTRUN_TEST_AUTOMATION="1", **env))
    session = None
    try:
        session = driver.session(binary or os.environ["KESTRUN_DEMO_APP"])
        yield Road(session, prefix)
    finally:
        if session is not None:
            session.end()
        driver.stop()


def xdotool(*args, check=True):
    return subprocess.run(["xdotool", *args], check=check, capture_output=True, text=True, timeout=30).stdout


def choose_in_dialog(path, title):
    """Types `path` into the open file dialog titled `title` and accepts it; a
    Return may first only close the entry's completion. On a busy machine
    five Returns have left the dialog open: the path is then typed again over
    the whole entry."""
    def shown():
        return xdotool("search", "--onlyvisible", "--name", title, check=False).split()
    xdotool("search", "--sync", "--onlyvisible", "--name", title)
    for _ in range(3):
        found = shown()
        if not found:
            return
        xdotool("windowfocus", "--sync", found[0])
        xdotool("key", "--clearmodifiers", "ctrl+l")
        xdotool("key", "--clearmodifiers", "ctrl+a")
        xdotool("type", "--delay", "20", path)
        for _ in range(5):
            time.sleep(0.5)
            xdotool("key", "Return")
            time.sleep(1)
            if not shown():
                return
    raise AssertionError(f"the file dialog did not take {path}")


def hud_values(text):
    """The HUD's figures by their label: a number line right above or below the label line."""
    lines = [line.strip() for line in text.splitlines()]
    found = {}

    def number(word):
        try:
            if ":" in word:
                minutes, seconds = word.split(":")[-2:]
                return int(minutes) * 60 + int(seconds)
            return float(word)
        except ValueError:
            return None
    for i, line in enumerate(lines):
        if line == "WATTS" and i > 0:
            found["WATTS"] = number(lines[i - 1])
        elif line in ("KPH", "KM", "ELAPSED", "RPM") and i + 1 < len(lines):
            found[line] = number(lines[i + 1])
    return found


def trainer_watts(road):
    """The watts the trainer's tile shows, when a number."""
    text = road.text()
    for line_before, line in zip(text.splitlines(), text.splitlines()[1:]):
        if line.strip() == "Watts" and line_before.strip().isdigit():
            return int(line_before)
    return None


def painted(road):
    """Waits for two frames, so the screenshot shows the page as it now is: on this software-GL display a
    shot taken at once has shown the hub after the editor was up."""
    road.s.call("POST", "/execute/async", {"script": "const done = arguments[arguments.length - 1];"
                                                      " requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
                                           "args": []})


def control(method, path, body=None):
    """A request to the services stand-in's control API (plain http on loopback); its JSON answer."""
    with open(os.path.join(RUN, "control")) as f:
        base = f.read().strip()
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        assert answer.status == 200, answer.status
        return json.loads(answer.read() or b"null")


# The ready line's services and the options that give each its port.
PORT_OPTIONS = {"directory": "--directory-port", "signin": "--signin-port", "tellbox": "--tellbox-port",
                "footfall": "--footfall-port", "control": "--control-port", "pieces": "--pieces-port",
                "video": "--video-port", "updates": "--updates-port"}


def stand_in_pid():
    """The services stand-in's pid: the one this test started last, else the demo's."""
    with open(os.path.join(RUN, "pids.json")) as f:
        pids = json.load(f)
    return pids.get("kestrun-services (again)", pids["kestrun-services"])


def restart_stand_in(forget_routes=False):
    """Stops the services stand-in by its pid and starts it again as the demo did, on the ports it had,
    on what it kept (--keep); with `forget_routes` the kept filmed routes are dropped first, as a
    directory that lost them. The new one is stopped by its pid when the test's run ends."""
    pid = stand_in_pid()
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and running(pid):
        time.sleep(0.05)
    with open(os.path.join(RUN, "kestrun-services.argv")) as f:
        argv = json.load(f)
    with open(os.path.join(RUN, "kestrun-services.ready")) as f:
        ready = dict(item.split("=", 1) for item in f.readline().split()[1:])
    if forget_routes:
        kept = argv[argv.index("--keep") + 1]
        with open(kept) as f:
            state = json.load(f)
        for account in state["accounts"].values():
            account["routes"] = {}
        with open(kept + ".tmp", "w") as f:
            json.dump(state, f)
        os.replace(kept + ".tmp", kept)
    ports = [arg for name, option in PORT_OPTIONS.items() for arg in (option, ready[name].rsplit(":", 1)[1])]
    again = os.path.join(RUN, "kestrun-services-again.ready")
    with open(again, "w") as out, open(os.path.join(RUN, "kestrun-services-again.log"), "a") as err:
        child = subprocess.Popen(argv + ports, stdout=out, stderr=err, stdin=subprocess.DEVNULL, start_new_session=True)
    atexit.register(stop_child, child)
    with open(os.path.join(RUN, "pids.json")) as f:
        pids = json.load(f)
    pids["kestrun-services (again)"] = child.pid
    with open(os.path.join(RUN, "pids.json"), "w") as f:
        json.dump(pids, f)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        with open(again) as f:
            if f.read().startswith("ready "):
                return child
        assert child.poll() is None, f"the stand-in ended as it started again (status {child.returncode})"
        time.sleep(0.05)
    raise AssertionError("the stand-in did not get ready again")


def running(pid):
    """Whether the process runs: a zombie that its parent (the demo) has not reaped yet has ended."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def stop_child(child):
    if child.poll() is None:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def make_route_maker():
    """Lets the stand-in's account make routes."""
    control("POST", "/account", {"account": "u1", "route_maker": True})


def first_launch(road):
    """A fresh machine's first start: sign in through the stand-in, give a name, reach the hub."""
    road.wait_text("Continue in browser")
    road.shot("first-launch")
    assert road.screen() == "onboarding"
    road.click("Continue in browser")
    # The browser stand-in finishes the sign-in; the name scene follows.
    road.wait_text("WHO'S RIDING?")
    road.shot("signed-in")
    road.fill("First name", "Demo")
    road.fill("Surname", "Rider")
    road.fill("Riding for", "Germany")
    road.wait_text("Germany")
    road.fill("Riding for", "\ue007", clear=False)  # Enter picks the highlighted country
    road.shot("name")
    road.click("Continue")
    road.wait_screen("hub")
    road.wait_text("Hello, D. Rider")
    road.shot("hub")


def first_launch_done(road):
    """A later start: the kept sign-in and name lead to the hub at once."""
    road.wait_screen("hub", 60)
    road.wait_text("Hello, D. Rider")
    road.shot("hub")


def open_screen(road, label, screen, limit_s=30):
    """Presses `label` until `screen` is up: the welcome-back greeting may still take the first press."""
    deadline = time.monotonic() + limit_s
    while True:
        road.click(label, limit_s=max(1, deadline - time.monotonic()))
        try:
            return road.wait_screen(screen, 2)
        except WebDriverError:
            if time.monotonic() > deadline:
                raise


def pair_trainer(road):
    """The devices room, from the hub's device cluster: the trainer paired, its watts shown."""
    road.click_css("[data-testid=device-cluster]", "the device cluster")
    road.wait_screen("devices")
    road.wait_text("Demo Trainer")
    road.shot("devices-found")
    road.click("Demo Trainer")
    # The room's scan ends before the connect; the rider's watts then show on the tile.
    road.wait_text("Connected", 60)
    road.s.wait("the trainer's watts", lambda: trainer_watts(road), 30)
    road.shot("trainer-paired")


def pair_click(road):
    road.click("Changes virtual gears")  # the shifter tile starts its search
    road.wait_text("Zwift Click", 90)  # the shifter search can take a while to hear it
    road.shot("shifter-found")
    road.click("Zwift Click")
    road.wait_text("Zwift Click (right)\nConnected", 40)
    road.shot("shifter-paired")
    road.click("Got it")  # the shifter's help, shown once it is paired


def past_safety_notice(road, asked_shot, notice_shot=None, first=True):
    """Through the first ride's safety notice, when it is the first, up to the ride screen; a screenshot
    named `asked_shot` either way."""
    if first:
        road.wait_text("BEFORE YOUR FIRST RIDE")
        if notice_shot:
            road.shot(notice_shot)
        road.click("I understand — ride")
    try:
        road.wait_screen("ride", 60)
    finally:
        road.shot(asked_shot)


def start_free_ride(road, first=True, name="Demo Hill"):
    """From the hub: a free ride on Demo Hill (or the road `name`), up to the ride screen."""
    road.click("Something else")
    road.wait_text("What do you feel like?")
    road.shot("something-else")
    road.click("A free ride")
    road.click(name)
    road.shot("road-chosen")
    road.click_css("[data-testid=else-go]:not([disabled])", "the Ride button")
    past_safety_notice(road, "ride-asked", "safety-notice", first)


def start_filmed_ride(road):
    """From the hub: a first ride on the filmed road, up to the ride screen."""
    road.click("Something else")
    road.wait_text("What do you feel like?")
    road.click("A filmed road")
    road.click("Demo Film")
    road.shot("filmed-road-chosen")
    road.click_css("[data-testid=else-go]:not([disabled])", "the Ride button")
    past_safety_notice(road, "filmed-ride-asked")


def read_when_there(path, limit_s):
    """A file's text once it is there, or None after `limit_s`."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                return f.read().strip()
        except FileNotFoundError:
            time.sleep(0.05)
    return None


@contextlib.contextmanager
def watched_window(log_path, prefix):
    """The window with dovozudi started through watched_app.py, which notes its pid and exit status in
    the run's "watched" folder (emptied first); yields the road and that folder."""
    watched = os.path.join(RUN, "watched")
    os.makedirs(watched, exist_ok=True)
    for stale in ("pid", "status"):
        if os.path.exists(os.path.join(watched, stale)):
            os.unlink(os.path.join(watched, stale))
    app = os.path.join(os.path.dirname(os.path.abspath(__file__)), "watched_app.py")
    with window(log_path, app, prefix, KESTRUN_WATCHED_APP=os.environ["KESTRUN_DEMO_APP"],
                KESTRUN_WATCHED_DIR=watched) as road:
        yield road, watched


def summary_done(road):
    """The summary's Done, pressed until the hub is up: a press while the summary still settles may not
    be taken (seen on a busy machine); each miss is told with a screenshot."""
    for attempt in range(3):
        road.click("Done")
        try:
            road.wait_screen("hub", 15)
            return
        except WebDriverError:
            print(f"the summary's Done, press {attempt + 1}: still on {road.screen()}", flush=True)
            road.shot(f"summary-done-missed-{attempt + 1}")
            if road.screen() != "summary":
                raise
    raise WebDriverError("the summary's Done never led to the hub")


def ride_for(road, seconds):
    """The HUD's figures, read about once a second, until `seconds` of ride time have passed."""
    samples = []
    began = None
    while True:
        hud = hud_values(road.text())
        if hud.get("ELAPSED") is not None:
            began = hud["ELAPSED"] if began is None else began
            samples.append(hud)
            if hud["ELAPSED"] - began >= seconds:
                return samples
        time.sleep(1)


def recorded_rides():
    """The rides of the demo's ride database, with their count of samples."""
    path = os.path.join(os.environ["XDG_DATA_HOME"], "com.dovozudi.desktop", "rides.sqlite")
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        db.row_factory = sqlite3.Row
        return [dict(row) for row in db.execute(
            "SELECT r.*, (SELECT count(*) FROM ride_samples s WHERE s.ride_id = r.id) AS samples"
            " FROM rides r ORDER BY r.id")]


def earned_by_rule(ride):
    """What the demo's directory grants a recorded ride (kestrun-services --earn-rides, the README's rule):
    (XP, cols) = (20 a km by whole 50 m + 10 a whole minute, a col a whole metre climbed + 25 a whole minute)."""
    minutes = int(ride["duration_s"] // 60)
    return int(ride["distance_m"] // 50) + 10 * minutes, int(ride["elevation_gain_m"] // 1) + 25 * minutes


# The filmed view's state: its engine and phase, and the element's time and source.
VIEW = """
const view = document.querySelector('[data-testid=filmed-view]');
if (!view) return null;
const video = view.querySelector('video');
return { engine: view.getAttribute('data-engine'), phase: view.getAttribute('data-phase'),
         time: video.currentTime, paused: video.paused, ready: video.readyState, src: video.currentSrc,
         width: video.videoWidth, height: video.videoHeight, error: video.error && video.error.code };
"""


# Whether the filmed view is there, or no loading screen before it.
FILMED_VIEW_UP = """
return !!document.querySelector('[data-testid=filmed-view]') || !document.querySelector('[data-testid=loading-screen]');
"""


def footage_playing(road, limit_s=90, load_limit_s=300):
    """The filmed view's state once its footage plays; a failed view ends the test with the page's text.
    The ride's loading screen before the view takes up to `load_limit_s`: like a world's ground (see
    Road.wait_loaded), it takes minutes on a busy machine painting on the CPU."""
    road.s.wait("the loading screen to give way to the filmed view", lambda: road.s.script(FILMED_VIEW_UP),
                load_limit_s)

    def playing():
        view = road.s.script(VIEW)
        if view and view["phase"] == "failed":
            raise AssertionError(f"the footage failed: {road.text()[:600]} {view}")
        return view if view and view["phase"] == "playing" else None
    try:
        view = road.s.wait("the footage playing", playing, limit_s)
    except Exception:
        road.shot("no-footage")
        print("the page without playing footage:\n" + road.text()[:1500], flush=True)
        raise
    print(f"filmed view: {view}", flush=True)
    return view
