#!/usr/bin/python3
"""A route maker's walk in the real window with the real core, on the demo
set-up of scripts/run (run inside it: demo.py --fresh --with): a fresh
upload, processing, and the finish editor.

The stand-in's account is made a route maker, its routes move a second a
state, and its piece host takes the first pieces slowly. A chosen video
(the footage fixture's two chapters) is trimmed and checked while it
uploads; the stand-in is stopped halfway and started again on what it kept:
Retry carries the upload on with the route it made. Stopped halfway once
more and started again with its routes forgotten, the check page says
"This route isn't there any more." and one press of "Upload the video again"
makes the route anew, with no stale record left. The check page waits while
the stand-in checks the video, then Start processing opens the processing
page, which follows the route until it is ready; its package at the video
host is the demo's filmed road. On the finish page the lane, lighting, rider
visibility sections change the recipe on disk and the height profile is
shown; once the stand-in finds its processed route out of date, Update
brings it up to date again. Submit is held back by the summary's first row
to fix, and Try in ride rides the route from the video host. Saves a
screenshot of each page (see road.py).
"""
import datetime
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from finished_route import json_when, open_section, page_of, read_json, recipe_when, shot_section  # noqa: E402
from new_route_test import card_picture, first_picture, write_footage  # noqa: E402
from road import (RUN, choose_in_dialog, control, first_launch, footage_playing, painted, pair_trainer,  # noqa: E402
                  past_safety_notice, restart_stand_in, ride_for, window)
from route_editor_test import make_route_maker  # noqa: E402

DATA = os.path.join(os.environ["XDG_DATA_HOME"], "com.dovozudi.desktop")
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PIECE_BYTES = 1 << 20
STEP_MS = 1000
# The fixture's chapters are 11.5 and 10.7 MB: 11 pieces each.
PIECES = 11

BLOCK_JS = "return document.querySelector('[data-testid=block-reason]')?.innerText ?? null;"


def settle_stand_in():
    """What the walk asks of the stand-in, again after each start: a second a state, small pieces."""
    control("POST", "/settings", {"piece_bytes": PIECE_BYTES, "route_step_ms": STEP_MS})


def slow_pieces(route, ms=1500):
    """The piece host takes every piece of `route` `ms` late, so that the upload can be cut halfway."""
    control("POST", "/script", [{"service": "pieces", "method": "PUT", "path": f"/pieces/{route}/{part}/{n}",
                                 "own_answer": True, "delay_ms": ms}
                                for part in (1, 2) for n in range(1, PIECES + 1)])


def directory_log():
    return [entry["path"] for entry in control("GET", "/log")["requests"] if entry["service"] == "directory"]


def sidecar_when(path, what, check, limit_s=60):
    return json_when(path, "the upload record", what, check, limit_s)


def pieces_done(state):
    return sum(len(part["done"]) for part in state["parts"])


def block(road):
    return road.s.script(BLOCK_JS)


def package(route):
    """The demo's filmed road as the route's package at the video host, at an address that carries its
    token first, so that the playlists' relative addresses carry it too."""
    with open(os.path.join(os.path.dirname(os.environ["KESTRUN_DEMO_APP"]), "worlds", "manifest.json")) as f:
        films = [w for w in json.load(f)["worlds"] if w.get("scenery") == "footage"]
    folder = os.path.dirname(os.path.dirname(films[0]["video"]))
    target = os.path.join(RUN, "services", "video", "package", route, "1")
    shutil.copytree(folder, target)
    # The light and ride reports the processing writes beside them, as the video tool's stand-in has them.
    for name in ("light", "ride"):
        shutil.copy(os.path.join(TOP, "tools", "framekiln", "fixtures", f"route.{name}.json"),
                    os.path.join(target, f"{name}.json"))
    with open(os.path.join(RUN, "kestrun-services-again.ready")) as f:
        video = dict(item.split("=", 1) for item in f.readline().split()[1:])["video"]
    token = control("POST", "/video-token", {"expires_in_s": 3600})["token"]
    control("POST", "/route", {"route_id": route, "video_url": f"{video}/{token}/package/{route}/1/hls/master.m3u8"})


