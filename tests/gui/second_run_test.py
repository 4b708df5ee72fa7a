#!/usr/bin/python3
"""The next run after the main road, on the same demo folder (demo.py --with,
without --fresh): the rider is still signed in, comes to the hub, and the
rides room still lists the ride of the first run.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road import first_launch_done, open_screen, window  # noqa: E402


def main():
    with window("webdriver-second.log", prefix="second-") as road:
        first_launch_done(road)
        open_screen(road, "Your rides", "rides")
        road.wait_text("Demo Hill")
        road.shot("rides-room")
    return 0


if __name__ == "__main__":
    sys.exit(main())
