#!/usr/bin/python3
"""Runs one window test on the demo set-up: demo.py --fresh --with FIRST, then,
when given, a second demo run on the same folder with SECOND.

A failed run is run once more from the start, saying so and why; a second
failure fails the test. The window on this software-GL display is not steady
under load: WebKit's web process has crashed inside WebKit or Mesa (the
application logs "the page's web process ended … reason=crashed"), and the
first attempt's failure is printed so that a fault of ours still shows, and
a test that passed so is named in KESTRUN_TEST_RETRIED_LIST, where set.

    window_test.py FIRST [SECOND]
"""
import glob
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
LIB = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts", "lib")
DEMO = os.path.join(LIB, "demo.py")
CRASHED = "the page's web process ended"

sys.path.insert(0, LIB)
from demo import demo_folder  # noqa: E402


def run_dir():
    return os.path.join(demo_folder(), "run")


def web_process_crashed():
    for log in glob.glob(os.path.join(run_dir(), "webdriver*.log")):
        with open(log, errors="replace") as f:
            if any(CRASHED in line and "reason=crashed" in line for line in f):
                return log
    return None


def once(scripts):
    for log in glob.glob(os.path.join(run_dir(), "webdriver*.log")):
        os.unlink(log)
    for n, script in enumerate(scripts):
        argv = [sys.executable, DEMO] + (["--fresh"] if n == 0 else []) + ["--with", sys.executable, script]
        status = subprocess.run(argv).returncode
        if status != 0:
            return status
    return 0


def main(argv):
    if not 1 <= len(argv) <= 2:
        print(__doc__, file=sys.stderr)
        return 2
    status = once(argv)
    if status != 0:
        crashed = web_process_crashed()
        why = f"WebKit's web process crashed (see {crashed})" if crashed else f"it ended with status {status}"
        print(f"window_test: the first attempt failed: {why}; running the test once more", flush=True)
        status = once(argv)
        if status == 0:
            note_retried(argv)
    return status


def note_retried(scripts):
    """Names the test in the run's list of checks that passed only on their retry, where the test
    command keeps one (KESTRUN_TEST_RETRIED_LIST), as "FILE > NAME" lines."""
    listed = os.environ.get("KESTRUN_TEST_RETRIED_LIST")
    if not listed:
        return
    top = os.path.dirname(os.path.dirname(HERE))
    files = " ".join(os.path.relpath(os.path.abspath(s), top) for s in scripts)
    with open(listed, "a") as out:
        out.write(f"{files} > {os.path.basename(demo_folder())}\n")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
