#!/usr/bin/python3
"""The kit room in the real window, on the demo set-up of scripts/run (run
inside it: demo.py --fresh --with).

After a first launch the services stand-in's account, whose catalogue is the
shipped item list (kestrun-services --shipped-items), owns the starters and is
set to level 7 (21,000 XP) with 6,000 cols. The hub's rider chip shows the level and the balance; the
kit room's header reads "Level 7" and "6,000 Cols". Summit dots (a grand tour
jersey of level 7 at 5,000 cols) is bought through the real core: the header
then reads "1,000 Cols", the reveal plays and waits for "Put it on", and the
jersey is worn. Saves a screenshot of each step (see road.py).
"""
import json
import os
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road import RUN, first_launch, open_screen, window  # noqa: E402

ITEM = "jersey-summit-dots"
ITEMS_JSON = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                          "libs", "progression", "data", "items.json")


def starters():
    with open(ITEMS_JSON) as f:
        return [line["id"] for line in json.load(f)["items"] if line.get("starter")]


def set_account(fields):
    """Sets the signed-in account's progress through the stand-in's control API (plain http on loopback)."""
    with open(os.path.join(RUN, "control")) as f:
        control = f.read().strip()
    request = urllib.request.Request(control + "/account", data=json.dumps({"account": "u1", **fields}).encode(),
                                     method="POST", headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        assert answer.status == 200, answer.status


def testid_text(road, testid):
    return road.s.script("const e = document.querySelector(`[data-testid='${arguments[0]}']`);"
                         " return e ? e.innerText : null;", testid)


def main():
    with window("webdriver-kit.log", prefix="kit-") as road:
        first_launch(road)
        set_account({"xp": 21000, "cols": 6000, "owned": starters()})

        open_screen(road, "Kit", "kit")
        road.s.wait("the level and balance", lambda: testid_text(road, "kit-cols") == "6,000 Cols", 30)
        assert testid_text(road, "kit-level") == "Level 7", testid_text(road, "kit-room")
        road.click("Jersey", within="[data-testid=kit-room] [role=tablist]")
        road.shot("jersey")
        try:
            road.click_css(".rung[data-rarity=grand_tour]", "the grand tour rung")
        except Exception:
            print("the kit room:", testid_text(road, "kit-room"), road.s.script(
                "return JSON.stringify([...document.querySelectorAll('[role=tab]')].map(t => [t.innerText, t.ariaSelected]))"), flush=True)
            raise
        road.click_css(f"[data-item-id={ITEM}]", "the summit dots tile")
        road.s.wait("the buy button", lambda: (testid_text(road, "kit-buy") or "").startswith("Buy for 5,000 Cols"), 10)
        road.shot("summit-dots")
        road.click_css("[data-testid=kit-buy]", "Buy")

        road.s.wait("the reveal", lambda: road.s.script(
            "const r = document.querySelector('[data-testid=item-reveal]'); return r ? r.dataset.itemId : null;") == ITEM, 30)
        assert testid_text(road, "kit-cols") == "1,000 Cols", testid_text(road, "kit-cols")
        road.click("Put it on", limit_s=30)
        road.s.wait("the reveal's end", lambda: road.s.script(
            "return !document.querySelector('[data-testid=item-reveal]');"), 10)
        state = road.s.script(f"return document.querySelector('[data-item-id={ITEM}]').dataset.state;")
        assert state == "wearing", state
        road.shot("bought")


if __name__ == "__main__":
    main()
