#!/usr/bin/python3
"""The hub's cards and rooms in the real window, on the demo set-up of
scripts/run (run inside it: demo.py --fresh --with).

After a first launch the hub shows the day's workout on Demo Hill, the plan,
the week and the FTP offer, and no raw answer. The rider room shows the
rider's name, country and numbers; an FTP changed there is the hub's rider
chip's; its doors open the rides, kit and progress rooms. The groups room
lists the demo's pacers. "Ride it" rides the suggested workout on Demo Hill
(the ride database records it so); then a group ride starts with a pacer of
the groups room: the pacer rides within 50 m of the rider and in its riders
panel, the ride and its summary name the road as listed, and the summary names
the group. Saves a screenshot of each step (see road.py).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road import first_launch, pair_trainer, recorded_rides, summary_done, window  # noqa: E402
from webdriver import WebDriverError  # noqa: E402

WORKOUT = "Sweet Spot Starter"

# The last snapshot's gap along the road from the rider to the pacer the ride started with, in metres,
# and the pacer's name, once the page has both.
PACER_GAP_JS = """
const done = arguments[arguments.length - 1];
if (!window.__pacerGap) {
  window.__pacerGap = { gap_m: null };
  window.__dovozudiShell.listen('snapshot', (s) => {
    const riders = s && Array.isArray(s.riders) ? s.riders : [];
    const self = riders.find((r) => r.id === s.self_id);
    const others = riders.filter((r) => r.id !== s.self_id && r.id < 100);
    if (self && others.length > 0) window.__pacerGap.gap_m = Math.min(...others.map((r) => Math.abs(r.distance_m - self.distance_m)));
  });
}
done(window.__pacerGap.gap_m === null ? null : { gap_m: window.__pacerGap.gap_m });
"""


def testid_text(road, testid):
    return road.s.script("const e = document.querySelector(`[data-testid='${arguments[0]}']`);"
                         " return e ? e.innerText : null;", testid)


def chip(road):
    return road.s.text(".rider-chip") or ""


def escape(road):
    """An Escape press as the page's back rule hears it."""
    road.s.script("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));")


def watch_errors(road):
    road.s.script("window.__seen = []; const keep = (e) => window.__seen.push(String(e.reason ?? e.message ?? e));"
                  " addEventListener('error', keep); addEventListener('unhandledrejection', keep);")


def diagnose(road, what):
    """What the page shows and has thrown, when a step does not come."""
    seen = road.s.script("return [window.__seen, document.getElementById('app').className,"
                         " document.querySelectorAll('.warp-streaks').length];")
    text = road.text()[:600]
    print(f"{what}: screen={road.screen()} errors, #app, warp layers={seen}", text, sep="\n", flush=True)


def settled(road):
    """Waits for a screen-change warp to end: one asked while it runs is dropped, by design."""
    road.s.wait("the warp's end", lambda: road.s.script("return !document.querySelector('.warp-streaks');"), 10)


def open_groups(road):
    """The groups room from the hub, through the Something else sheet."""
    settled(road)
    road.click("Something else")
    road.click("With a group")
    road.click("See all groups")
    try:
        road.wait_screen("groups")
    except WebDriverError:
        diagnose(road, "after See all groups")
        raise
    settled(road)


def still(road):
    """Waits for the hub's entrance animations to end, so a click lands where the button is drawn."""
    road.s.wait("the hub's entrance", lambda: road.s.script(
        "const h = document.querySelector('[data-testid=hub]');"
        " return !!h && h.getAnimations({subtree: true}).every(a => a.playState !== 'running');"), 10)


def ride_it(road):
    """Presses "Ride it" until the ride begins (the first ride's notice accepted on the way); a press the
    page did not take is told with what it shows, then made once more."""
    notice = "BEFORE YOUR FIRST RIDE"
    for attempt in range(2):
        settled(road)
        still(road)
        road.click_css("[data-testid=ride-it]:not([disabled])", "Ride it")
        try:
            road.s.wait("the first ride's notice or the ride's start",
                        lambda: notice in road.text() or road.screen() != "hub", 15)
        except WebDriverError:
            diagnose(road, f"after Ride it, press {attempt + 1}")
            print("notice kept:", road.s.script("return localStorage.getItem('kestrun:health-notice');"),
                  "button:", road.s.script("const b = document.querySelector('[data-testid=ride-it]');"
                                           " return b ? [b.disabled, b.title, JSON.stringify(b.getBoundingClientRect())] : null;"),
                  flush=True)
            road.shot(f"ride-it-missed-{attempt + 1}")
            continue
        if notice in road.text():
            road.click("I understand — ride")
        else:
            print(f"Ride it: the ride began without the first ride's notice (screen {road.screen()})", flush=True)
        return
    raise WebDriverError("Ride it never began the ride")


def end_ride(road):
    road.click("Menu")
    road.click_css("[data-testid=ride-menu-end]", "the menu's End ride")
    road.click("End ride", within=".confirm")
    road.wait_screen("summary", 60)
    summary_done(road)


