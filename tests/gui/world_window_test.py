#!/usr/bin/python3
"""The world view in the real window: dovozudi driven through WebKitWebDriver
on the demo set-up of scripts/run (run inside it: demo.py --fresh --with).

First launch, sign in, pair the trainer, and ride Demo Hill through the demo
town: the ride screen draws the town's world on a WebGL 2 canvas, the ride
starts and the rider moves on, terrain, cover and pavements stream in around
the rider (the lower part of the picture is ground, not sky), the town's
buildings stream in (the buildings group holds meshes), its street
lamps stand and its trees are drawn, its pond and stream are one water
mesh in the scene with the weir's step, and the world
view's LOAD lines reach the frame log; the log gains a line a second while
riding and, once the test holds the page's thread for 1.2 s, a STALL line
whose cause is the held thread. The minimap, in the flat style that a machine
painting on the processor gets, shows the ground in the window (WebKit drew
none of a tilted plane reaching behind the viewer). Night chosen in the ride
menu reaches the scene's look within a second, and the sky and the ground
are drawn darker. Then a short ride on Demo Arena: its scoreboard reads
lap 1. Saves a screenshot of each step (see road.py).
"""
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road import first_launch, pair_trainer, ride_for, start_free_ride, summary_done, window  # noqa: E402

# What the world canvas's context says of itself.
CANVAS = """
const canvas = document.querySelector('.world [data-testid=world-canvas]');
if (!canvas) return null;
const gl = canvas.getContext('webgl2');
if (!gl) return { webgl2: false };
const masked = gl.getParameter(gl.RENDERER);
return { webgl2: true, lose_context: gl.getExtension('WEBGL_lose_context') !== null, renderer: String(masked),
         width: canvas.width, height: canvas.height };
"""

# The share of the canvas's bottom quarter that is drawn ground: greener or
# browner than the sky's blue.
GROUND = """
const canvas = document.querySelector('.world [data-testid=world-canvas]');
const copy = document.createElement('canvas');
copy.width = 64;
copy.height = 36;
const ctx = copy.getContext('2d');
ctx.drawImage(canvas, 0, 0, 64, 36);
const { data } = ctx.getImageData(0, 27, 64, 9);
let ground = 0;
// Land is green or brown; the road is grey; what has no ground under it shows the blue sky.
for (let i = 0; i < data.length; i += 4) {
  const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
  if (g >= b || r > b || Math.max(r, g, b) - Math.min(r, g, b) < 24) ground += 1;
}
return ground / (data.length / 4);
"""

# What the world view says it draws of the props: "lamps=<standing> trees=<drawn>".
PROPS = "return document.querySelector('.world')?.dataset.props ?? null;"
PROPS_LINE = re.compile(r"^lamps=(\d+) trees=(\d+)$")

# The water the world scene holds: "<triangles> <quality> <weir steps>".
WATER = "return document.querySelector('.world')?.dataset.water ?? null;"
# The demo town's pond (a ring of 32 points, 30 triangles) and its stream (five points, four legs of
# three quads), and the weir's one step of 0.6 m.
DEMO_WATER_TRIANGLES = 30 + 4 * 3 * 2

# The look the world scene applied last, and the mean colour of the canvas's top eighth (sky) and
# bottom quarter (ground), 0 to 255.
LOOK = """
const world = document.querySelector('.world');
const canvas = world?.querySelector('[data-testid=world-canvas]');
if (!canvas) return null;
const copy = document.createElement('canvas');
copy.width = 64;
copy.height = 36;
const ctx = copy.getContext('2d');
ctx.drawImage(canvas, 0, 0, 64, 36);
const mean = (y, h) => {
  const { data } = ctx.getImageData(0, y, 64, h);
  const sum = [0, 0, 0];
  for (let i = 0; i < data.length; i += 4) for (let c = 0; c < 3; c += 1) sum[c] += data[i + c];
  return sum.map((v) => Math.round(v / (data.length / 4)));
};
return { look: world.dataset.look ?? null, sky: mean(0, 4), ground: mean(27, 9) };
"""

PIN_MIDDAY = """
const key = 'kestrun:settings';
const stored = JSON.parse(localStorage.getItem(key));
stored.lookPin = 'midday';
localStorage.setItem(key, JSON.stringify(stored));
location.reload();
"""

