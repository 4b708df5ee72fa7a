#!/usr/bin/python3
"""The demo session bus's screen saver: org.freedesktop.ScreenSaver's Inhibit
and UnInhibit, which answer a cookie and forget it, so that the application
asking to keep the display awake on the demo's own bus is answered as on a
desktop. It holds nothing awake: the demo's display is Xvfb or the rider's own.

    demo_screensaver.py BUS_ADDRESS
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.ScreenSaver"
PATH = "/org/freedesktop/ScreenSaver"


class ScreenSaver(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.next_cookie = 1
        self.held = {}

    @dbus.service.method(NAME, in_signature="ss", out_signature="u")
    def Inhibit(self, app_name, reason):
        cookie = self.next_cookie
        self.next_cookie += 1
        self.held[cookie] = (str(app_name), str(reason))
        print(f"inhibit {cookie}: {app_name}: {reason}", flush=True)
        return dbus.UInt32(cookie)

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def UnInhibit(self, cookie):
        self.held.pop(int(cookie), None)
        print(f"uninhibit {cookie}", flush=True)


def main(argv):
    if len(argv) != 1:
        print("usage: demo_screensaver.py BUS_ADDRESS", file=sys.stderr)
        return 2
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(argv[0])
    # The object first, then the name: a caller that sees the name finds the object.
    saver = ScreenSaver(bus)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del name, saver
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
