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
page draws through the asset scope. Saves a screenshot of each step (see
road.py).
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


def main():
    make_route_maker()
    recipe_path = write_project()
    with window("webdriver-route-editor.log", prefix="editor-") as road:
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
        return 0


if __name__ == "__main__":
    sys.exit(main())