def main():
    with window("webdriver-hub.log", prefix="hub-") as road:
        first_launch(road)
        watch_errors(road)

        # The cards: the day's workout on the granted road, by name; the plan, the offer.
        road.s.wait("today's workout", lambda: WORKOUT in (testid_text(road, "today-card") or ""), 30)
        road.s.wait("the plan card", lambda: testid_text(road, "plan-card"), 30)
        road.s.wait("the FTP offer", lambda: testid_text(road, "ftp-offer"), 30)
        road.shot("hub-cards")
        assert testid_text(road, "today-place") == "Demo Hill", testid_text(road, "today-card")
        hub_text = testid_text(road, "hub")
        assert "{" not in hub_text and "HubCards" not in hub_text, hub_text

        # The rider room: name, country, numbers; a new FTP reaches the rider chip.
        road.click_css(".rider-chip", "the rider chip")
        road.wait_screen("rider")
        assert testid_text(road, "rider-name") == "D. Rider", testid_text(road, "screen-rider")
        assert testid_text(road, "rider-country") == "Germany", testid_text(road, "screen-rider")
        road.shot("rider-room")
        road.fill("FTP", "231")
        road.fill("FTP", "\ue007", clear=False)  # Enter keeps it
        road.s.wait("the FTP set by the rider", lambda: testid_text(road, "rider-ftp-source") == "Set by you", 10)
        # The kit room and the rider room draw the rider in WebGL, which painting on the CPU takes its time over.
        for door, screen in (("Your rides", "rides"), ("Kit", "kit"), ("Progress", "progress")):
            road.click(door, within="[data-testid=screen-rider]", limit_s=90)
            road.wait_screen(screen, 90)
            road.shot(f"rider-door-{screen}")
            escape(road)  # back to the rider room, or to the hub from the rides room
            if road.screen() == "hub":
                road.click_css(".rider-chip", "the rider chip", 90)
            road.wait_screen("rider", 90)
        escape(road)
        road.wait_screen("hub")
        road.s.wait("the chip's new FTP", lambda: "FTP 231 W" in chip(road), 10)

        # The groups room lists the demo's pacers.
        open_groups(road)
        road.s.wait("the demo's pacers", lambda: "Kelpin" in (testid_text(road, "group-list") or ""), 30)
        listed = testid_text(road, "group-list")
        assert "Tremlo" in listed and "Demo Hill" in listed, listed
        road.shot("groups-room")
        escape(road)
        road.wait_screen("hub")

        # "Ride it": the suggested workout on Demo Hill.
        pair_trainer(road)
        road.click("Done")
        road.wait_screen("hub")
        settled(road)
        ride_it(road)
        road.wait_screen("ride", 60)
        road.wait_loaded()
        road.s.wait("the workout panel", lambda: WORKOUT in (testid_text(road, "hud-workout") or ""), 60)
        road.shot("ride-it")
        end_ride(road)
        ride = recorded_rides()[-1]
        assert (ride["name"], ride["workout_name"]) == ("Demo Hill", WORKOUT), ride

        # A group ride with a pacer of the groups room.
        open_groups(road)
        road.click_css("[data-testid=group-tremlo]", "Tremlo's row")
        road.click_css("[data-testid=ride-with-group]:not([disabled])", "Ride with Tremlo")
        try:
            road.wait_screen("ride", 60)
        except WebDriverError:
            diagnose(road, "after the group ride's start")
            raise
        finally:
            road.shot("group-ride")
        road.wait_loaded()
        # The pacer rides beside the rider, in the riders panel, on the road named as it is listed.
        road.s.wait("Tremlo in the riders panel", lambda: "Tremlo" in (testid_text(road, "hud-riders") or ""), 60)
        gap = road.s.wait("a snapshot with the pacer", lambda: road.s.call(
            "POST", "/execute/async", {"script": PACER_GAP_JS, "args": []}), 30, 0.5)["gap_m"]
        print(f"the gap to the group's pacer: {gap:.1f} m", flush=True)
        assert gap <= 50, f"the group ride began {gap:.0f} m from its pacer"
        road.shot("group-ride-with-tremlo")
        ride_text = road.text()
        assert "Demo Hill" in ride_text and "demo-hill" not in ride_text, ride_text
        road.click("Menu")
        road.click_css("[data-testid=ride-menu-end]", "the menu's End ride")
        road.click("End ride", within=".confirm")
        road.wait_screen("summary", 60)
        road.wait_text("Group ride with Tremlo")
        # The summary's parts come in one after another: the shot waits for them all.
        road.s.wait("the summary's parts shown", lambda: road.s.script(
            "const parts = [...document.querySelectorAll('[data-part]')];"
            " return parts.length > 0 && parts.every(p => getComputedStyle(p).opacity === '1');"), 20, 0.25)
        road.shot("group-ride-summary")
        assert "Demo Hill" in road.text(), road.text()
        summary_done(road)
        return 0


if __name__ == "__main__":
    sys.exit(main())
