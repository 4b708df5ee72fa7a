#!/usr/bin/python3
"""The rider on the demo's mock trainer.

Sends the FTMS trainer's Indoor Bike Data four times a second and the strap's
heart rate once a second through the mock BlueZ, from a rider who holds a
steady effort with a little natural variation at 85-95 rpm, follows an ERG
target written to the control point within a few seconds, and whose speed
follows the grade the simulation writes give.

    demo_rider.py BUS_ADDRESS

Ends when the bus goes away or on SIGTERM.
"""
import json
import math
import random
import signal
import sys
import time

import dbus
import dbus.bus

TRAINER = "F3:1A:2B:3C:4D:5E"
STRAP = "D5:AA:BB:CC:DD:EE"
BIKE_DATA = "2ad2"
CONTROL_POINT = "2ad9"
HEART_RATE = "2a37"

MASS_KG = 85.0
CRR = 0.004
CDA_M2 = 0.32
AIR_DENSITY = 1.2
GRAVITY = 9.81


def speed_for(power_w, grade):
    """Steady speed in m/s at this power on this grade (bisection on the power balance)."""
    def needed(v):
        return v * MASS_KG * GRAVITY * (CRR + grade) + 0.5 * AIR_DENSITY * CDA_M2 * v ** 3
    low, high = 0.0, 30.0
    if needed(high) < power_w:
        return high
    for _ in range(50):
        mid = (low + high) / 2
        if needed(mid) < power_w:
            low = mid
        else:
            high = mid
    return max(low, 0.0)


def bike_data(speed_kmh, cadence_rpm, power_w):
    # Flags 0x0044: instantaneous speed (0.01 km/h), cadence (0.5 rpm), power (W).
    def u16(v):
        v = int(round(v)) & 0xFFFF
        return [v & 0xFF, v >> 8]
    return [0x44, 0x00] + u16(speed_kmh * 100) + u16(cadence_rpm * 2) + u16(power_w)


def signed16(low, high):
    value = low | (high << 8)
    return value - 0x10000 if value & 0x8000 else value


class Rider:
    def __init__(self, base_w=200.0, rng=None):
        self.base_w = base_w
        self.rng = rng or random.Random()
        self.target_w = None  # an ERG target, when one is set
        self.grade = 0.0
        self.power_w = base_w
        self.drift_w = 0.0
        self.heart = 110.0
        self.t = 0.0

    def written(self, value):
        """Takes one control-point write."""
        if not value:
            return
        op = value[0]
        if op == 0x05 and len(value) >= 3:
            self.target_w = float(signed16(value[1], value[2]))
        elif op == 0x11 and len(value) >= 5:
            self.grade = signed16(value[3], value[4]) / 10000.0
            self.target_w = None
        elif op in (0x01, 0x08):  # reset, stop
            self.target_w = None

    def step(self, dt):
        """Advances dt seconds; returns (power W, cadence rpm, speed km/h)."""
        self.t += dt
        self.drift_w += self.rng.gauss(0, 1.5) - self.drift_w * 0.05
        self.drift_w = max(-15.0, min(15.0, self.drift_w))
        if self.target_w is not None:
            wanted = self.target_w + self.rng.gauss(0, 3)
        else:
            # A rider pushes a little harder uphill and eases off downhill.
            wanted = self.base_w * (1 + max(-0.3, min(0.25, self.grade * 5))) + self.drift_w + self.rng.gauss(0, 5)
        # About two seconds to settle on a new effort.
        self.power_w += (wanted - self.power_w) * min(1.0, dt / 2.0)
        self.power_w = max(0.0, self.power_w)
        cadence = 90 + 3 * math.sin(self.t / 20) + self.rng.gauss(0, 0.8)
        cadence = max(85.0, min(95.0, cadence))
        speed = speed_for(self.power_w, self.grade) * 3.6
        self.heart += (100 + self.power_w * 0.3 - self.heart) * min(1.0, dt / 30.0)
        return self.power_w, cadence, speed


def main():
    if len(sys.argv) != 2:
        print("usage: demo_rider.py BUS_ADDRESS", file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    bus = dbus.bus.BusConnection(sys.argv[1])
    mock = dbus.Interface(bus.get_object("org.bluez", "/"), "org.bluez.Mock")
    rider = Rider()
    seen = 0
    tick = 0
    step = 0.25
    next_at = time.monotonic()
    while True:
        try:
            writes = json.loads(mock.GetWrites(TRAINER, CONTROL_POINT))
            for write in writes[seen:]:
                rider.written(write["value"])
            seen = len(writes)
            power, cadence, speed = rider.step(step)
            mock.Notify(TRAINER, BIKE_DATA, dbus.Array(bike_data(speed, cadence, power), signature="y"))
            if tick % 4 == 0:
                mock.Notify(STRAP, HEART_RATE, dbus.Array([0x00, int(round(rider.heart))], signature="y"))
        except dbus.exceptions.DBusException as error:
            name = error.get_dbus_name() or ""
            if name.startswith("org.freedesktop.DBus.Error.Disconnected") or not bus.get_is_connected():
                return 0
            # The mock away for a restart: the rider keeps pedalling.
        tick += 1
        next_at += step
        time.sleep(max(0.0, next_at - time.monotonic()))


if __name__ == "__main__":
    sys.exit(main())
