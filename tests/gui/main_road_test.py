#!/usr/bin/python3
"""The main road in the real window: dovozudi driven through WebKitWebDriver
on the demo set-up of scripts/run (run inside it: demo.py --fresh --with).

First launch, sign in, pair the trainer and the Click in the devices room,
choose a road and start; the heads-up display shows the trainer's watts and a
changing speed while the rider moves along the road for 30 s of ride time;
one shift changes the gear shown; finish, the summary, and the rides room
listing the ride and opening its report. The ride earns by the demo
directory's rule: the summary's Experience and Cols and the hub's balance show
it, and the next run (second_run_test.py) finds them kept. Asserts on the
page's contents; saves a screenshot of each step (see road.py).
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road import (RUN, earned_by_rule, first_launch, pair_click, pair_trainer, recorded_rides, ride_for,  # noqa: E402
                  start_free_ride, summary_done, window)


def gear_shown(road):
    return road.s.text("[data-testid=hud-gear]")


def figure(road, name):
    """A headline figure of the summary or report, once it has counted up."""
    return road.s.text(f"[data-figure={name}] [data-value]")


def main():
    with window("webdriver.log") as road:
        first_launch(road)
        pair_trainer(road)
        pair_click(road)
        road.click("Done")
        road.wait_screen("hub")
        start_free_ride(road)
        road.shot("riding")

        # The heads-up display over 30 s of ride time: the trainer's watts and
        # a speed that follows the road, the rider moving along it.
        samples = ride_for(road, 30)
        road.shot("riding-30s")
        # The display names the road as the directory does, not by its id.
        shown = road.text()
        assert "Demo Hill" in shown and "demo-hill" not in shown, shown
        assert all(h.get("WATTS") is not None and h.get("KPH") is not None for h in samples), samples
        # The demo's rider holds about 200 W.
        assert all(120 <= h["WATTS"] <= 280 for h in samples), samples
        assert len({h["KPH"] for h in samples}) > 3, f"the speed did not change: {samples}"
        assert samples[-1]["KM"] > samples[0]["KM"], f"the rider did not move along the road: {samples}"
        # The page loaded the town's world through the core and logged it to the frame log.
        with open(os.path.join(os.environ["XDG_CACHE_HOME"], "kestrun", "frames.log")) as log:
            frames = log.read()
        assert "LOAD demo-hill " in frames, frames[-2000:]

        # One shift, by the HUD's own button: the gear shown goes one up.
        before = road.s.wait("a gear shown", lambda: gear_shown(road), 10)
        gear = int(before.split()[-1])
        road.click_css("[data-testid=hud-shift-harder]", "the harder-gear button")
        road.s.wait(f"gear {gear + 1} after a shift from {before!r}",
                    lambda: gear_shown(road) == f"⚙ {gear + 1}", 10)
        road.shot("shifted")

        # Finish from the ride menu; the summary follows.
        road.click("Menu")
        road.click_css("[data-testid=ride-menu-end]", "the menu's End ride")
        road.click("End ride", within=".confirm")
        road.wait_screen("summary", 60)
        # The summary's figures count up to the ride the store recorded.
        ride = recorded_rides()[-1]
        assert ride["name"] == "Demo Hill" and ride["finished"] == 1, ride
        assert ride["duration_s"] >= 30 and ride["samples"] >= 30, ride
        clock = f"{ride['duration_s'] // 60}:{ride['duration_s'] % 60:02d}"
        watts = str(ride["average_power_w"])
        road.s.wait(f"the summary's time {clock}", lambda: figure(road, "time") == clock, 10)
        road.s.wait(f"the summary's {watts} W", lambda: figure(road, "power") == watts, 10)
        # The ride's earning, counted once the directory has the ride.
        xp, cols = earned_by_rule(ride)
        road.s.wait(f"the summary's {xp} XP and {cols} cols", lambda: road.s.script(
            "const f = (id) => document.querySelector(`[data-testid=${id}][data-done=true] strong`)?.innerText ?? null;"
            " return [f('earned-xp'), f('earned-cols')];") == [f"{xp:,}", f"{cols:,}"], 40, 0.5)
        road.shot("summary")
        assert "Demo Hill" in road.text() and "POWER BESTS" in road.text(), road.text()
        summary_done(road)
        road.wait_screen("hub")
        road.s.wait(f"the hub's {cols} cols", lambda: road.s.text("[data-testid=rider-cols]") == f"{cols:,} Cols", 30)
        level = road.s.text("[data-testid=rider-level]")
        road.shot("hub-after-the-ride")
        # The next run finds the same.
        with open(os.path.join(RUN, "earned.json"), "w") as out:
            json.dump({"level": level, "cols": f"{cols:,} Cols"}, out)

        # The rides room lists it; its report opens in full.
        road.click("Your rides")
        road.wait_screen("rides")
        road.wait_text("Demo Hill")
        road.shot("rides-room")
        road.click("Demo Hill", within="[data-testid=ride-list]")
        road.click_css("[data-testid=full-summary]", "the report's Full summary")
        road.wait_text("Back to your rides")
        road.s.wait(f"the report's time {clock}", lambda: figure(road, "time") == clock, 10)
        road.s.wait(f"the report's {watts} W", lambda: figure(road, "power") == watts, 10)
        road.shot("ride-report")
        for _ in range(int(os.environ.get("KESTRUN_GUI_EXPLORE_STEPS", "0"))):
            time.sleep(2)
            road.shot("explore")
        return 0


if __name__ == "__main__":
    sys.exit(main())
