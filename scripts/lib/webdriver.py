"""A small W3C WebDriver client over plain HTTP, for WebKitWebDriver driving dovozudi.

Nothing is downloaded: the standard library speaks the protocol.
"""
import base64
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """WebKitWebDriver on a loopback port, started and stopped by its pid."""

    def __init__(self, log_path, env=None):
        self.port = free_port()
        self.log = open(log_path, "w")
        self.process = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"],
                                        stdout=self.log, stderr=subprocess.STDOUT, env=env,
                                        start_new_session=True)
        self.base = f"http://127.0.0.1:{self.port}"
        deadline = time.monotonic() + 20
        while True:
            try:
                self.call("GET", "/status")
                break
            except (OSError, WebDriverError):
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise WebDriverError("WebKitWebDriver did not start; its log is " + log_path) from None
                time.sleep(0.05)

    def call(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                return json.loads(reply.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            try:
                value = json.loads(error.read()).get("value", {})
            except ValueError:
                value = {}
            raise WebDriverError(f"{method} {path}: {value.get('error', error.code)}: {value.get('message', '')}") from None

    def session(self, binary, env_note=None):
        capabilities = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        value = self.call("POST", "/session", capabilities)
        return Session(self, value["sessionId"])

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


class Session:
    def __init__(self, driver, session_id):
        self.driver = driver
        self.id = session_id

    def call(self, method, path, body=None):
        return self.driver.call(method, f"/session/{self.id}{path}", body)

    def script(self, source, *args):
        return self.call("POST", "/execute/sync", {"script": source, "args": list(args)})

    def find(self, css):
        found = self.call("POST", "/elements", {"using": "css selector", "value": css})
        return [item[ELEMENT] for item in found]

    def click(self, element):
        self.call("POST", f"/element/{element}/click", {})

    def text(self, css="body"):
        return self.script("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", css)

    def screenshot(self, path):
        png = base64.b64decode(self.call("GET", "/screenshot"))
        with open(path, "wb") as out:
            out.write(png)

    def wait(self, what, check, limit_s=30, step_s=0.1):
        deadline = time.monotonic() + limit_s
        last = None
        while time.monotonic() < deadline:
            try:
                last = check()
            except WebDriverError as error:
                last = error
            else:
                if last:
                    return last
            time.sleep(step_s)
        raise WebDriverError(f"waited {limit_s:g} s for {what}; last seen: {last!r}")

    def end(self):
        try:
            self.driver.call("DELETE", f"/session/{self.id}", timeout=30)
        except (OSError, WebDriverError):
            pass
