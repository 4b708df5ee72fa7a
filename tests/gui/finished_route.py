"""A processed route folder for the finish editor's window tests, and the steps
that open it there (run inside the demo set-up of scripts/run).

The folder is made as a local bake leaves it: its recipe over the footage
fixture's playable chapters (remembered in route-editor.json), baked by the
built `dovozudi footage-bake` on the video tool's stand-in, whose light stage
copies the package of tools/framekiln/fixtures/ in with its inputs filled in.
The stand-in's heavy outputs are no video, so the heavy root's `video/` is
made at test time by web/tests/video/make-video.js (an HLS set: WebKitGTK
plays no plain mp4 over the asset scheme, hls.js does) with a layers video
the size the camera track names. A steep band can be added to the light
report, so the height profile has a problem to show.
"""
import hashlib
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from new_route_test import write_footage  # noqa: E402
from road import RUN  # noqa: E402
from route_editor_test import painted  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(os.environ["XDG_DATA_HOME"], "com.dovozudi.desktop")
NAME = "Col de Finish"
FOLDER = "col-de-finish"
# The fixture's camera track reaches 750 m at 100 s of video.
SECONDS = 100
# Small, so the layers encode stays quick: the camera track is given this size.
LAYER_SIZE = {"width_px": 160, "height_px": 96}
# The scene's depth value in the layers: 255 is far away, so every rider shows.
SCENE_DEPTH = 255

# What make-video.js makes for the heavy root: its HLS set as `video/`, and the layers.
MAKE_VIDEO = """
import fs from 'node:fs/promises';
import path from 'node:path';
import { layersCase, makeVideos } from %(module)s;
const [into, heavy, seconds, width, height, depth] = process.argv.slice(1);
const set = await makeVideos({ seconds: Number(seconds), into });
await fs.rm(path.join(heavy, 'video'), { recursive: true, force: true });
await fs.rename(path.dirname(set.master), path.join(heavy, 'video'));
await layersCase(path.join(heavy, 'layers.mp4'),
  { width: 2 * Number(width), height: Number(height), seconds: Number(seconds), left: Number(depth), right: 0 });
await set.remove();
"""


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def read_json(path):
    with open(path) as f:
        return json.load(f)


def write_json(path, value):
    with open(path + ".tmp", "w") as f:
        json.dump(value, f, indent=2)
    os.replace(path + ".tmp", path)


def recipe_of(parts):
    return {
        "version": 10,
        "footage": {"source": parts[0]["file_name"], "parts": parts, "licence": "CC BY 4.0", "filmer": "Demo Rider",
                    "projection": "rectilinear"},
        "keep": [{"from_s": 0.0, "to_s": float(SECONDS)}],
        "road": [{"at_s": 0.0, "centre_offset_m": 0.0, "width_m": 3.0}],
        "keep_side": "right",
        "lighting": [{"at_s": 0.0, "azimuth_deg": 180.0, "elevation_deg": 30.0, "intensity": 2.6,
                      "shadow_strength": 0.5, "temperature_k": 5500.0, "ambient": 1.4}],
        "draw_range": [{"at_s": 0.0, "ahead_m": 60.0, "max_riders": 8}],
        "segments": [{"at_s": 10.0, "name": "Start"}],
        "thumbnail": 30.0,
        "name": NAME,
    }


def bake(recipe, chapter):
    """The built bake runner on the stand-in, with a configuration of its own (the application's stays
    as it is); answers the heavy root the bake state names."""
    programs = os.environ["KESTRUN_DEMO_BIN"]
    config = os.path.join(RUN, "finish-bake-runner.json")
    write_json(config, {"framekiln": [os.path.join(programs, "framekiln")], "out": os.path.join(DATA, "footage-bake")})
    env = {k: v for k, v in os.environ.items() if k not in ("FRAMEKILN_CPUS", "FRAMEKILN_STANDIN_PLAN")}
    ran = subprocess.run([os.path.join(programs, "dovozudi"), "footage-bake", "--recipe", recipe, "--config", config,
                          "--footage", chapter], env=env, capture_output=True, text=True, timeout=240)
    assert ran.returncode == 0, f"the bake failed ({ran.returncode}):\n{ran.stderr}"
    state = read_json(recipe.replace(".recipe.json", ".bake.json"))
    return state["heavy_root"]