# How many meshes the world's buildings group holds, as the world element reads it out.
BUILDINGS = "return document.querySelector('.world')?.dataset.buildings ?? null;"

# Holds the page's thread for 1.2 s right after a frame of the world view.
HOLD = """
return new Promise((resolve) => requestAnimationFrame(() => {
  const until = performance.now() + 1200;
  while (performance.now() < until);
  resolve(true);
}));
"""

SECOND_LINE = re.compile(r"^\d+\.\ds fps=\S+ missed=\S+@\S+Hz worst=\S+ms drive=\S+ms build=\S+ms compile=\S+ms "
                         r"draw=\S+ms other=\S+ms vis=\S+ stalls=\S+s tiles=\S+ jitter=\S+ms gpu=\S+MB "
                         r"gpupeak=\S+MB at=\S+m$", re.M)
STALL_LINE = re.compile(r"^STALL \d+\.\ds \d+\.\ds vis=\S+ ticks=\d+/\d+ thread-held$", re.M)


# Where an element lies in the window's pixels.
BOX = """
const r = document.querySelector(arguments[0]).getBoundingClientRect();
const k = window.devicePixelRatio || 1;
return [Math.round(r.left * k), Math.round(r.top * k), Math.round(r.width * k), Math.round(r.height * k)];
"""


def ground_share(road, css):
    """The share of an element's pixels in the window's screenshot that are greener than blue: the flat
    map's ground, where its empty box is a dark blue (none of its pixels)."""
    left, top, width, height = road.s.script(BOX, css)
    with tempfile.NamedTemporaryFile(suffix=".png") as shot:
        road.s.screenshot(shot.name)
        measured = subprocess.run(["convert", shot.name, "-crop", f"{width}x{height}+{left}+{top}", "+repage",
                                   "-fx", "g > b + 0.02", "-format", "%[fx:mean]", "info:"],
                                  capture_output=True, check=True, timeout=60)
    return float(measured.stdout)


# What the arena's scoreboard drew last, its strings joined by " | ".
SCOREBOARD = "return document.querySelector('.world')?.dataset.scoreboard ?? null;"


def end_ride(road):
    """Ends the ride from its menu, which the night's choice left open on its graphics pane."""
    pane = road.s.script("return document.querySelector('[data-testid=ride-menu]')?.dataset.pane ?? null;")
    if pane is None:
        road.click("Menu")
    elif pane != "main":
        road.click_css("[data-testid=ride-menu] .back", "the menu's back")
    road.click_css("[data-testid=ride-menu-end]", "the menu's End ride")
    road.click("End ride", within=".confirm")
    road.wait_screen("summary", 60)
    summary_done(road)


def frame_log():
    with open(os.path.join(os.environ["XDG_CACHE_HOME"], "kestrun", "frames.log")) as log:
        return log.read()


