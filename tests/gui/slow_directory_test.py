#!/usr/bin/python3
"""dovozudi with a directory that holds its session requests past their
deadline, on the demo set-up of scripts/run (run inside it: demo.py --fresh --with).

After a first launch and sign-in, the services stand-in holds the next three
session requests for 12 s each: the first and third are answered then, the
second is closed unanswered. Each start of the gate gives up at its 10 s
deadline and shows the gate's sentence for a directory it cannot reach; the
fourth try is answered at once and reaches the hub. The application stays up
throughout, and its log has each outcome.
"""
import json
import os
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road import RUN, first_launch, window  # noqa: E402



def script_directory(rules):
    """Posts scripted rules to the stand-in's control API (plain http on loopback)."""
    with open(os.path.join(RUN, "control")) as f:
        control = f.read().strip()
    request = urllib.request.Request(control + "/script", data=json.dumps(rules).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        assert answer.status == 200, answer.status


def held(drop=False):
    rule = {"service": "directory", "path": "/v1/session", "delay_ms": 12000, "own_answer": True, "times": 1}
    if drop:
        rule["drop_reply"] = True
    return rule


def session_outcomes(log_name):
    """The outcomes of the session requests, in the order the application logged them."""
    outcomes = []
    with open(os.path.join(RUN, log_name), errors="replace") as f:
        for line in f:
            if "the directory answered the session request" in line:
                outcomes.append(next((word for word in ("unreachable", "admitted", "sign_in", "refused")
                                      if word in line), "?"))
    return outcomes


def main():
    with window("webdriver-slow.log", prefix="slow-") as road:
        first_launch(road)

    script_directory([held(), held(drop=True), held()])
    with window("webdriver-slow-second.log", prefix="slow-second-") as road:
        for n in range(3):
            road.wait_text("Can't reach Dovozudi.", 60)
            road.shot(f"unreachable-{n + 1}")
            assert road.screen() == "unreachable", road.screen()
            road.click("Try again")
            # The held request's late answer (or close) comes while the next one waits.
            road.s.wait("the retry's end", lambda: road.button("Try again", limit_s=1) or road.screen() == "hub",
                        60)
        road.wait_screen("hub", 60)
        road.wait_text("Hello, D. Rider")
        road.shot("hub-after-three-deadlines")
    outcomes = session_outcomes("webdriver-slow-second.log")
    assert outcomes[:3] == ["unreachable"] * 3 and len(outcomes) >= 4, outcomes
    return 0


if __name__ == "__main__":
    sys.exit(main())
