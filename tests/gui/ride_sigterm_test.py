#!/usr/bin/python3
"""SIGTERM to dovozudi during a ride, on the demo set-up of scripts/run (run
inside it: demo.py --fresh --with).

The real window signs in, pairs the trainer and rides for a while; then the
application gets SIGTERM. It must end and record the ride first (the row
finished, with its samples) and exit with status 0 within a few seconds.
"""
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road import (RUN, first_launch, pair_trainer, recorded_rides, read_when_there, ride_for,  # noqa: E402
                  start_free_ride, watched_window)

# The application ends a running ride within 5 s of the signal; the rest is the window's own end.
EXIT_LIMIT_S = 10


def main():
    log = os.path.join(RUN, "webdriver-sigterm.log")
    with watched_window(log, "sigterm-") as (road, watched):
        first_launch(road)
        pair_trainer(road)
        road.click("← Hub")
        road.wait_screen("hub")
        start_free_ride(road)
        ride_for(road, 12)
        road.shot("riding")

        pid = int(read_when_there(os.path.join(watched, "pid"), 5))
        os.kill(pid, signal.SIGTERM)
        signalled = time.monotonic()
        status = read_when_there(os.path.join(watched, "status"), EXIT_LIMIT_S)
        took = time.monotonic() - signalled
        assert status is not None, f"dovozudi did not end within {EXIT_LIMIT_S} s of SIGTERM; its log is {log}"
        assert status == "0", f"dovozudi ended with status {status} after SIGTERM; its log is {log}"
        print(f"dovozudi ended {took:.1f} s after SIGTERM with status 0", flush=True)
        with open(log, errors="replace") as f:
            assert "asked to end by a signal" in f.read(), f"no word of the signal in {log}"

        rides = recorded_rides()
        assert len(rides) == 1, rides
        ride = rides[0]
        assert (ride["name"], ride["finished"]) == ("Demo Hill", 1), ride
        assert ride["duration_s"] >= 12 and ride["samples"] >= 12, ride
        return 0


if __name__ == "__main__":
    sys.exit(main())
