#!/usr/bin/python3
"""The main road in the real window: dovozudi driven through WebKitWebDriver
on the demo set-up of scripts/run (run inside it: demo.py --fresh --with).

First launch, sign in, pair the trainer in the devices room, choose a road and
start, the heads-up display showing watts and speed while the rider moves
along the road for 30 s of ride time. Asserts on the page's contents;
saves a screenshot of each step in KESTRUN_GUI_SHOTS (default: the run folder's
"shots").
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "scripts", "lib"))
from webdriver import ELEMENT, Driver, WebDriverError  # noqa: E402

RUN = os.environ["KESTRUN_DEMO_RUN"]
SHOTS = os.environ.get("KESTRUN_GUI_SHOTS") or os.path.join(RUN, "shots")
EXPLORE = bool(os.environ.get("KESTRUN_GUI_EXPLORE"))


class Road:
    def __init__(self, session):
        self.s = session
        self.step = 0
        os.makedirs(SHOTS, exist_ok=True)

    def screen(self):
        return self.s.script("const r = document.querySelector('[data-mounted]');"
                             " return r ? r.getAttribute('data-screen') : null;")

    def text(self):
        return self.s.text() or ""

    def shot(self, name):
        self.step += 1
        path = os.path.join(SHOTS, f"{self.step:02d}-{name}.png")
        self.s.screenshot(path)
        if EXPLORE:
            print(f"--- {name}: screen={self.screen()}\n{self.text()[:1500]}", flush=True)
            print("buttons:", self.s.script(
                "return [...document.querySelectorAll('button,[role=button]')].map(b => b.innerText.trim() + '|' +"
                " (b.getAttribute('data-testid') || '') + '|' + (b.getAttribute('aria-label') || ''))"), flush=True)

    def wait_screen(self, name, limit_s=30):
        return self.s.wait(f"the {name} screen", lambda: self.screen() == name, limit_s)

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
        self.s.click(self.button(label, within, limit_s))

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


def main():
    env = dict(os.environ, KESTRUN_TEST_AUTOMATION="1")
    driver = Driver(os.path.join(RUN, "webdriver.log"), env=env)
    session = None
    try:
        session = driver.session(os.environ["KESTRUN_DEMO_APP"])
        road = Road(session)
        # First launch: the sign-in scene of onboarding.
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
        # The devices room, from the hub's device cluster.
        road.s.click(road.s.wait("the device cluster", lambda: (road.s.find("[data-testid=device-cluster]") or [None])[0]))
        road.wait_screen("devices")
        road.wait_text("Demo Trainer")
        road.shot("devices-found")
        road.click("Demo Trainer")
        # The room's scan ends before the connect; the rider's watts then show on the tile.
        road.wait_text("Connected", 60)
        road.s.wait("the trainer's watts", lambda: trainer_watts(road), 30)
        road.shot("trainer-paired")
        road.click("Changes virtual gears")  # the shifter tile starts its search
        road.wait_text("Zwift Click", 90)  # the shifter search can take a while to hear it
        road.shot("shifter-found")
        road.click("Zwift Click")
        road.wait_text("Zwift Click (right)\nConnected", 40)
        road.shot("shifter-paired")
        road.click("Done")
        road.wait_screen("hub")
        road.click("Something else")
        road.wait_text("What do you feel like?")
        road.shot("something-else")
        road.click("A free ride")
        road.click("Demo Hill")
        road.shot("road-chosen")
        road.s.click(road.s.wait("the Ride button", lambda: (road.s.find("[data-testid=else-go]:not([disabled])") or [None])[0]))
        # The first ride asks for the safety notice to be read.
        road.wait_text("BEFORE YOUR FIRST RIDE")
        road.shot("safety-notice")
        road.click("I understand — ride")
        try:
            road.wait_screen("ride", 60)
        finally:
            road.shot("ride-asked")
        road.shot("riding")
        # The heads-up display over 30 s of ride time: watts and speed shown, the rider moving.
        samples = []
        began = None
        while True:
            hud = hud_values(road.text())
            if hud.get("ELAPSED") is not None:
                began = hud["ELAPSED"] if began is None else began
                samples.append(hud)
                if hud["ELAPSED"] - began >= 30:
                    break
            time.sleep(1)
        road.shot("riding-30s")
        assert all(h.get("WATTS") is not None and h.get("KPH") is not None for h in samples), samples
        assert samples[-1]["KM"] > samples[0]["KM"], f"the rider did not move along the road: {samples}"
        for _ in range(int(os.environ.get("KESTRUN_GUI_EXPLORE_STEPS", "0"))):
            time.sleep(2)
            road.shot("explore")
        return 0
    finally:
        if session is not None:
            session.end()
        driver.stop()


if __name__ == "__main__":
    sys.exit(main())
