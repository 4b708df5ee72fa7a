#!/usr/bin/python3
"""dovozudi as WebKitWebDriver starts it, its pid and exit status kept for the test.

The driver starts this in dovozudi's place (KESTRUN_WATCHED_APP names the
application, KESTRUN_WATCHED_DIR the folder of the files "pid" and "status").
A signal to this process reaches the application.
"""
import os
import signal
import subprocess
import sys


def main():
    folder = os.environ["KESTRUN_WATCHED_DIR"]
    app = subprocess.Popen([os.environ["KESTRUN_WATCHED_APP"]] + sys.argv[1:])
    for forwarded in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(forwarded, lambda signum, _frame: app.send_signal(signum))
    with open(os.path.join(folder, "pid.tmp"), "w") as out:
        out.write(f"{app.pid}\n")
    os.replace(os.path.join(folder, "pid.tmp"), os.path.join(folder, "pid"))
    status = app.wait()
    with open(os.path.join(folder, "status.tmp"), "w") as out:
        out.write(f"{status}\n")
    os.replace(os.path.join(folder, "status.tmp"), os.path.join(folder, "status"))
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
