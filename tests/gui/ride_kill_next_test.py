#!/usr/bin/python3
"""The next run after ride_kill_test.py, on the same demo folder (demo.py
--with, without --fresh): the ride the kill cut short is finished from its
kept samples. The rides room lists it with at least a minute of riding, its
report shows the time, average power and distance of those samples, and the
directory stand-in was sent it once, under its own uid. Then the rides
room imports a GPX and a TCX file through the file dialog, and the GPX file
once more, which the directory already has.
"""
import json
import os
import sqlite3
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road import RUN, choose_in_dialog, first_launch_done, open_screen, recorded_rides, window  # noqa: E402


GPX = """<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="kestrun test" xmlns="http://www.topografix.com/GPX/1/1">
  <trk><name>Morning loop</name><trkseg>
    <trkpt lat="46.5000" lon="6.6000"><ele>400</ele><time>2026-06-01T07:00:00Z</time></trkpt>
    <trkpt lat="46.5010" lon="6.6010"><ele>402</ele><time>2026-06-01T07:00:30Z</time></trkpt>
    <trkpt lat="46.5020" lon="6.6020"><ele>405</ele><time>2026-06-01T07:01:00Z</time></trkpt>
  </trkseg></trk>
</gpx>
"""

TCX = """<?xml version="1.0" encoding="UTF-8"?>
<TrainingCenterDatabase xmlns="http://www.garmin.com/xmlschemas/TrainingCenterDatabase/v2">
  <Activities><Activity Sport="Biking"><Id>2026-06-02T18:00:00Z</Id>
    <Lap StartTime="2026-06-02T18:00:00Z"><TotalTimeSeconds>60</TotalTimeSeconds><DistanceMeters>500</DistanceMeters>
      <Track>
        <Trackpoint><Time>2026-06-02T18:00:00Z</Time><DistanceMeters>0</DistanceMeters></Trackpoint>
        <Trackpoint><Time>2026-06-02T18:01:00Z</Time><DistanceMeters>500</DistanceMeters></Trackpoint>
      </Track>
    </Lap>
  </Activity></Activities>
</TrainingCenterDatabase>
"""


def import_file(road, path, answer):
    road.click_css("[data-testid=import-ride]:not([disabled])", "the rides room's Import a ride")
    choose_in_dialog(path, "Import a ride")
    road.wait_text(answer, 30)


def figure(road, name):
    return road.s.text(f"[data-figure={name}] [data-value]")


def kept_samples():
    path = os.path.join(os.environ["XDG_DATA_HOME"], "com.dovozudi.desktop", "rides.sqlite")
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        return db.execute("SELECT t_s, power_w, distance_m FROM ride_samples ORDER BY t_s").fetchall()


def uploads_of(uid):
    with open(os.path.join(RUN, "control")) as f:
        control = f.read().strip()
    with urllib.request.urlopen(control + "/log") as answer:
        log = json.load(answer)
    requests = log["requests"] if isinstance(log, dict) else log
    return [r for r in requests if r.get("path") == "/v1/rides/upload" and uid in (r.get("body") or "")]


def main():
    with open(os.path.join(RUN, "killed-ride.json")) as f:
        killed = json.load(f)
    log = os.path.join(RUN, "webdriver-kill-next.log")
    with window(os.path.basename(log), prefix="kill-next-") as road:
        first_launch_done(road)
        rides = recorded_rides()
        assert len(rides) == 1, rides
        ride = rides[0]
        assert ride["uid"] == killed["uid"] and ride["finished"] == 1, ride
        assert ride["samples"] == killed["samples"], (ride, killed)
        samples = kept_samples()
        last_t, _, last_distance = samples[-1]
        mean = (2 * sum(p for _, p, _ in samples) + len(samples)) // (2 * len(samples))
        assert (ride["duration_s"], ride["average_power_w"]) == (last_t, mean), (ride, last_t, mean)
        assert abs(ride["distance_m"] - last_distance) < 1e-6, (ride, last_distance)
        # A minute of one-second samples; the summary's time runs from the first to the last.
        assert len(samples) >= 60, len(samples)
        with open(log, errors="replace") as f:
            assert "a ride cut short on " in f.read(), f"no line of the kept ride in {log}"

        open_screen(road, "Your rides", "rides")
        road.wait_text("Demo Hill")
        road.shot("rides-room")
        assert "Unfinished" not in road.text(), road.text()
        road.click("Demo Hill", within="[data-testid=ride-list]")
        road.click_css("[data-testid=full-summary]", "the report's Full summary")
        road.wait_text("Back to your rides")
        clock = f"{last_t // 60}:{last_t % 60:02d}"
        road.s.wait(f"the report's time {clock}", lambda: figure(road, "time") == clock, 10)
        road.s.wait(f"the report's {mean} W", lambda: figure(road, "power") == str(mean), 10)
        km = f"{last_distance / 1000:.1f}"
        road.s.wait(f"the report's {km} km", lambda: figure(road, "distance") == km, 10)
        road.shot("ride-report")

        # The upload pass of the session's start sends it, once.
        road.s.wait("the ride's upload", lambda: uploads_of(ride["uid"]), 60)
        time.sleep(3)
        sent = uploads_of(ride["uid"])
        assert len(sent) == 1, f"the ride was sent {len(sent)} times"
        assert recorded_rides()[0]["uploaded_at_unix_s"] is not None

        road.click("Back to your rides")
        files = {}
        for name, document in (("morning.gpx", GPX), ("evening.tcx", TCX)):
            files[name] = os.path.join(RUN, name)
            with open(files[name], "w") as out:
                out.write(document)
            import_file(road, files[name], "Ride imported.")
            road.shot(f"imported-{name.split('.')[1]}")
        import_file(road, files["morning.gpx"], "That ride was already imported.")
        road.shot("imported-again")
    return 0


if __name__ == "__main__":
    sys.exit(main())
