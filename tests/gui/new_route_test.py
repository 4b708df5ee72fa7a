#!/usr/bin/python3
"""A new route in the real window with the real core, on the demo set-up of
scripts/run (run inside it: demo.py --fresh --with).

The services stand-in's account is made a route maker. The footage fixture
writes its playable recording (two H.264 chapters with GoPro telemetry). On
the video page "Choose a video…" opens the file dialog, where the first
chapter's path is typed; the card reads "Found, the whole way". Continue
makes the project folder "gx010123-{date}" and opens trim, whose two
players are given the chapters' asset://localhost/ addresses. WebKitGTK
answers a <video> on the asset scheme with MEDIA_ERR_SRC_NOT_SUPPORTED, so the
page feeds the parts through Media Source Extensions: before any Play the
shown player holds the first chapter's picture; Play plays the first
chapter on element 0 and element 1 takes over at its end; after a pause and a
seek back to the start, a seek to 10 s switches to element 1, which plays the
second chapter from 4 s; a drag along the timeline seeks back into the first
chapter, which plays on from there at 2×. Back on "Your routes" the new
project's card, which has no still, shows its footage, fed the same way.
Saves a screenshot of each step (see road.py).
"""
import datetime
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road import ELEMENT, RUN, choose_in_dialog, first_launch, window  # noqa: E402
from route_editor_test import make_route_maker, painted  # noqa: E402

# The trim page's two video elements: which is shown, its part and time, and whether it plays.
PLAYER_JS = """
const page = document.querySelector('[data-testid=route-page-trim]');
if (!page) return null;
return [...page.querySelectorAll('video')].map(v => ({ shown: v.classList.contains('shown'), part: v.dataset.part || null,
  src: v.currentSrc || v.src, time: v.currentTime, paused: v.paused, ready: v.readyState, error: v.error ? v.error.code : null,
  width: v.videoWidth, attempts: v.dataset.feedAttempts || null, failure: v.dataset.feedFailure || null }));
"""

# The video card's frame element.
CARD_FRAME_JS = """
const v = document.querySelector('[data-testid=video-card] video');
return v ? { ready: v.readyState, width: v.videoWidth, time: v.currentTime, error: v.error ? v.error.code : null,
  attempts: v.dataset.feedAttempts || null, failure: v.dataset.feedFailure || null, src: v.currentSrc || v.src } : null;
"""

# The pictures of the routes page's cards: each card's test id, name and footage element.
ROUTE_PICTURES_JS = """
return [...document.querySelectorAll('[data-testid=server-route], [data-testid=local-route]')].map(card => {
  const v = card.querySelector('.picture video');
  return { card: card.dataset.testid, name: card.querySelector('.name')?.innerText ?? null,
    video: v ? { ready: v.readyState, width: v.videoWidth, time: v.currentTime, error: v.error ? v.error.code : null,
      attempts: v.dataset.feedAttempts || null, failure: v.dataset.feedFailure || null, part: v.dataset.part || null } : null };
});
"""