def main():
    make_route_maker()
    settle_stand_in()
    slow_pieces("r-1")
    chapter = write_footage()
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    folder = os.path.join(DATA, "routes", f"gx010123-{date}")
    recipe = os.path.join(folder, f"gx010123-{date}.recipe.json")
    sidecar = os.path.join(folder, f"gx010123-{date}.upload.json")
    with window("webdriver-route-walk.log", prefix="route-walk-") as road:
        first_launch(road)
        pair_trainer(road)
        road.click("Done")
        road.wait_screen("hub")
        road.click("Route editor", within="[data-testid=hub] .system", limit_s=60)
        road.wait_screen("route-editor")
        road.click_css("[data-testid=new-route]", "the New route card")
        road.click("Choose a video…", within="[data-testid=route-page-video]")
        choose_in_dialog(chapter, "Choose a video…")
        road.element("[data-fact=gps]", "the video card", 60)
        card_picture(road)
        painted(road)
        road.shot("video")
        road.click_css("[data-testid=continue]:not([disabled])", "Continue to trim")
        road.s.wait("the trim page", lambda: page_of(road) == "trim", 30)
        first_picture(road)
        painted(road)
        road.shot("trim")
        road.click("Continue", within=".transport")
        road.s.wait("the check page", lambda: page_of(road) == "check", 30)

        # Halfway through the upload the stand-in stops, and starts again on what it kept.
        sidecar_when(sidecar, "three pieces", lambda s: pieces_done(s) >= 3)
        road.s.wait("the upload's block", lambda: (block(road) or "").startswith("Still uploading — "), 10)
        painted(road)
        road.shot("check-uploading")
        restart_stand_in()
        settle_stand_in()
        road.s.wait("the failed upload", lambda: block(road) == "Uploading is unavailable right now. It carries on later.", 60)
        painted(road)
        road.shot("check-upload-stopped")
        kept = pieces_done(read_json(sidecar))
        assert read_json(sidecar)["route_id"] == "r-1"
        slow_pieces("r-1")
        road.click_css("[data-testid=upload-again]", "Retry")
        resumed = sidecar_when(sidecar, "more pieces", lambda s: pieces_done(s) >= kept + 3)
        assert resumed["route_id"] == "r-1", resumed
        assert "/v1/filmed/create" not in directory_log(), directory_log()
        print(f"resumed r-1 from {kept} pieces", flush=True)

        # Stopped again, and started again with its routes forgotten.
        restart_stand_in(forget_routes=True)
        settle_stand_in()
        road.s.wait("the failed upload", lambda: block(road) == "Uploading is unavailable right now. It carries on later.", 60)
        road.click_css("[data-testid=upload-again]", "Retry")
        road.s.wait("the lost route's sentence", lambda: block(road) == "This route isn't there any more.", 30)
        assert not os.path.exists(sidecar), "the stale record is dropped"
        assert road.s.text("[data-testid=upload-again]") == "Upload the video again"
        painted(road)
        road.shot("check-route-lost")
        road.click_css("[data-testid=upload-again]", "Upload the video again")
        made = sidecar_when(sidecar, "the whole upload", lambda s: all(p["uploaded"] for p in s["parts"]), 120)
        assert made["route_id"] == "r-2", made
        assert directory_log().count("/v1/filmed/create") == 1, directory_log()

        # Our machines check the video; then processing can start.
        road.s.wait("the check's wait", lambda: block(road) in (
            "Our machines are checking the video: you can start once it's ready to process", None), 30)
        painted(road)
        road.shot("check-checking")
        road.click_css("[data-testid=start-processing]:not([disabled])", "Start processing", 30)
        road.s.wait("the processing page", lambda: page_of(road) == "processing", 30)
        package("r-2")
        painted(road)
        road.shot("processing")
        road.s.wait("the route ready", lambda: (road.s.script(
            "return document.querySelector('[data-testid=processing-title]')?.innerText ?? '';") or "").endswith(" is ready"), 60)
        painted(road)
        road.shot("processing-ready")
        assert "/v1/filmed/process" in directory_log()
        road.click("Finish your route →", within="[data-testid=route-page-processing]")
        road.s.wait("the finish page", lambda: page_of(road) == "finish", 30)
        painted(road)
        road.shot("finish")
        walk_the_finish_editor(road, recipe)
        return 0


