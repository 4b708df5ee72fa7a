#!/usr/bin/python3
"""The next run after the main road, on the same demo folder (demo.py --with,
without --fresh): the rider is still signed in, comes to the hub with the
level and cols the first run's ride earned, the rides room still lists that
ride, and the kit room lists the shipped catalogue.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road import RUN, first_launch_done, open_screen, window  # noqa: E402


def main():
    with window("webdriver-second.log", prefix="second-") as road:
        first_launch_done(road)
        with open(os.path.join(RUN, "earned.json")) as f:
            earned = json.load(f)
        road.s.wait(f"the kept {earned}", lambda: {"level": road.s.text("[data-testid=rider-level]"),
                                                   "cols": road.s.text("[data-testid=rider-cols]")} == earned, 30)
        road.s.wait("the welcome's end", lambda: road.s.script("return !document.querySelector('.welcome-back');"), 30)
        road.shot("hub")
        open_screen(road, "Your rides", "rides")
        road.wait_text("Demo Hill")
        road.shot("rides-room")
        road.s.script("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));")
        road.wait_screen("hub")
        open_screen(road, "Kit", "kit", 90)
        road.click("Jersey", within="[data-testid=kit-room] [role=tablist]", limit_s=60)
        jerseys = road.s.wait("the catalogue's jerseys", lambda: road.s.script(
            "return document.querySelectorAll('[data-testid=kit-room] .rung[data-rarity]').length;"), 30)
        print(f"the kit room's jersey rungs: {jerseys}", flush=True)
        assert jerseys >= 3, jerseys
        road.shot("kit-room")
    return 0


if __name__ == "__main__":
    sys.exit(main())
