#!/usr/bin/python3
"""The route editor in the real window, on the demo set-up of scripts/run (run
inside it: demo.py --fresh --with).

The services stand-in's account is made a route maker before the first
launch, so the core's question at admission answers yes. A route project
folder is written into the data folder's routes folder as the editor leaves
one: its recipe, its still picture, and the footage's place in
route-editor.json. After sign-in the hub shows "Route editor"; it opens the
editor on the routes page, which lists that project through the core's own
route list: its name, "10:00 of video", a draft pill and its still, which the
page draws through the asset scope.

The page then names paths the core never got itself to the commands that
open files (video_parts, find_video, load_recipe, save_recipe): /etc/passwd,
a private key under the run's own HOME, symlinks to either and a file the
dialog never gave are each refused with one sentence, the asset scheme still
answers 403 for /etc/passwd, and the project and its recorded footage still
open. The policy the web view enforces names no plain-HTTP origin: a fetch
of http://asset.localhost is a policy violation. Saves a screenshot of each
step (see road.py).
"""
import base64
import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road import RUN, first_launch, make_route_maker, painted, window  # noqa: E402
from webdriver import WebDriverError  # noqa: E402

NAME = "Col de Demo"
FOLDER = "col-de-demo"
VIDEO = "GX010123.MP4"
# The application's home for this run, never the real one: a key is written under it.
HOME = os.path.join(RUN, "home")

# A 160 by 90 still: sky, grass and the road between.
STILL_JPG = base64.b64decode(
    "/9j/4AAQSkZJRgABAgAAAQABAAD//gAQTGF2YzU5LjM3LjEwMAD/2wBDAAgUFBcUFxsbGxsbGyAeICEhISAgICAhISEkJCQqKiok"
    "JCQhISQkKCgqKi4vLisrKisvLzIyMjw8OTlGRkhWVmf/xABnAAEBAQEBAAAAAAAAAAAAAAAABQQDBgEBAQEBAQAAAAAAAAAAAAAA"
    "AAQFBgEQAQABBQEBAQEAAAAAAAAAAAABUaET0QIyAxRSEQEAAQMFAQEAAAAAAAAAAAAAAQMCMVITkYERMlH/wAARCABaAKADASIA"
    "AhEAAxEA/9oADAMBAAIRAxEAPwC6A6NzwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAADzubuto0Zu"
    "62jTIOG3Kmu7mVPjXm7raNGbuto0yBuVNd3MnjXm7raNGbuto0yBuVNd3MnjXm7raNGbuto0yBuVNd3Mnjv19vpEerRpj/R9f6tG"
    "jvzKc0ad98x9XZ/ZWWWxMYjKj+j6/wBWjTZz9vpMerRpCUePMFS++I+rs/sl9sRGIyoZu62jRm7raNMgztypru5lH415u62jRm7r"
    "aNMgblTXdzJ415u62jRm7raNMgblTXdzJ415u62jRm7raNMgblTXdzJ4AJ3oAAAAADl35lOUe/MpzTpfPa6njsUePMJyjx5gq/PZ"
    "Ux26gMxCAAAAAAAAAAAAAA5d+ZTlHvzKc06Xz2up47FHjzCco8eYKvz2VMduoDMQgAAAAAP/2Q==")