def make_video(heavy):
    into = os.path.join(RUN, "finish-video")
    script = MAKE_VIDEO % {"module": json.dumps(os.path.join(TOP, "web", "tests", "video", "make-video.js"))}
    ran = subprocess.run(["node", "--input-type=module", "-e", script, into, heavy, str(SECONDS),
                          str(LAYER_SIZE["width_px"]), str(LAYER_SIZE["height_px"]), str(SCENE_DEPTH)],
                         capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, f"make-video failed ({ran.returncode}):\n{ran.stderr}"


def write_finished_route(steep=None):
    """The processed route folder in the data folder's routes; `steep`, a band {from_m, to_m, worst_pct},
    goes into the light report's ridden profile. Answers the recipe's path."""
    chapter = write_footage()
    chapters = sorted(os.path.join(os.path.dirname(chapter), n) for n in os.listdir(os.path.dirname(chapter)))
    parts = [{"file_name": os.path.basename(p), "sha256": sha256_file(p)} for p in chapters]
    folder = os.path.join(DATA, "routes", FOLDER)
    os.makedirs(folder)
    recipe = os.path.join(folder, FOLDER + ".recipe.json")
    write_json(recipe, recipe_of(parts))
    write_json(os.path.join(DATA, "route-editor.json"), {"footage": {parts[0]["sha256"]: chapter}})

    heavy = bake(recipe, chapter)
    camera_path = os.path.join(folder, FOLDER + ".camera.json")
    camera = read_json(camera_path)
    camera["layer_size"] = LAYER_SIZE
    write_json(camera_path, camera)
    if steep is not None:
        light_path = os.path.join(folder, FOLDER + ".light.json")
        light = read_json(light_path)
        light["profile"]["ridden"]["steep"].append(steep)
        write_json(light_path, light)
    make_video(heavy)
    return recipe


# Every preview snapshot the page hears from here on: when, its tick time and the self rider's distance.
LISTEN_JS = """
const done = arguments[arguments.length - 1];
if (window.__finishSnapshots) return done(true);
window.__finishSnapshots = [];
window.__dovozudiShell.listen('snapshot', (s) => {
  const self = (s && Array.isArray(s.riders) ? s.riders : []).find((r) => r.id === s.self_id);
  window.__finishSnapshots.push({ at: performance.now(), t: s && s.t, d: self ? self.distance_m : null });
}).then(() => done(true), (e) => done(String(e)));
"""


def listen_to_snapshots(road):
    heard = road.s.call("POST", "/execute/async", {"script": LISTEN_JS, "args": []})
    assert heard is True, heard


def snapshots(road):
    return road.s.script("return window.__finishSnapshots || [];")


def page_of(road):
    return road.s.script("const e = document.querySelector('[data-testid=route-editor]');"
                         " return e ? e.dataset.page : null;")


def open_finish(road, recipe):
    """From the hub: the route editor's routes page, then the written route's card, up to its finish page."""
    road.click("Route editor", within="[data-testid=hub] .system", limit_s=60)
    road.wait_screen("route-editor")
    road.s.wait("the routes page", lambda: page_of(road) == "routes", 30)
    road.click_css(f"[data-testid=local-route][data-path='{recipe}'] button.open:not([disabled])",
                   "the processed route's card", 30)
    road.s.wait("the finish page", lambda: page_of(road) == "finish", 30)


def open_section(road, section):
    road.click_css(f"[data-testid=section-rail] button[data-section={section}]", f"the section {section}")
    road.s.wait(f"the section {section} open", lambda: road.s.script(
        "return document.querySelector('[data-testid=section-rail] button[aria-current=true]')?.dataset.section;")
        == section, 10)


def shot_section(road, name):
    """A screenshot with the open section at the top of the window."""
    road.s.script("document.querySelector('[data-testid=finish-section]').scrollIntoView({ block: 'start' });")
    painted(road)
    road.shot(name)


def json_when(path, kind, what, check, limit_s=30):
    """The JSON file `kind` at `path` once `check` holds of it."""
    deadline = time.monotonic() + limit_s
    last = None
    while time.monotonic() < deadline:
        try:
            last = read_json(path)
            if check(last):
                return last
        except (OSError, ValueError):
            pass
        time.sleep(0.2)
    raise AssertionError(f"{kind} never showed {what}: {json.dumps(last)[:1500]}")


def recipe_when(recipe, what, check, limit_s=30):
    """The recipe on disk once `check` holds of it."""
    return json_when(recipe, "the recipe file", what, check, limit_s)
