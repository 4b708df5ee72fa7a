#!/usr/bin/python3
"""The installed program in the real window, and its update over an AppImage,
on the demo set-up of scripts/run (run inside it: demo.py --fresh --with).

The package test (tests/scripts/package_test.sh) installed the Debian package
into a fresh root with dpkg -x and made a stand-in image of the AppDir
(KESTRUN_PACKAGE_OUT). The demo runs the installed dovozudi
(KESTRUN_DEMO_APP_FILE, linked beside the demo's worlds): a first launch signs
in and reaches the hub, in a window whose class is the one the desktop entry
names (StartupWMClass), so that the desktop puts the window under the
entry's icon. Then the stand-in image is started as APPIMAGE names
it. The stand-in's update server offers 0.18.0: the same image with that
version written in place of this one's, signed with the build folder's test
key, which this build trusts. The updater downloads, checks and installs it at
launch, the hub's chip says it is ready, and the file APPIMAGE names is then
the new version: its --version answers 0.18.0.
"""
import base64
import filecmp
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road import RUN, control, first_launch, first_launch_done, window, xdotool  # noqa: E402

PACKAGE_OUT = os.environ["KESTRUN_PACKAGE_OUT"]
KEYS = os.environ["KESTRUN_TEST_KEYS_DIR"]
NEXT = "0.18.0"


def version_of(program):
    return subprocess.run([program, "--version"], capture_output=True, text=True, check=True, timeout=30).stdout


def next_release(image, version):
    """A copy of `image` whose version text is NEXT, and its minisign signature by the test key."""
    with open(image, "rb") as f:
        bytes_ = f.read()
    current = version.encode()
    assert bytes_.count(current) >= 1, f"{image} does not carry {version}"
    path = os.path.join(RUN, f"Dovozudi-{NEXT}.AppImage")
    with open(path, "wb") as out:
        out.write(bytes_.replace(current, NEXT.encode()))
    os.chmod(path, 0o755)
    assert version_of(path) == f"dovozudi {NEXT}\n", version_of(path)
    signature = path + ".minisig"
    subprocess.run(["minisign", "-S", "-s", os.path.join(KEYS, "updates.key"), "-m", path, "-x", signature,
                    "-t", f"Dovozudi {NEXT}"], check=True, capture_output=True, timeout=60)
    with open(signature, "rb") as f:
        return path, base64.b64encode(f.read()).decode()


def desktop_entry_key(root, key):
    with open(os.path.join(root, "usr", "share", "applications", "dovozudi.desktop")) as f:
        for line in f:
            if line.startswith(key + "="):
                return line.split("=", 1)[1].strip()
    raise AssertionError(f"the desktop entry has no {key}")


def window_classes():
    """The class of every window of the display titled Dovozudi (WM_CLASS's second string)."""
    classes = set()
    for window_id in xdotool("search", "--onlyvisible", "--name", "^Dovozudi$", check=False).split():
        said = subprocess.run(["xprop", "-id", window_id, "WM_CLASS"], capture_output=True, text=True,
                              timeout=30).stdout
        # WM_CLASS(STRING) = "instance", "class"
        if "=" in said:
            classes.add(said.split("=", 1)[1].split(",")[-1].strip().strip('"'))
    return classes


def main():
    installed = os.path.join(PACKAGE_OUT, "root", "usr", "bin", "dovozudi")
    app = os.environ["KESTRUN_DEMO_APP"]
    # Linked beside the demo's worlds, or copied where a link cannot be made.
    assert filecmp.cmp(app, installed, shallow=False), f"{app} is not the installed {installed}"
    with window("webdriver.log") as road:
        first_launch(road)
        wanted = desktop_entry_key(os.path.join(PACKAGE_OUT, "root"), "StartupWMClass")
        assert window_classes() == {wanted}, f"the window's class is {window_classes()}, the entry's {wanted}"

    # The image the rider runs, fresh from the package test's each time.
    image = os.path.join(RUN, "Dovozudi.AppImage")
    shutil.copy2(os.path.join(PACKAGE_OUT, "Dovozudi.AppImage"), image)
    version = version_of(image).split()[1]
    release, signature = next_release(image, version)
    name = os.path.basename(release)
    control("POST", "/update-file", {"name": name, "path": release})
    control("POST", "/release", {"version": NEXT, "notes": "", "file": name, "signature": signature})

    with window("webdriver-update.log", image, "update-", APPIMAGE=image) as road:
        first_launch_done(road)
        road.element("[data-testid=hub-update-ready]", "the hub's update chip", limit_s=120)
        road.wait_text(f"Dovozudi {NEXT} is ready")
        road.shot("update-ready")
    assert version_of(image) == f"dovozudi {NEXT}\n", version_of(image)
    assert os.access(image, os.X_OK), "the installed update cannot be run"
    return 0


if __name__ == "__main__":
    sys.exit(main())
