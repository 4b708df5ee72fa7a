#!/usr/bin/python3
"""dovozudi on a machine that loses Bluetooth and then the network, on the demo
set-up of scripts/run (run inside it: demo.py --fresh --with).

After a first launch and sign-in, the adapter is switched off and then the
mock BlueZ goes away: each time the heart-rate search of the devices room
says so in the rider's words, and the log keeps the bus's own answer. Then
the services go away too, and
the next start shows the gate's sentence for a directory it cannot reach,
whose "Try again" keeps it there. Nothing crashes.
"""
import json
import os
import signal
import subprocess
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


def switch_adapter_off():
    """Powers the mock's adapter off over the run's system bus, as a desktop's switch does."""
    subprocess.run(["gdbus", "call", "--system", "--dest", "org.bluez", "--object-path", "/org/bluez/hci0",
                    "--method", "org.freedesktop.DBus.Properties.Set", "org.bluez.Adapter1", "Powered",
                    "<false>"], check=True, capture_output=True, timeout=10)


def search_note(road, why, shot):
    """Opens the heart-rate search and waits for its note with `why` in it."""
    road.click_css("[data-kind-detail=heart_rate] .device-link", "the heart-rate tile's All devices")
    try:
        # On a busy machine the note has come later than 30 s.
        road.wait_text(f"no real heart rate monitor appeared: {why} — showing the simulated monitor only", 60)
    except Exception:
        road.shot("no-note")
        print("the devices room without the note:\n" + road.text(), flush=True)
        raise
    # Text in the page may not be painted yet: the shot waits a moment.
    time.sleep(1)
    road.shot(shot)


def logged(log_name, *texts):
    with open(os.path.join(RUN, log_name), errors="replace") as f:
        lines = [line for line in f if "the Bluetooth stack refused" in line]
    return all(any(text in line for line in lines) for text in texts)


def main():
    with window("webdriver-offline.log", prefix="offline-") as road:
        first_launch(road)
        stop_stand_in("rider")
        switch_adapter_off()
        road.click_css("[data-testid=device-cluster]", "the device cluster")
        road.wait_screen("devices")
        road.shot("bluetooth-off")
        # The heart-rate search says why only the simulated monitor is there.
        search_note(road, "Bluetooth is switched off", "bluetooth-off-heart-rate")
        road.click_css(".chip.close", "the search sheet's close")
        stop_stand_in("mock BlueZ")
        search_note(road, "This computer has no Bluetooth service running", "no-bluetooth-heart-rate")
    # The rider read sentences; the log has what the bus said.
    assert logged("webdriver-offline.log", "org.bluez.Error.NotReady", "org.freedesktop.DBus.Error.ServiceUnknown")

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