def main():
    with window("webdriver.log") as road:
        first_launch(road)
        pair_trainer(road)
        road.click("Done")
        road.wait_screen("hub")
        # The look follows the clock unless pinned: the ground check reads colours, so the ride is
        # at midday whatever the hour. The page reads its settings at start.
        road.s.script(PIN_MIDDAY)
        time.sleep(3)
        road.wait_screen("hub")
        start_free_ride(road)

        canvas = road.s.wait("the world canvas", lambda: road.s.script(CANVAS), 60)
        print(f"world canvas: {canvas}", flush=True)
        assert canvas["webgl2"], canvas
        assert canvas["lose_context"], canvas
        assert canvas["width"] > 0 and canvas["height"] > 0, canvas

        # The ride goes once the view is ready: the rider moves along the road.
        samples = ride_for(road, 10)
        road.shot("riding-in-the-world")
        assert samples[-1]["KM"] > samples[0]["KM"], f"the rider did not move along the road: {samples}"
        ground = road.s.script(GROUND)
        print(f"ground in the bottom quarter: {ground:.2f}", flush=True)
        assert ground > 0.5, f"the ground did not stream in: {ground:.2f} of the bottom quarter is ground"

        # The town's houses stream in, dressed in the world's vernacular pack.
        buildings = road.s.wait("the town's buildings", lambda: int(road.s.script(BUILDINGS) or 0) or None, 60, 1)
        print(f"meshes in the buildings group: {buildings}", flush=True)
        road.shot("demo-hill-buildings")

        # Demo Hill's lamps and trees: the lamp meshes hold instances and the tree field draws trees.
        def props_drawn():
            shown = PROPS_LINE.match(road.s.script(PROPS) or "")
            return shown if shown and int(shown.group(1)) > 0 and int(shown.group(2)) > 0 else None
        drawn = road.s.wait("Demo Hill's lamps and trees", props_drawn, 30, 0.5)
        print(f"the props drawn: {drawn.group(0)}", flush=True)
        road.shot("lamps-and-trees")

        # The pond, the stream and the weir beside the first straight are drawn.
        water = road.s.wait("the demo town's water in the scene", lambda: road.s.script(WATER), 30)
        print(f"the water in the scene: {water}", flush=True)
        triangles, quality, steps = water.split(" ")
        assert int(triangles) == DEMO_WATER_TRIANGLES, water
        assert int(steps) == 1, water
        road.shot("water-beside-the-road")

        # Night chosen in the ride menu darkens the sky and the ground at once, without leaving the ride.
        before = road.s.script(LOOK)
        print(f"the look at midday: {before}", flush=True)
        assert before["look"] == "midday", before
        road.click("Menu")
        road.click_css("[data-testid=ride-menu-graphics]", "the menu's Graphics")
        road.click("Night", within="[data-testid=ride-menu] [aria-label='Time of day']")
        chosen = time.monotonic()
        road.s.wait("the night look on the scene", lambda: road.s.script(LOOK)["look"] == "night", 5, 0.1)
        print(f"the night look came {time.monotonic() - chosen:.1f} s after the choice", flush=True)

        def darker():
            now = road.s.script(LOOK)
            darker_sky = sum(now["sky"]) < sum(before["sky"]) / 2
            return now if darker_sky and sum(now["ground"]) < sum(before["ground"]) else None
        after = road.s.wait("the night sky and ground drawn", darker, 10, 0.25)
        print(f"the look at night: {after}", flush=True)
        road.shot("night-during-the-ride")

        # A machine that paints on the processor, as under Xvfb, gets the flat minimap.
        style = road.s.script("return document.querySelector('.minimap-slot')?.dataset.minimapStyle ?? null;")
        if style == "flat":
            def map_shown():
                share = ground_share(road, ".minimap-slot")
                return share if share > 0.3 else None
            share = road.s.wait("the flat minimap's ground in the window", map_shown, 60, 2)
            road.shot("flat-minimap")
            print(f"the flat minimap's ground: {share:.2f} of its box", flush=True)
        else:
            print(f"the minimap is {style!r} here, not flat: its ground is not looked at", flush=True)

        frames = frame_log()
        for line in ("LOAD demo-hill ", "LOAD parse(ride view)=", "LOAD mount(ride view)="):
            assert line in frames, f"{line!r} is not in the frame log: {frames[-2000:]}"
        seconds = SECOND_LINE.findall(frames)
        assert len(seconds) >= 5, f"the frame log has {len(seconds)} lines a second over 10 s of riding: {frames[-2000:]}"

        road.s.script(HOLD)
        time.sleep(2.5)
        frames = frame_log()
        stalls = STALL_LINE.findall(frames)
        print(f"stalls of a held thread: {stalls}", flush=True)
        assert stalls, f"no STALL line ends thread-held after the page's thread was held: {frames[-2000:]}"

        # A short ride round the arena: its district is drawn and the scoreboard reads lap 1.
        end_ride(road)
        start_free_ride(road, first=False, name="Demo Arena")
        road.s.wait("the arena's world canvas", lambda: road.s.script(CANVAS), 60)
        samples = ride_for(road, 5)
        assert samples[-1]["KM"] >= samples[0]["KM"], samples
        board = road.s.wait("the arena's scoreboard", lambda: road.s.script(SCOREBOARD), 30)
        print(f"the arena's scoreboard: {board}", flush=True)
        assert "LAP 01" in board.split(" | "), board
        road.shot("arena-ride")
        return 0


if __name__ == "__main__":
    sys.exit(main())
