#!/usr/bin/python3
"""dovozudi on a machine that loses Bluetooth and then the network, on the demo
set-up of scripts/run (run inside it: demo.py --fresh --with).

After a first launch and sign-in, the mock BlueZ goes away: the heart-rate
search of the devices room says so in the application's own words. Then the services go away too, and
the next start shows the gate's sentence for a directory it cannot reach,
whose "Try again" keeps it there. Nothing crashes.
"""
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road import RUN, first_launch, window  # noqa: E402


def stop_stand_in(name):
    """Stops one stand-in of the run by its pid and waits for it to go."""
    with open(os.path.join(RUN, "pids.json")) as f:
        pid = json.load(f)[name]
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)


def main():
    with window("webdriver-offline.log", prefix="offline-") as road:
        first_launch(road)
        stop_stand_in("rider")
        stop_stand_in("mock BlueZ")
        road.click_css("[data-testid=device-cluster]", "the device cluster")
        road.wait_screen("devices")
        road.shot("no-bluetooth")
        # The heart-rate search says why only the simulated monitor is there.
        road.click_css("[data-kind-detail=heart_rate] .device-link", "the heart-rate tile's All devices")
        try:
            road.wait_text("no real heart rate monitor appeared: ", 30)
        except Exception:
            road.shot("no-note")
            print("the devices room without the note:\n" + road.text(), flush=True)
            raise
        road.wait_text(" — showing the simulated monitor only")
        road.shot("no-bluetooth-heart-rate")

    stop_stand_in("kestrun-services")
    with window("webdriver-offline-second.log", prefix="offline-second-") as road:
        road.wait_text("Can't reach Dovozudi.", 60)
        road.shot("unreachable")
        assert road.screen() == "unreachable", road.screen()
        road.click("Try again")
        road.s.wait("the retry's end", lambda: road.button("Try again", limit_s=1), 60)
        road.wait_text("Can't reach Dovozudi.")
        road.shot("still-unreachable")
    return 0

if __name__ == "__main__":
    sys.exit(main())
