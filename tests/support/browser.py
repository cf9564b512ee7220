#!/usr/bin/env python3
"""Drives headless Chromium through the DevTools protocol for the tests.

Usage: browser.py CHROMIUM STEPS.json RESULTS.json

STEPS.json is a list of steps, run in order in one page; a first step
{"flags": [FLAG...]} instead adds command-line flags to the browser's.
  {"open": URL}                    navigate and wait for the load event
  {"reload": true}                 reload the page and wait for the load event
  {"wait": JS}                     poll the expression until it is truthy
  {"eval": JS}                     evaluate; its JSON value is one result
  {"type": [SELECTOR, TEXT]}       focus the element and type the text
  {"click": SELECTOR}              scroll to the element, click its middle with the mouse
  {"press": KEY}                   press and release a key ("Tab", "Enter")
  {"grant": [ORIGIN, [NAME...]]}   grant the origin permissions ("clipboardReadWrite")
  {"screenshot": [PATH, W, H]}     save a PNG of a W x H viewport
RESULTS.json receives {"results": [...], "console": [...], "errors": [...]}.
The browser talks over a pipe (--remote-debugging-pipe), so no port is
opened; every wait is bounded.
"""

import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

STEP_TIMEOUT = 30.0


class Browser:
    def __init__(self, chromium, profile, extra_flags):
        to_browser_read, self.to_browser = os.pipe()
        self.from_browser, from_browser_write = os.pipe()
        # The browser reads commands on descriptor 3 and answers on 4.
        high_read = fcntl.fcntl(to_browser_read, fcntl.F_DUPFD, 10)
        high_write = fcntl.fcntl(from_browser_write, fcntl.F_DUPFD, 10)

        def wire():
            os.dup2(high_read, 3)
            os.dup2(high_write, 4)

        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--remote-debugging-pipe", "--user-data-dir=" + profile,
                 "--hide-scrollbars", "--force-color-profile=srgb"] + extra_flags
        # The sandbox cannot start as root; users run the tests unprivileged.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            flags.append("--no-sandbox")
        self.process = subprocess.Popen([chromium] + flags + ["about:blank"],
                                        preexec_fn=wire, pass_fds=(3, 4),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for fd in {to_browser_read, from_browser_write, high_read, high_write}:
            os.close(fd)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def send(self, method, params=None, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + STEP_TIMEOUT
        while True:
            reply = self.read(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            self.events.append(reply)

    def read(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_browser], [], [], left)[0]:
                raise TimeoutError("the browser did not answer in time")
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                raise RuntimeError("the browser closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def wait_event(self, name):
        deadline = time.monotonic() + STEP_TIMEOUT
        while True:
            for i, event in enumerate(self.events):
                if event.get("method") == name:
                    del self.events[i]
                    return event
            self.events.append(self.read(deadline))

    def open_page(self):
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.send("Target.attachToTarget",
                             {"targetId": target["targetId"], "flatten": True}, session=False)
        self.session = attached["sessionId"]
        self.send("Page.enable")
        self.send("Runtime.enable")

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def close(self):
        try:
            self.send("Browser.close", session=False)
            self.process.wait(timeout=10)
        except Exception:
            self.process.kill()
            self.process.wait()


def run(browser, steps):
    results = []
    for step in steps:
        if "open" in step:
            browser.send("Page.navigate", {"url": step["open"]})
            browser.wait_event("Page.loadEventFired")
        elif "reload" in step:
            browser.send("Page.reload")
            browser.wait_event("Page.loadEventFired")
        elif "wait" in step:
            deadline = time.monotonic() + STEP_TIMEOUT
            while not browser.evaluate(step["wait"]):
                if time.monotonic() > deadline:
                    raise TimeoutError("still false: " + step["wait"])
                time.sleep(0.05)
        elif "eval" in step:
            results.append(browser.evaluate(step["eval"]))
        elif "type" in step:
            selector, text = step["type"]
            browser.evaluate(f"document.querySelector({json.dumps(selector)}).focus()")
            browser.send("Input.insertText", {"text": text})
        elif "click" in step:
            x, y = browser.evaluate("(e => { e.scrollIntoView({block: 'center', inline: 'center'});"
                                    " const r = e.getBoundingClientRect();"
                                    " return [r.left + r.width / 2, r.top + r.height / 2]; })"
                                    f"(document.querySelector({json.dumps(step['click'])}))")
            for kind in ("mousePressed", "mouseReleased"):
                browser.send("Input.dispatchMouseEvent",
                             {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1})
        elif "press" in step:
            key = step["press"]
            codes = {"Tab": 9, "Enter": 13}
            for kind in ("keyDown", "keyUp"):
                browser.send("Input.dispatchKeyEvent",
                             {"type": kind, "key": key, "code": key, "windowsVirtualKeyCode": codes.get(key, 0)})
        elif "grant" in step:
            origin, names = step["grant"]
            browser.send("Browser.grantPermissions", {"origin": origin, "permissions": names}, session=False)
        elif "screenshot" in step:
            path, width, height = step["screenshot"]
            browser.send("Emulation.setDeviceMetricsOverride",
                         {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
            shot = browser.send("Page.captureScreenshot", {"format": "png"})
            with open(path, "wb") as out:
                out.write(base64.b64decode(shot["data"]))
        else:
            raise ValueError(f"unknown step {step}")
    return results


def main():
    chromium, steps_path, results_path = sys.argv[1:4]
    with open(steps_path) as f:
        steps = json.load(f)
    profile = tempfile.mkdtemp(prefix="crateward-browser-")
    extra_flags = steps.pop(0)["flags"] if steps and "flags" in steps[0] else []
    browser = Browser(chromium, profile, extra_flags)
    report = {}
    try:
        browser.open_page()
        report["results"] = run(browser, steps)
    except Exception as error:  # reported to the test, which fails on it
        report["failure"] = f"{type(error).__name__}: {error}"
    finally:
        report["console"] = [e["params"].get("args", [{}])[0].get("value")
                             for e in browser.events if e.get("method") == "Runtime.consoleAPICalled"]
        report["errors"] = [e["params"]["exceptionDetails"].get("text")
                            for e in browser.events if e.get("method") == "Runtime.exceptionThrown"]
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)
    with open(results_path, "w") as f:
        json.dump(report, f)
    return 0 if "failure" not in report else 1


if __name__ == "__main__":
    sys.exit(main())
