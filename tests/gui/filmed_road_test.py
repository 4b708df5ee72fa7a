#!/usr/bin/python3
"""The demo's filmed road in the real window, on the demo set-up of scripts/run
(run inside it: demo.py --fresh --with).

First launch, sign in, pair the trainer, and ride Demo Film (footage that
ffmpeg made at set-up, an HLS set in the catalogue folder): the ride screen
plays it with hls.js from the asset scheme, its time moves on with the
rider, and the rider is drawn into it on the riders' canvas. With the
diagnostics on, the footage's developer tools stand clear of every HUD panel.
Saves a screenshot of each step (see road.py).
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road import VIEW, first_launch, footage_playing, pair_trainer, ride_for, start_filmed_ride, window  # noqa: E402


# What the core gave the page for the road, asked again as the ride screen asked it.
FILM = """
const done = arguments[arguments.length - 1];
window.__dovozudiShell.invoke('load_filmed_route', [{ route_id: 'demo-film' }]).then(
  (film) => done({ video_url: film.video_url, layers_url: film.layers_url, levels: film.levels }),
  (error) => done({ error: String(error && error.message || error) }));
"""

# The riders' canvas read back (it keeps its drawing buffer): its size, how many of its pixels are
# drawn, and how many of those lie in the middle band below the horizon where the rider stands.
RIDERS = """
const canvas = document.querySelector('[data-testid=filmed-riders]');
if (!canvas || canvas.width === 0 || canvas.height === 0) return null;
const copy = document.createElement('canvas');
copy.width = canvas.width;
copy.height = canvas.height;
const ctx = copy.getContext('2d');
ctx.drawImage(canvas, 0, 0);
const { data } = ctx.getImageData(0, 0, copy.width, copy.height);
let drawn = 0, middle = 0;
for (let y = 0; y < copy.height; y++) {
  for (let x = 0; x < copy.width; x++) {
    if (data[(y * copy.width + x) * 4 + 3] === 0) continue;
    drawn++;
    if (x > copy.width * 0.35 && x < copy.width * 0.65 && y > copy.height * 0.4) middle++;
  }
}
return { width: copy.width, height: copy.height, drawn, middle, decoder: typeof VideoDecoder === 'function' };
"""


SHOW_DIAGNOSTICS = """
const key = 'kestrun:settings';
const stored = JSON.parse(localStorage.getItem(key));
stored.showDiagnostics = true;
localStorage.setItem(key, JSON.stringify(stored));
location.reload();
"""

# The developer tools' box and every HUD panel's box that it overlaps, in CSS pixels.
TOOLS_OVER_HUD = """
const tools = document.querySelector('[data-testid=filmed-diagnostics]');
if (!tools) return null;
const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
const t = box(tools);
const over = [...document.querySelectorAll('.ride-hud .panel, .menu-button')].map((e) => [e.dataset.testid || e.className, box(e)])
  .filter(([, b]) => b[2] > b[0] && b[3] > b[1] && t[0] < b[2] && b[0] < t[2] && t[1] < b[3] && b[1] < t[3]);
return { tools: t, over };
"""


def main():
    with window("webdriver.log") as road:
        first_launch(road)
        pair_trainer(road)
        road.click("Done")
        road.wait_screen("hub")
        # The page reads its settings at start.
        road.s.script(SHOW_DIAGNOSTICS)
        time.sleep(3)
        road.wait_screen("hub")
        start_filmed_ride(road)

        view = footage_playing(road)
        assert view["engine"] == "hls.js", view
        # hls.js plays through Media Source Extensions: the element's source is its blob.
        assert view["src"].startswith("blob:"), view
        assert view["width"] in (640, 320), view
        # ... from the HLS set in the catalogue folder, through the asset scheme.
        film = road.s.call("POST", "/execute/async", {"script": FILM, "args": []})
        print(f"the road's film: {film}", flush=True)
        assert film.get("video_url", "").startswith(("asset://", "http://asset.localhost/")), film
        assert film["video_url"].endswith("/demo-film/hls/master.m3u8") and film["levels"] == [360, 180], film

        # The ride goes once the footage plays: the rider moves on, and the footage with them.
        samples = ride_for(road, 12)
        later = road.s.script(VIEW)
        print(f"after riding: {samples[-1]} {later}", flush=True)
        assert samples[-1]["KM"] > samples[0]["KM"], f"the rider did not move along the road: {samples}"
        assert later["time"] > view["time"] + 3, f"the footage did not move on: {view['time']} then {later}"
        assert later["phase"] in ("playing", "buffering"), later

        # The rider stands 5 m ahead of the camera, in the middle of the picture below the horizon.
        def rider_drawn():
            riders = road.s.script(RIDERS)
            return riders if riders and riders["middle"] > 200 else None
        riders = road.s.wait("the rider drawn into the footage", rider_drawn, 60)
        road.shot("riding-the-filmed-road")
        print(f"riders' canvas: {riders}", flush=True)
        assert riders["decoder"], riders
        # Only the rider is drawn there: most of the canvas stays clear over the footage.
        assert riders["drawn"] < riders["width"] * riders["height"] * 0.25, riders
        assert riders["middle"] > riders["drawn"] * 0.5, riders

        # The developer tools stand clear of the HUD.
        placed = road.s.wait("the footage's developer tools", lambda: road.s.script(TOOLS_OVER_HUD), 30)
        print(f"the developer tools: {placed}", flush=True)
        assert placed["over"] == [], f"the developer tools lie over the HUD: {placed}"

        # Still playing a while on.
        road.s.wait("the footage moving on after the drawing", lambda: road.s.script(VIEW)["time"] > later["time"] + 1, 30)
        return 0


if __name__ == "__main__":
    sys.exit(main())
