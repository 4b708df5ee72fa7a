#!/usr/bin/python3
"""The finish editor's opening and preview in the real window with the real
core, on the demo set-up of scripts/run (run inside it: demo.py --fresh --with).

The services stand-in's account is made a route maker, and a processed route
folder is written (see finished_route.py). Its card on the routes page opens
the finish page, whose view plays the folder's HLS footage with hls.js over
the asset scheme while the core's preview rider moves on at 25 km/h (about
6.9 m a second). A split added in Segments lands in the recipe file on disk,
and the core's finish state reads it (two segments, out of date); back on
the routes page no snapshot arrives any more. Saves a screenshot of
each step (see road.py).
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from finished_route import (listen_to_snapshots, open_finish, open_section, page_of, recipe_when,  # noqa: E402
                            snapshots, write_finished_route)
from road import VIEW, first_launch, footage_playing, window  # noqa: E402
from route_editor_test import make_route_maker, painted  # noqa: E402

PREVIEW_MS = 25 / 3.6

# The route step the page was given, asked again as the page asked it.
ROUTE_STEP = """
const done = arguments[arguments.length - 1];
window.__dovozudiShell.invoke('route_step', [{ path: arguments[0] }]).then(
  (step) => done({ video_url: step.filmed && step.filmed.video_url, levels: step.filmed && step.filmed.levels,
                   length_m: step.axis && step.axis.length_m }),
  (error) => done({ error: String(error && error.message || error) }));
"""


def rate(samples):
    """Metres a second of the self rider over the samples, by the page's clock and by the ticks' own."""
    first, last = samples[0], samples[-1]
    return ((last["d"] - first["d"]) / ((last["at"] - first["at"]) / 1000),
            (last["d"] - first["d"]) / (last["t"] - first["t"]))


def ticks_a_second(heard, stopped_at):
    """The core's ticks heard for each second of the page's clock, from the first snapshot heard to the
    stop: once those on their way are in, what the page's busy moments delayed counts again."""
    return (heard[-1]["t"] - heard[0]["t"]) / ((stopped_at - heard[0]["at"]) / 1000)


def main():
    make_route_maker()
    recipe = write_finished_route()
    with window("webdriver-finish-preview.log", prefix="finish-") as road:
        first_launch(road)
        open_finish(road, recipe)
        listen_to_snapshots(road)

        view = footage_playing(road)
        assert view["engine"] == "hls.js" and view["src"].startswith("blob:"), view
        step = road.s.call("POST", "/execute/async", {"script": ROUTE_STEP, "args": [recipe]})
        print(f"the route step: {step}", flush=True)
        url = step.get("video_url") or ""
        assert url.startswith("asset://") and url.endswith("/video/master.m3u8"), step
        assert step["levels"] == [2160, 1440, 720] and step["length_m"] == 750, step

        # The preview rider over about six seconds: 25 km/h by the core's ticks. On this software-GL
        # display the page's main thread is busy at times and hears snapshots late, so the clock's figure
        # here is only told; that the ticks keep the clock's time is checked over the whole preview below.
        road.s.wait("the preview's snapshots", lambda: len(snapshots(road)) >= 3, 30)
        time.sleep(6)
        heard = [s for s in snapshots(road) if s["d"] is not None]
        by_clock, by_tick = rate(heard)
        print(f"preview: {len(heard)} snapshots, {by_clock:.2f} m/s by the clock, {by_tick:.3f} m/s by the ticks",
              flush=True)
        assert abs(by_tick - PREVIEW_MS) < 0.05, heard[-5:]
        later = road.s.script(VIEW)
        assert later["time"] > view["time"] + 1, f"the footage did not move on: {view['time']} then {later}"

        open_section(road, "segments")
        road.click("Add a split here", within="[data-testid=route-page-finish]")
        saved = recipe_when(recipe, "the new split", lambda r: [s["name"] for s in r.get("segments", [])]
                            == ["Start", "Segment 2"])
        split = saved["segments"][1]["at_s"]
        print(f"the split on disk: {saved['segments']}", flush=True)
        assert 0 < split <= 100, saved["segments"]
        # The core reads the saved recipe: the rail counts two segments, and the package is out of date.
        road.s.wait("the core's reading of the saved recipe", lambda: road.s.script(
            "return [document.querySelector('[data-testid=save-state]')?.dataset.state,"
            " document.querySelector('[data-testid=section-rail] [data-section=segments] .marker')?.innerText.trim(),"
            " document.querySelector('[data-testid=freshness]')?.dataset.state];") == ["saved", "2", "out_of_date"], 30)
        painted(road)
        road.shot("segments")
        text = road.text()
        assert "Segment 2" in text, text[:1500]

        # Leaving ends the preview: after those on their way, no snapshot comes.
        left_at = road.s.script("return performance.now();")
        road.click_css("[data-room-back]:not([disabled])", "Back to your routes")
        road.s.wait("the routes page", lambda: page_of(road) == "routes", 30)
        time.sleep(1)
        before = len(snapshots(road))
        time.sleep(2.5)
        heard = snapshots(road)
        painted(road)
        road.shot("routes-after")
        late = [s for s in heard if s["at"] > left_at]
        ticks = ticks_a_second(heard, left_at)
        print(f"snapshots after leaving: {len(late)} on their way, then {before} and {len(heard)};"
              f" {ticks:.3f} s of ticks a second, {ticks * PREVIEW_MS:.2f} m/s by the clock over the whole preview",
              flush=True)
        assert len(heard) == before, f"snapshots still arrive after leaving: {before} then {len(heard)}"
        assert 0.85 < ticks < 1.15, f"the preview did not keep the clock's time: {ticks:.3f} s of ticks a second"
        return 0


if __name__ == "__main__":
    sys.exit(main())
