#!/usr/bin/python3
"""A route maker's filmed route from the video host in the real window, on the
demo set-up of scripts/run (run inside it: demo.py --fresh --with, with
KESTRUN_DEMO_SERVER_FILM naming the route).

The services stand-in starts with the demo's filmed road as the account's
packaged route (its footage made by ffmpeg at set-up), and the application
with KESTRUN_VIDEO_HOST at its video host and KESTRUN_TEST_CA_FILE at its
certificate authority, which the web view trusts on loopback once the host's
certificate verifies against it. First launch, sign in, pair the trainer, and
from the route editor's routes page ride the route: load_server_filmed_route
answers a video-host address, hls.js plays the footage from the stand-in, its
time moves on with the rider, and every request the page made there carries
the token. Saves a screenshot of each step (see road.py).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road import (VIEW, control, first_launch, footage_playing, make_route_maker, painted, pair_trainer,  # noqa: E402
                  past_safety_notice, ride_for, window)

ROUTE = os.environ["KESTRUN_DEMO_SERVER_FILM"]
VIDEO_HOST = os.environ["KESTRUN_VIDEO_HOST"]

# What the core gives the page for the route, asked as the ride screen asks it.
FILM = """
const done = arguments[arguments.length - 1];
window.__dovozudiShell.invoke('load_server_filmed_route', [{ route_id: arguments[0] }]).then(
  (film) => done({ video_url: film.video_url, layers_url: film.layers_url, levels: film.levels, renew_in_s: film.renew_in_s }),
  (error) => done({ error: String(error && error.message || error) }));
"""


def open_routes_page(road):
    road.click("Route editor", within="[data-testid=hub] .system", limit_s=60)
    road.wait_screen("route-editor")
    road.s.wait("the routes page", lambda: road.s.script(
        "const e = document.querySelector('[data-testid=route-editor]'); return e ? e.dataset.page : null;")
        == "routes", 30)


def video_requests():
    """The video host's requests in the stand-in's log: (path, status)."""
    return [(entry["path"], entry["status"]) for entry in control("GET", "/log")["requests"]
            if entry["service"] == "video"]


def main():
    make_route_maker()
    with window("webdriver-server-route.log", prefix="server-") as road:
        first_launch(road)
        pair_trainer(road)
        road.click("Done")
        road.wait_screen("hub")

        # The core's answer: the stand-in's video host, the token leading the path.
        film = road.s.call("POST", "/execute/async", {"script": FILM, "args": [ROUTE]})
        print(f"the route's film: {film}", flush=True)
        url = film.get("video_url", "")
        assert url.startswith(VIDEO_HOST + "/") and url.endswith(f"/package/{ROUTE}/1/hls/master.m3u8"), film
        assert film["levels"] == [360, 180], film
        assert film["layers_url"].startswith(VIDEO_HOST + "/"), film

        open_routes_page(road)
        card = f"[data-testid=server-route][data-route-id='{ROUTE}']"
        road.element(card, "the server route's card", 30)
        painted(road)
        road.shot("routes-page")
        road.click_css(f"{card} .chip.ride", "the route's Ride chip")
        past_safety_notice(road, "server-ride-asked")

        view = footage_playing(road)
        assert view["engine"] == "hls.js", view
        assert view["src"].startswith("blob:"), view
        assert view["width"] in (640, 320), view

        samples = ride_for(road, 12)
        later = road.s.script(VIEW)
        print(f"after riding: {samples[-1]} {later}", flush=True)
        assert samples[-1]["KM"] > samples[0]["KM"], f"the rider did not move along the road: {samples}"
        assert later["time"] > view["time"] + 3, f"the footage did not move on: {view['time']} then {later}"
        assert later["phase"] in ("playing", "buffering"), later
        road.shot("riding-the-server-route")

        # The page's own requests reached the stand-in, each under a token it issued.
        requests = video_requests()
        print(f"video host requests: {len(requests)}, first {requests[:6]}", flush=True)
        package = f"/package/{ROUTE}/1/"
        played = [(path, status) for path, status in requests if package + "hls/" in path]
        assert any(path.endswith("/hls/master.m3u8") for path, _ in played), requests
        assert any(path.endswith(".ts") for path, _ in played), f"no segment was asked for: {requests}"
        assert all(status in (200, 206) for _, status in played), played
        assert all(path.split("/")[1] != "package" for path, _ in requests), f"a request without its token: {requests}"
        return 0


if __name__ == "__main__":
    sys.exit(main())
