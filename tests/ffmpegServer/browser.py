#!/usr/bin/env python3
"""Drives headless Chromium through the DevTools protocol on a pipe (--remote-debugging-pipe),
for tests written in another language: one command a line on standard input, one answer a line
on standard output ("ok ..." or "error ...").

    open URL                 load the page and wait until it has loaded
    eval EXPRESSION          the expression's value (promises awaited), as text
    wait SECONDS EXPRESSION  until the expression is truthy; "ok" or "error timeout"
    click SELECTOR           a real mouse click (press and release) on the element's centre
    type SELECTOR TEXT       focus the element, select its text and type TEXT over it
    crop SELECTOR PATH       a screenshot of the element's box, saved as binary PPM; "ok W H"
    shot PATH                a screenshot of the viewport, saved as PNG
    failures                 the page's requests answered 400 or more, or not at all, as JSON
    quit
"""
import base64
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import Image


class Chromium:
    def __init__(self, width, height):
        self.profile = tempfile.mkdtemp(prefix="gemlo-chromium-")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        browser = shutil.which("chromium") or "chromium"
        args = [browser, "--headless=new", "--remote-debugging-pipe", "--no-sandbox",
                "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                "--disable-extensions", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--metrics-recording-only",
                "--force-color-profile=srgb", "--hide-scrollbars", "--mute-audio",
                "--user-data-dir=" + self.profile, "--window-size=%d,%d" % (width, height),
                "about:blank"]
        # The protocol's descriptors are 3 (commands in) and 4 (answers out).
        shell = 'exec "$@" 3<&%d 4>&%d' % (to_browser_r, from_browser_w)
        self.proc = subprocess.Popen(["bash", "-c", shell, "chromium"] + args,
                                     pass_fds=(to_browser_r, from_browser_w),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.session = None
        self.width, self.height = width, height
        self.failures = []
        targets = self.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": page["targetId"], "flatten": True},
                                 session=False)["sessionId"]
        self.call("Page.enable")
        self.call("Runtime.enable")
        self.call("Network.enable")
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            if time.monotonic() > deadline:
                raise TimeoutError("no answer from Chromium")
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                raise RuntimeError("Chromium closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=True, timeout=60):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self._read_message(deadline)
            self._note(answer)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError("%s: %s" % (method, answer["error"].get("message")))
                return answer.get("result", {})

    def _note(self, event):
        """Keeps the page's requests that failed; the live image's stream is cut off on purpose
        when the page goes, so a cancelled request is no failure."""
        method, params = event.get("method"), event.get("params", {})
        if method == "Network.responseReceived":
            response = params.get("response", {})
            if response.get("status", 0) >= 400:
                self.failures.append([response.get("status"), response.get("url")])
        elif method == "Network.loadingFailed" and not params.get("canceled"):
            self.failures.append([0, params.get("errorText", "")])

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError("exception: %s" % result["exceptionDetails"].get("text"))
        return result["result"].get("value")

    def wait(self, seconds, expression):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                if self.evaluate(expression):
                    return True
            except RuntimeError:
                pass
            time.sleep(0.1)
        return False

    def open(self, url):
        self.call("Page.navigate", {"url": url})
        if not self.wait(30, "document.readyState === 'complete'"):
            raise TimeoutError("page did not load")

    def box(self, selector):
        rect = self.evaluate("(() => { const e = document.querySelector(%s);"
                             " if (!e) return null; e.scrollIntoView({block: 'center'});"
                             " const r = e.getBoundingClientRect();"
                             " return [r.left, r.top, r.width, r.height]; })()"
                             % json.dumps(selector))
        if rect is None:
            raise RuntimeError("no element " + selector)
        return rect

    def click(self, selector):
        left, top, width, height = self.box(selector)
        x, y = left + width / 2, top + height / 2
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y,
                                                   "button": "left", "clickCount": 1})

    def type(self, selector, text):
        self.click(selector)
        self.evaluate("document.querySelector(%s).select()" % json.dumps(selector))
        self.call("Input.insertText", {"text": text})

    def screenshot(self):
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        return Image.open(io.BytesIO(base64.b64decode(data)))

    def close(self):
        try:
            self.call("Browser.close", session=False, timeout=5)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


def main():
    width = int(os.environ.get("GEMLO_BROWSER_WIDTH", "1400"))
    height = int(os.environ.get("GEMLO_BROWSER_HEIGHT", "1000"))
    browser = Chromium(width, height)
    print("ok ready", flush=True)
    try:
        for line in sys.stdin:
            command, _, rest = line.rstrip("\n").partition(" ")
            try:
                if command == "quit":
                    print("ok", flush=True)
                    break
                elif command == "open":
                    browser.open(rest)
                    answer = ""
                elif command == "eval":
                    value = browser.evaluate(rest)
                    answer = value if isinstance(value, str) else json.dumps(value)
                elif command == "wait":
                    seconds, _, expression = rest.partition(" ")
                    if not browser.wait(float(seconds), expression):
                        raise TimeoutError("timeout")
                    answer = ""
                elif command == "click":
                    browser.click(rest)
                    answer = ""
                elif command == "type":
                    selector, _, text = rest.partition(" ")
                    browser.type(selector, text)
                    answer = ""
                elif command == "crop":
                    selector, _, path = rest.partition(" ")
                    left, top, w, h = browser.box(selector)
                    image = browser.screenshot().convert("RGB")
                    box = (round(left), round(top), round(left + w), round(top + h))
                    image.crop(box).save(path, "PPM")
                    answer = "%d %d" % (box[2] - box[0], box[3] - box[1])
                elif command == "failures":
                    browser.call("Runtime.evaluate", {"expression": "0"})  # take what is queued
                    answer = json.dumps(browser.failures)
                elif command == "shot":
                    browser.screenshot().save(rest, "PNG")
                    answer = ""
                else:
                    raise ValueError("unknown command " + command)
                print(("ok " + answer).rstrip().replace("\n", " "), flush=True)
            except Exception as e:  # the test reads the reason
                print(("error %s" % e).replace("\n", " "), flush=True)
    finally:
        browser.close()


if __name__ == "__main__":
    main()