def nudge(road, css, what, key="\ue014", times=1):
    """Focuses a control and presses a key on it (→ by default), as a maker's keyboard does."""
    element = road.element(css, what)
    for _ in range(times):
        road.s.call("POST", f"/element/{element}/value", {"text": key})


def top_shot(road, name):
    """A screenshot with the finish page's top bar in view."""
    road.s.script("document.querySelector('[data-testid=finish-top]').scrollIntoView({ block: 'start' });")
    painted(road)
    road.shot(name)


def walk_the_finish_editor(road, recipe):
    before = read_json(recipe)
    # The preview plays the package from the video host.
    road.element("[data-testid=preview-rider]", "the preview rider", 60)
    # Each section's control moved by the keyboard lands in the recipe file as its track's key.
    for section, control_css, presses, track in (("lane", "[data-testid=lane-right]", 4, "road"),
                                                 ("lighting", "[data-testid=light-intensity]", 3, "lighting")):
        open_section(road, section)
        road.element(f"{control_css}:not([disabled])", f"the {section} slider", 30)
        nudge(road, control_css, f"the {section} slider", times=presses)
        saved = recipe_when(recipe, f"a changed {track}", lambda r, track=track: r.get(track) != before.get(track))
        print(f"the {track} on disk: {saved[track]}", flush=True)
        shot_section(road, section)

    open_section(road, "rider_visibility")
    road.click_css("button[aria-label='One rider more']:not([disabled])", "One rider more", 30)
    drawn = recipe_when(recipe, "one rider more", lambda r: r.get("draw_range") != before.get("draw_range"))
    print(f"the draw range on disk: {drawn['draw_range']}", flush=True)
    shot_section(road, "rider-visibility")

    open_section(road, "height_profile")
    road.element("[data-testid=profile-chart], [data-testid=no-profile]", "the height profile", 30)
    shot_section(road, "height-profile")

    # The directory finds its processed route no longer matches the recipe; Update builds it again.
    control("POST", "/route", {"route_id": "r-2", "status": {"is": "out_of_date"}})
    road.s.wait("the route out of date", lambda: "Out of date" in (road.s.script(
        "return document.querySelector('[data-testid=freshness]')?.innerText ?? '';") or ""), 30)
    top_shot(road, "finish-out-of-date")
    road.click_css("[data-testid=update]:not([disabled])", "Update", 30)
    road.s.wait("the route up to date", lambda: "Up to date" in (road.s.script(
        "return document.querySelector('[data-testid=freshness]')?.innerText ?? '';") or ""), 60)
    assert "/v1/filmed/update" in directory_log()
    top_shot(road, "finish-updated")

    # The summary's rows are this computer's, read from the processed files of its own bake: a route
    # processed on our machines has none here, so Submit names the first row to fix, as the
    # finish editor's rule has it, and sends nothing.
    open_section(road, "summary")
    road.click_css("[data-testid=submit-route]:not([disabled])", "Submit route", 30)
    note = road.s.wait("Submit's answer", lambda: road.s.script(
        "return document.querySelector('[data-testid=action-note], [data-testid=action-error]')?.innerText ?? null;"), 30)
    print(f"Submit answered: {note!r}", flush=True)
    shot_section(road, "submit")
    assert note == "Height profile first: not processed yet: the gradient is measured while it is processed", note
    assert "/v1/filmed/submit" not in directory_log()

    # Try in ride, up to date: the route at the directory is ridden from the video host.
    road.click_css("[data-testid=try-in-ride]:not([disabled])", "Try in ride", 30)
    past_safety_notice(road, "try-in-ride")
    view = footage_playing(road)
    samples = ride_for(road, 8)
    print(f"riding the route: {view} {samples[-1]}", flush=True)
    assert samples[-1]["KM"] > samples[0]["KM"], f"the rider did not move along the road: {samples}"
    road.shot("riding-the-route")


if __name__ == "__main__":
    sys.exit(main())
