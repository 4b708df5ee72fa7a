#!/usr/bin/python3
"""A new route in the real window with the real core, on the demo set-up of
scripts/run (run inside it: demo.py --fresh --with).

The services stand-in's account is made a route maker. The footage fixture
writes its playable recording (two H.264 chapters with GoPro telemetry). On
the video page "Choose a video…" opens the file dialog, where the first
chapter's path is typed; the card reads "Found, the whole way". Continue
makes the project folder "gx010123-{date}" and opens trim, whose two
players are given the chapters' asset://localhost/ addresses. Playing them is
checked in Chromium (the route-steps browser tests): WebKitGTK answers a
<video> on the asset scheme with MEDIA_ERR_SRC_NOT_SUPPORTED, so the real
window's trim player does not play yet. Saves a screenshot of each step (see
road.py).
"""
import datetime
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road import RUN, choose_in_dialog, first_launch, window  # noqa: E402
from route_editor_test import make_route_maker, painted  # noqa: E402

# The trim page's two video elements: which is shown, its part and time, and whether it plays.
PLAYER_JS = """
const page = document.querySelector('[data-testid=route-page-trim]');
if (!page) return null;
return [...page.querySelectorAll('video')].map(v => ({ shown: v.classList.contains('shown'), src: v.currentSrc || v.src,
  time: v.currentTime, paused: v.paused, ready: v.readyState, error: v.error ? v.error.code : null }));
"""


def write_footage():
    """The fixture's playable chapters in the run folder; the first chapter's path."""
    folder = os.path.join(RUN, "footage", "playable")
    tool = os.path.join(os.environ["KESTRUN_DEMO_BIN"], "footage-fixture")
    written = subprocess.run([tool, "playable", folder], check=True, capture_output=True, text=True, timeout=120)
    assert written.stdout.split() == ["GX010123.MP4", "GX020123.MP4"], written.stdout
    return os.path.join(folder, "GX010123.MP4")


def main():
    make_route_maker()
    chapter = write_footage()
    data = os.path.join(os.environ["XDG_DATA_HOME"], "com.dovozudi.desktop")
    with window("webdriver-new-route.log", prefix="new-route-") as road:
        first_launch(road)
        road.click("Route editor", within="[data-testid=hub] .system", limit_s=60)
        road.wait_screen("route-editor")
        road.click_css("[data-testid=new-route]", "the New route card")
        road.click("Choose a video…", within="[data-testid=route-page-video]")
        choose_in_dialog(chapter, "Choose a video…")
        gps = road.s.wait("the video card's GPS", lambda: road.s.script(
            "const d = document.querySelector('[data-fact=gps]'); return d ? d.innerText : null;"), 60)
        painted(road)
        road.shot("video-card")
        assert gps.startswith("Found, the whole way"), gps
        assert not road.s.find("[data-testid=refusals]"), road.text()[:800]

        road.click_css("[data-testid=continue]:not([disabled])", "Continue to trim")
        road.s.wait("the trim page", lambda: road.s.script(
            "const e = document.querySelector('[data-testid=route-editor]'); return e ? e.dataset.page : null;")
            == "trim", 30)
        date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
        folder = os.path.join(data, "routes", f"gx010123-{date}")
        road.s.wait("the project folder", lambda: os.path.isdir(folder), 30)

        videos = road.s.wait("the trim page's players", lambda: (lambda v: v if v and len(v) == 2 and all(x["src"] for x in v) else None)(
            road.s.script(PLAYER_JS)), 30)
        painted(road)
        road.shot("trim")
        print("the player:", videos, flush=True)
        assert all(v["src"].startswith("asset://localhost/") for v in videos), videos
        assert sorted(os.path.basename(v["src"]) for v in videos) == ["GX010123.MP4", "GX020123.MP4"], videos
        return 0


if __name__ == "__main__":
    sys.exit(main())