def write_project():
    """A hashed project that was never processed, its footage where route-editor.json says; its recipe path."""
    data = os.path.join(os.environ["XDG_DATA_HOME"], "com.dovozudi.desktop")
    folder = os.path.join(data, "routes", FOLDER)
    os.makedirs(folder)
    # The list asks only that the footage be there; it is not played.
    footage = os.path.join(RUN, "footage", VIDEO)
    os.makedirs(os.path.dirname(footage), exist_ok=True)
    with open(footage, "wb") as f:
        f.write(b"footage of the demo col")
    with open(footage, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    recipe = {
        "version": 10,
        "footage": {"source": VIDEO, "parts": [{"file_name": VIDEO, "sha256": digest}], "licence": "CC BY 4.0",
                    "filmer": "Demo Rider", "projection": "rectilinear"},
        "keep": [{"from_s": 10.0, "to_s": 610.0}],
        "road": [{"at_s": 0.0, "centre_offset_m": 0.0, "width_m": 3.0}],
        "keep_side": "right",
        "lighting": [{"at_s": 0.0, "azimuth_deg": 180.0, "elevation_deg": 30.0, "intensity": 2.6,
                      "shadow_strength": 0.5, "temperature_k": 5500.0, "ambient": 1.4}],
        "draw_range": [{"at_s": 0.0, "ahead_m": 60.0, "max_riders": 8}],
        "name": NAME,
    }
    recipe_path = os.path.join(folder, FOLDER + ".recipe.json")
    with open(recipe_path, "w") as f:
        json.dump(recipe, f, indent=2)
    with open(os.path.join(folder, FOLDER + ".still.jpg"), "wb") as f:
        f.write(STILL_JPG)
    with open(os.path.join(data, "route-editor.json"), "w") as f:
        json.dump({"footage": {digest: footage}}, f, indent=2)
    return recipe_path


# The local route card of the recipe path: its texts, pill and picture, or null while it is not listed.
CARD_JS = """
const card = [...document.querySelectorAll('[data-testid=local-route]')].find(c => c.dataset.path === arguments[0]);
if (!card) return null;
const img = card.querySelector('img');
const pill = card.querySelector('.pill');
return { name: card.querySelector('.name')?.innerText ?? null, sub: card.querySelector('.sub')?.innerText ?? null,
         pill: pill?.innerText ?? null, look: pill?.dataset.look ?? null, src: img ? img.getAttribute('src') : null,
         drawn: img ? img.complete && img.naturalWidth : null };
"""


NOT_CHOSEN = "That file wasn't chosen here: choose it again."

# Each call's answer, or the text of its refusal, in order.
CALLS_JS = """
const done = arguments[arguments.length - 1];
(async () => {
  const out = [];
  for (const [name, args] of arguments[0]) {
    try {
      out.push({ name, path: args.chosen ?? args.path, ok: await window.__dovozudiShell.invoke(name, [args]) });
    } catch (error) {
      out.push({ name, path: args.chosen ?? args.path, refused: String(error && error.message || error) });
    }
  }
  return out;
})().then(done, (error) => done({ error: String(error) }));
"""

# What the asset scheme answers for two addresses, and what the policy makes of a plain-HTTP one.
FETCH_JS = """
const done = arguments[arguments.length - 1];
const status = (url) => fetch(url).then((r) => r.status, (e) => 'failed: ' + e);
(async () => {
  const seen = [];
  const note = (e) => seen.push({ directive: e.effectiveDirective, blocked: e.blockedURI, policy: e.originalPolicy });
  document.addEventListener('securitypolicyviolation', note);
  const passwd = await status('asset://localhost/%2Fetc/passwd');
  const key = await status(arguments[0]);
  const plain = await status('http://asset.localhost/%2Fetc/passwd');
  await new Promise((resolve) => setTimeout(resolve, 200));
  document.removeEventListener('securitypolicyviolation', note);
  return { passwd, key, plain, seen };
})().then(done, (error) => done({ error: String(error) }));
"""


def hostile_paths(recipe_path):
    """Files the page might name that the core never got: their paths, files first, then recipe-named ones."""
    key = os.path.join(HOME, ".ssh", "id_ed25519")
    os.makedirs(os.path.dirname(key), exist_ok=True)
    with open(key, "w") as f:
        f.write("-----BEGIN OPENSSH PRIVATE KEY-----\nnot a real one\n")
    links = os.path.join(RUN, "links")
    os.makedirs(links, exist_ok=True)
    never = os.path.join(RUN, "footage", "GX019999.MP4")
    with open(never, "wb") as f:
        f.write(b"footage the dialog never gave")
    made = {"key.MP4": key, "passwd.MP4": "/etc/passwd", "passwd.recipe.json": "/etc/passwd",
            "key.recipe.json": key}
    for name, target in made.items():
        if not os.path.lexists(os.path.join(links, name)):
            os.symlink(target, os.path.join(links, name))
    climb = os.path.join(os.path.dirname(recipe_path), "..", "..", "..", "..", "..", "etc", "passwd")
    files = ["/etc/passwd", key, os.path.join(links, "key.MP4"), os.path.join(links, "passwd.MP4"), never, climb]
    recipes = files + [os.path.join(links, "passwd.recipe.json"), os.path.join(links, "key.recipe.json")]
    return key, files, recipes


def check_refusals(road, recipe_path):
    key, files, recipes = hostile_paths(recipe_path)
    calls = [["video_parts", {"path": p}] for p in files]
    calls += [["find_video", {"path": recipe_path, "chosen": p}] for p in files]
    calls += [["load_recipe", {"path": p}] for p in recipes]
    calls += [["find_video", {"path": p, "chosen": os.path.join(RUN, "footage", VIDEO)}] for p in recipes]
    calls += [["save_recipe", {"path": p, "recipe": {"version": 10}}] for p in recipes]
    with open("/etc/passwd", "rb") as f:
        passwd = f.read()
    answers = road.s.call("POST", "/execute/async", {"script": CALLS_JS, "args": [calls]})
    print("the refusals:", json.dumps(answers)[:600], flush=True)
    assert isinstance(answers, list) and len(answers) == len(calls), answers
    wrong = [a for a in answers if a.get("refused") != NOT_CHOSEN]
    assert not wrong, wrong
    with open("/etc/passwd", "rb") as f:
        assert f.read() == passwd
    with open(key) as f:
        assert "not a real one" in f.read()

    fetched = road.s.call("POST", "/execute/async", {"script": FETCH_JS, "args": ["asset://localhost/%2F" + key.lstrip("/")]})
    print("the fetches:", json.dumps(fetched)[:800], flush=True)
    assert fetched["passwd"] == 403 and fetched["key"] == 403, fetched
    assert fetched["plain"] != 200 and str(fetched["plain"]).startswith("failed"), fetched
    violations = [v for v in fetched["seen"] if v["blocked"].startswith("http://asset.localhost")]
    assert violations and violations[0]["directive"] == "connect-src", fetched
    policy = violations[0]["policy"]
    assert "connect-src" in policy and "asset:" in policy, policy
    assert "http:" not in policy, policy

    # The project itself and its recorded footage still open.
    own = road.s.call("POST", "/execute/async", {"script": CALLS_JS, "args": [[
        ["load_recipe", {"path": recipe_path}],
        ["video_parts", {"path": os.path.join(RUN, "footage", VIDEO)}]]]})
    assert all("ok" in a for a in own), own
    assert own[0]["ok"]["footage"]["path"] == os.path.join(RUN, "footage", VIDEO), own
    assert [p["path"] for p in own[1]["ok"]] == [os.path.join(RUN, "footage", VIDEO)], own


def main():
    make_route_maker()
    recipe_path = write_project()
    os.makedirs(HOME, exist_ok=True)
    with window("webdriver-route-editor.log", prefix="editor-", HOME=HOME) as road:
        first_launch(road)
        # The core asks at admission whether this rider makes routes; the hub's chip follows the answer.
        road.button("Route editor", within="[data-testid=hub] .system", limit_s=60)
        painted(road)
        road.shot("hub-route-editor")
        road.click("Route editor", within="[data-testid=hub] .system")
        road.wait_screen("route-editor")
        road.s.wait("the routes page", lambda: road.s.script(
            "const e = document.querySelector('[data-testid=route-editor]'); return e ? e.dataset.page : null;")
            == "routes", 30)
        # The still arrives through the asset scope, which the list opens to it.
        try:
            card = road.s.wait("the written project's card, its still drawn", lambda: (
                lambda c: c if c and c["drawn"] else None)(road.s.script(CARD_JS, recipe_path)), 30)
        except WebDriverError:
            print("the routes page:", road.s.script(CARD_JS, recipe_path), road.text()[:800], sep="\n", flush=True)
            road.shot("routes-page-missing")
            raise
        assert road.s.script("return !document.querySelector('[data-testid=hub]');"), "the hub is still up"
        painted(road)
        road.shot("routes-page")
        print("the card:", card, flush=True)
        assert (card["name"], card["sub"], card["pill"], card["look"]) == (NAME, "10:00 of video", "Draft", "draft"), card
        assert card["src"].startswith("asset://localhost/") and card["src"].endswith(".still.jpg"), card
        assert card["drawn"] == 160, card
        text = road.text()
        assert "Your routes" in text and "New route" in text, text[:800]
        assert "not_a_route_maker" not in text and "by invitation" not in text, text[:800]
        check_refusals(road, recipe_path)
        return 0


if __name__ == "__main__":
    sys.exit(main())
