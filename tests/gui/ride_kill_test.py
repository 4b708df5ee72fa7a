#!/usr/bin/python3
"""SIGKILL to dovozudi during a ride, on the demo set-up of scripts/run (run
inside it: demo.py --fresh --with). The next run on the same folder is
ride_kill_next_test.py.

The real window signs in, pairs the trainer and rides for 90 s; then the
application is killed with no chance to end the ride. What it kept while it
rode must be in the ride database: the row unfinished, with the samples of
at least the first minute. They are noted for the next run, which finishes
the ride from them.
"""
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road import (RUN, first_launch, pair_trainer, recorded_rides, read_when_there, ride_for,  # noqa: E402
                  start_free_ride, watched_window)

KEPT = os.path.join(RUN, "killed-ride.json")


def kept_minute(limit_s):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        rides = recorded_rides()
        if rides and rides[0]["samples"] >= 60:
            return
        time.sleep(1)
    print(f"after {limit_s} s more the ride database holds {recorded_rides()}", flush=True)


def main():
    if os.path.exists(KEPT):
        os.unlink(KEPT)
    log = os.path.join(RUN, "webdriver-kill.log")
    with watched_window(log, "kill-") as (road, watched):
        first_launch(road)
        pair_trainer(road)
        road.click("← Hub")
        road.wait_screen("hub")
        start_free_ride(road)
        ride_for(road, 90)
        road.shot("riding-90s")
        # A busy machine keeps fewer than a sample a second of ride time; the kill
        # comes once the kept part holds a minute of them, whenever that is.
        kept_minute(150)

        pid = int(read_when_there(os.path.join(watched, "pid"), 5))
        os.kill(pid, signal.SIGKILL)
        status = read_when_there(os.path.join(watched, "status"), 10)
        assert status == str(-signal.SIGKILL), f"dovozudi was not ended by SIGKILL: status {status}"

        rides = recorded_rides()
        assert len(rides) == 1, rides
        ride = rides[0]
        assert (ride["name"], ride["finished"]) == ("Demo Hill", 0), ride
        assert ride["samples"] >= 60, f"less than a minute was kept: {ride}"
        print(f"the killed ride kept {ride['samples']} samples", flush=True)
        with open(KEPT, "w") as out:
            json.dump({"uid": ride["uid"], "samples": ride["samples"]}, out)
        try:
            road.s.end()
        except Exception:  # the session's application is gone
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