# The page's playhead, in footage seconds.
PLAYHEAD_JS = "return Number(document.querySelector('[data-testid=route-page-trim]').dataset.playhead);"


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
        # The card's frame holds the first chapter's picture, fed as the trim page's players are.
        card_picture(road)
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

        videos = road.s.wait("the trim page's players", lambda: (lambda v: v if v and len(v) == 2 and all(x["part"] for x in v) else None)(
            road.s.script(PLAYER_JS)), 30)
        # Before any Play the shown player holds the first chapter's picture at the playhead.
        still = first_picture(road)
        painted(road)
        road.shot("trim")
        print("the first picture:", still, flush=True)
        print("the player:", videos, flush=True)
        assert all(v["part"].startswith("asset://localhost/") for v in videos), videos
        assert sorted(os.path.basename(v["part"]) for v in videos) == ["GX010123.MP4", "GX020123.MP4"], videos

        # Play: element 0 shows the first chapter and its time runs; at its end element 1 takes over.
        road.click_css("[data-testid=play]", "Play")
        first = plays(road, 0, above_s=1.0)
        painted(road)
        road.shot("trim-playing")
        print("the first part playing:", first, flush=True)
        over = plays(road, 1, above_s=0.3)
        painted(road)
        road.shot("trim-taken-over")
        print("the second part taken over:", over, flush=True)
        road.click_css("[data-testid=play]", "Pause")
        road.s.wait("the pause", lambda: road.s.script(PLAYER_JS)[1]["paused"], 10)

        # A seek to 10 s is 4 s into the second chapter, on element 1, which plays on from there.
        road.click("Back 10 s", within=".transport")
        road.s.wait("element 0 shown", lambda: road.s.script(PLAYER_JS)[0]["shown"], 10)
        road.s.wait("the playhead at 0 s", lambda: road.s.script(PLAYHEAD_JS) == 0, 10)
        road.click("Forward 10 s", within=".transport")
        road.s.wait("element 1 shown", lambda: road.s.script(PLAYER_JS)[1]["shown"], 10)
        road.click_css("[data-testid=play]", "Play")
        second = plays(road, 1, above_s=4.3)
        # Paused at once: the chapter ends 1.7 s later, and Play/Pause on an ended one starts it again.
        road.click_css("[data-testid=play]", "Pause")
        road.s.wait("the pause", lambda: road.s.script(PLAYER_JS)[1]["paused"], 10)
        painted(road)
        road.shot("trim-second-part")
        print("the second part playing:", second, flush=True)

        # Paused, a drag along the timeline from 1 s to 3.5 s seeks element 0 (fast while dragging,
        # exactly at the release); at 2× it plays on from there.
        drag_timeline(road, 1.0, 3.5)
        dragged = road.s.wait("element 0 at 3.5 s", lambda: (lambda v: v if v[0]["shown"] and abs(v[0]["time"] - 3.5) < 0.1 else None)(
            road.s.script(PLAYER_JS)), 20)
        print("after the drag:", dragged, flush=True)
        road.click("2×", within=".transport")
        road.click_css("[data-testid=play]", "Play")
        fast = plays(road, 0, above_s=4.2)
        assert road.s.script("return document.querySelector('video.shown').playbackRate") == 2
        print("at 2x:", fast, flush=True)

        # Back on "Your routes" the route (uploading, so at the directory too) has no still: its card
        # shows its footage at 0.1 s, fed as the players are.
        road.click_css("[data-room-back]:not([disabled])", "Back to your routes")
        seen = []

        def route_picture():
            seen.append(road.s.script(ROUTE_PICTURES_JS))
            video = seen[-1][0]["video"] if len(seen[-1]) == 1 else None
            return seen[-1] if video and video["ready"] >= 2 and video["width"] > 0 else None
        try:
            road.s.wait("the route card's picture", route_picture, 60)
        finally:
            print("the route cards:", seen[-1] if seen else None, flush=True)
        painted(road)
        road.shot("routes-page")
        video = seen[-1][0]["video"]
        assert video["error"] is None and video["failure"] is None, seen[-1]
        assert os.path.basename(video["part"]) == "GX010123.MP4", seen[-1]
        return 0


def drag_timeline(road, from_s, to_s, steps=5):
    """Drags the mouse along the timeline (its view the whole 12 s) from one time to another."""
    timeline = road.element("[data-testid=timeline]", "the timeline")
    width = road.s.script("return document.querySelector('[data-testid=timeline]').getBoundingClientRect().width;")

    def at(seconds):
        # Offsets are from the element's centre.
        return {"type": "pointerMove", "origin": {ELEMENT: timeline}, "x": round((seconds / 12 - 0.5) * width), "y": 0, "duration": 60}
    moves = [at(from_s), {"type": "pointerDown", "button": 0}]
    moves += [at(from_s + (to_s - from_s) * k / steps) for k in range(1, steps + 1)]
    moves.append({"type": "pointerUp", "button": 0})
    road.s.call("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                                  "actions": moves}]})


def card_picture(road):
    """Waits for the video card's frame to hold a picture; its state."""
    seen = []

    def card_frame():
        seen.append(road.s.script(CARD_FRAME_JS))
        return seen[-1] if seen[-1] and seen[-1]["ready"] >= 2 and seen[-1]["width"] > 0 else None
    try:
        return road.s.wait("the card's frame", card_frame, 60)
    finally:
        print("the card's frame:", seen[-1] if seen else None, flush=True)


def first_picture(road):
    """Waits for the trim page's shown player to hold a picture while paused; the players' state."""
    def held():
        videos = road.s.script(PLAYER_JS)
        shown = [v for v in videos or [] if v["shown"]]
        assert all(v["failure"] is None for v in videos or []), videos
        return videos if shown and shown[0]["paused"] and shown[0]["ready"] >= 2 and shown[0]["width"] > 0 else None
    return road.s.wait("the trim page's first picture", held, 60)


def plays(road, index, above_s):
    """Waits for element `index` to be shown and playing past `above_s` with a picture; its state."""
    def playing():
        videos = road.s.script(PLAYER_JS)
        video = videos[index]
        assert video["failure"] is None, videos
        good = video["shown"] and not video["paused"] and video["time"] > above_s and video["width"] > 0
        return videos if good else None
    return road.s.wait(f"element {index} playing past {above_s} s", playing, 60)


if __name__ == "__main__":
    sys.exit(main())
