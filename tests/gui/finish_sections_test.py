#!/usr/bin/python3
"""The finish editor's lighting, height profile and summary in the real window
with the real core, on the demo set-up of scripts/run (run inside it:
demo.py --fresh --with).

The services stand-in's account is made a route maker, and a processed route
folder is written whose light report has a steep band (see
finished_route.py). On its finish page a press on the sun dial lands in the
recipe file as the lighting key, "Smooth it more" on the Steep card lands
there as a height fix over the band's footage times, and Submit route shows
the core's refusal: this build has no editor. Saves a screenshot of each
section (see road.py).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from finished_route import open_finish, open_section, recipe_when, shot_section, write_finished_route  # noqa: E402
from road import first_launch, window  # noqa: E402
from route_editor_test import make_route_maker, painted  # noqa: E402

# Over the fixture's 500 m, whose edited height differs from the raw one: the band is explained, so the
# gradient check passes and Submit goes as far as the core.
STEEP = {"from_m": 400.0, "to_m": 600.0, "worst_pct": 11.5}
# The fixture's camera track: 250 m at 40 s, 500 m at 70 s and 750 m at 100 s.
STEEP_TIMES = (58.0, 82.0)
REFUSAL = "The editor is a development tool, and this build does not have it."

# The dial's point (x, y) of its 100 by 100 in the window's pixels.
DIAL_JS = """
const r = document.querySelector('[data-testid=sun-dial]').getBoundingClientRect();
return [Math.round(r.left + r.width * arguments[0] / 100), Math.round(r.top + r.height * arguments[1] / 100)];
"""


def press_at(road, x, y):
    """A mouse press and release at the window's point (x, y)."""
    road.s.call("POST", "/actions", {"actions": [{
        "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
        "actions": [{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": x, "y": y},
                    {"type": "pointerDown", "button": 0}, {"type": "pause", "duration": 100},
                    {"type": "pointerUp", "button": 0}]}]})
    road.s.call("DELETE", "/actions")


def caption(road):
    return road.s.script("return document.querySelector('[data-testid=sun-caption]')?.innerText ?? null;")


def main():
    make_route_maker()
    recipe = write_finished_route(steep=STEEP)
    with window("webdriver-finish-sections.log", prefix="finish-sections-") as road:
        first_launch(road)
        open_finish(road, recipe)

        open_section(road, "lighting")
        road.s.wait("the dial's caption", lambda: caption(road) == "Sun at 180°, 30° high", 30)
        # The section slides in: the dial is measured once it stands still.
        road.still(road.element("[data-testid=sun-dial]", "the sun dial"))
        press_at(road, *road.s.script(DIAL_JS, 70, 50))
        saved = recipe_when(recipe, "the sun at 90°, 45° high", lambda r: (r["lighting"][0]["azimuth_deg"],
                            r["lighting"][0]["elevation_deg"]) == (90, 45))
        print(f"the lighting on disk: {saved['lighting']}", flush=True)
        assert len(saved["lighting"]) == 1 and saved["lighting"][0]["at_s"] == 0, saved["lighting"]
        road.s.wait("the dial's new caption", lambda: caption(road) == "Sun at 90°, 45° high", 10)
        shot_section(road, "lighting")

        open_section(road, "height_profile")
        card = "[data-testid=problem-card]"
        road.s.wait("the Steep card", lambda: road.s.script(
            "return document.querySelector(arguments[0])?.innerText ?? null;", card), 30)
        card_text = road.s.script("return document.querySelector(arguments[0]).innerText;", card)
        assert card_text.startswith("Steep") and "The ridden gradient reaches 11.5%" in card_text, card_text
        road.click("Smooth it more", within=card)
        saved = recipe_when(recipe, "the height fix", lambda r: len(r.get("profile_edits", [])) == 1)
        fix = saved["profile_edits"][0]
        print(f"the height fix on disk: {fix}", flush=True)
        assert (fix["op"], fix["window_m"]) == ("smooth", 60), fix
        assert abs(fix["from_s"] - STEEP_TIMES[0]) < 0.01 and abs(fix["to_s"] - STEEP_TIMES[1]) < 0.01, fix
        road.wait_text("0:58.0–1:22.0 · smooth over 60 m")
        shot_section(road, "height-profile")

        open_section(road, "summary")
        road.click_css("[data-testid=submit-route]:not([disabled])", "Submit route")
        shown = road.s.wait("the answer to Submit", lambda: road.s.script(
            "return document.querySelector('[data-testid=action-error]')?.innerText ?? null;"), 30)
        rows = road.s.script("return [...document.querySelectorAll('[data-testid=check-row]')]"
                             ".map((r) => [r.dataset.check, r.dataset.verdict]);")
        print(f"Submit answered: {shown!r}; the check rows: {rows}", flush=True)
        shot_section(road, "summary")
        assert shown == REFUSAL, shown
        assert rows[4] == ["package", "failure"] and all(v != "failure" for c, v in rows if c != "package"), rows
        assert not road.s.script("return document.querySelector('.summary [data-testid=celebration]');")
        # The refusal stands at the top of the page.
        road.s.script("document.querySelector('[data-testid=action-error]').scrollIntoView({ block: 'start' });")
        painted(road)
        road.shot("submit-refused")
        return 0


if __name__ == "__main__":
    sys.exit(main())
