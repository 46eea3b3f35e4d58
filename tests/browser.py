"""Headless Chromium, driven through its DevTools protocol as a user would use a page: open it from a
file, point, scroll the wheel, press keys, read what it shows, what its console said and what it
asked of the network, and take its picture.

Run as a command, it makes a picture of a page, on a run's pointing at its widest slice in view so
that the details of one show, measures how long a page takes to load and draw, or how long each of a
run of keys takes from the key to the frame drawn and shown (the page's drawing, then the
browser's), in milliseconds:
    browser.py [--window=WIDTHxHEIGHT] screenshot PAGE PICTURE [KEYS]   (KEYS pressed first, one
                                                                 character each)
    browser.py load-time PAGE
    browser.py frame-times PAGE
The window is 1400x900 unless given.
"""

import base64
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import websocket

PATIENCE_SECONDS = 60
WINDOW = (1400, 900)


def chromium_path():
    """Chromium from CHROMIUM, or the one on PATH."""
    found = os.environ.get("CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    if not found:
        raise RuntimeError("no Chromium: set CHROMIUM, or install Debian's chromium")
    return found


class Browser:
    """One headless Chromium with a page of its own, on a profile of its own that is thrown away."""

    def __init__(self, window=WINDOW):
        self.window = window
        self.profile = tempfile.mkdtemp(prefix="thread-exercise-browser.")
        flags = [
            "--headless",
            "--disable-gpu",
            "--no-first-run",
            # This machine's network is closed; nothing of Chromium's own may try it.
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-quic",
            "--user-data-dir=" + self.profile,
            "--remote-debugging-port=0",
            "--window-size=%d,%d" % window,
            "about:blank",
        ]
        # Chromium will not start as root with its sandbox; users are not root.
        if os.geteuid() == 0:
            flags.insert(0, "--no-sandbox")
        self.process = subprocess.Popen(
            [chromium_path()] + flags, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True)
        self.said = queue.Queue()
        self.listener = threading.Thread(target=self._read_errors, daemon=True)
        self.listener.start()
        port = self._devtools_port()
        targets = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=PATIENCE_SECONDS))
        page = next(target for target in targets if target["type"] == "page")
        self.socket = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=PATIENCE_SECONDS,
                                                  suppress_origin=True)
        self.next_id = 0
        self.events = []
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.call(domain + ".enable")
        self.resize(window)

    def resize(self, window):
        """Makes the page's own viewport this size, as a window of it would be: the headless window
        holds a little less than its size."""
        self.window = window
        self.call("Emulation.setDeviceMetricsOverride", width=window[0], height=window[1], deviceScaleFactor=1,
                  mobile=False)

    def _read_errors(self):
        for line in self.process.stderr:
            self.said.put(line)

    def _devtools_port(self):
        deadline = time.monotonic() + PATIENCE_SECONDS
        while time.monotonic() < deadline:
            try:
                line = self.said.get(timeout=1)
            except queue.Empty:
                if self.process.poll() is not None:
                    break
                continue
            found = re.search(r"DevTools listening on ws://[^:]+:(\d+)/", line)
            if found:
                return int(found.group(1))
        raise RuntimeError("Chromium did not open its DevTools port")

    def call(self, method, **params):
        """Sends one command and waits for its answer, keeping the events that come meanwhile."""
        self.next_id += 1
        asked = self.next_id
        self.socket.send(json.dumps({"id": asked, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get("id") == asked:
                if "error" in message:
                    raise RuntimeError("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def wait_for(self, condition, what):
        deadline = time.monotonic() + PATIENCE_SECONDS
        while not condition():
            if time.monotonic() > deadline:
                raise TimeoutError("waited in vain for " + what)
            time.sleep(0.05)

    def open(self, path):
        """Opens a page from a file and waits until its script has drawn it."""
        self.call("Page.navigate", url="file://" + os.path.abspath(path))
        self.wait_for(lambda: self.evaluate("document.readyState") == "complete", "the page to load")
        self.wait_for(lambda: self.evaluate("document.body && document.body.dataset.ready === 'true'"),
                      "the page's script to draw it")

    def evaluate(self, expression):
        answer = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in answer:
            raise RuntimeError("%s: %s" % (expression, answer["exceptionDetails"]))
        return answer["result"].get("value")

    def point_at(self, x, y):
        self.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y)

    def click(self, x, y, modifiers=0):
        self.point_at(x, y)
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1, modifiers=modifiers)

    def drag(self, start, end, steps=5, modifiers=0):
        self.call("Input.dispatchMouseEvent", type="mousePressed", x=start[0], y=start[1], button="left",
                  clickCount=1, modifiers=modifiers)
        for step in range(1, steps + 1):
            self.call("Input.dispatchMouseEvent", type="mouseMoved", button="left", modifiers=modifiers,
                      x=start[0] + (end[0] - start[0]) * step / steps, y=start[1] + (end[1] - start[1]) * step / steps)
        self.call("Input.dispatchMouseEvent", type="mouseReleased", x=end[0], y=end[1], button="left", clickCount=1,
                  modifiers=modifiers)

    def wheel(self, x, y, delta_y, shift=False):
        self.call("Input.dispatchMouseEvent", type="mouseWheel", x=x, y=y, deltaX=0, deltaY=delta_y,
                  modifiers=self.SHIFT if shift else 0)

    SHIFT = 8  # in the protocol's modifiers

    KEY_CODES = {"ArrowLeft": 37, "ArrowUp": 38, "ArrowRight": 39, "ArrowDown": 40, "Escape": 27, "Enter": 13,
                 "Backspace": 8}
    # The keys of punctuation on a US keyboard: the key's code, its virtual key code, and whether
    # Shift makes it.
    PUNCTUATION = {"/": ("Slash", 191, False), "?": ("Slash", 191, True), "[": ("BracketLeft", 219, False),
                   "]": ("BracketRight", 221, False), " ": ("Space", 32, False), ".": ("Period", 190, False),
                   "-": ("Minus", 189, False), "_": ("Minus", 189, True)}
    CONTROL = 2  # in the protocol's modifiers

    def press(self, key, modifiers=0):
        """Presses and lets go of a key: a letter, a digit, a punctuation mark, or a named key (an arrow,
        Escape, Enter), with Shift where the character needs it."""
        if len(key) == 1:
            if key in self.PUNCTUATION:
                name, code, shifted = self.PUNCTUATION[key]
            else:
                name, code, shifted = ("Key" if key.isalpha() else "Digit") + key.upper(), ord(key.upper()), key.isupper()
            common = {"key": key, "windowsVirtualKeyCode": code, "code": name,
                      "modifiers": modifiers | (self.SHIFT if shifted else 0)}
            if modifiers & self.CONTROL:
                self.call("Input.dispatchKeyEvent", type="rawKeyDown", **common)
            else:
                self.call("Input.dispatchKeyEvent", type="keyDown", text=key, **common)
        else:
            common = {"key": key, "code": key, "windowsVirtualKeyCode": self.KEY_CODES[key], "modifiers": modifiers}
            self.call("Input.dispatchKeyEvent", type="rawKeyDown", **common)
        self.call("Input.dispatchKeyEvent", type="keyUp", **common)

    def type(self, text):
        """Types a text, a key at a time, into what has the focus."""
        for character in text:
            self.press(character)

    def console_errors(self):
        """What the page's console and Chromium's log said of errors, and any exception thrown."""
        errors = []
        for event in self.events:
            method, params = event["method"], event.get("params", {})
            if method == "Runtime.exceptionThrown":
                errors.append(json.dumps(params["exceptionDetails"])[:500])
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                errors.append(json.dumps(params.get("args"))[:500])
            elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
                errors.append(params["entry"].get("text", ""))
        return errors

    def requests(self):
        return [event["params"]["request"]["url"] for event in self.events
                if event["method"] == "Network.requestWillBeSent"]

    def screenshot(self, path):
        picture = self.call("Page.captureScreenshot", format="png", captureBeyondViewport=False)
        with open(path, "wb") as out:
            out.write(base64.b64decode(picture["data"]))

    def close(self):
        try:
            self.socket.close()
        finally:
            self.process.terminate()
            try:
                self.process.wait(timeout=PATIENCE_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.listener.join(timeout=PATIENCE_SECONDS)
            self.process.stderr.close()
            shutil.rmtree(self.profile, ignore_errors=True)


# The keys of frame-times: the whole run, the workers' span, zooming in to the narrowest span of
# the page and out again, and panning there; then the same by processor, the first press of P
# making the processors' lanes, and back to the threads'.
ZOOMS_AND_PANS = ["w"] * 24 + ["d", "a"] + ["s"] * 24 + ["0"]
FRAME_KEYS = ["0", "1"] + ZOOMS_AND_PANS + ["p"] + ZOOMS_AND_PANS + ["p"]

# The middle of the widest slice in view, of every lane, from the page's own hook: of those that
# another thread of the program woke, where there are any, so that the picture shows the waking.
WIDEST_SLICE = """(() => {
    const frame = runPage.frame();
    const right = document.getElementById('timeline').getBoundingClientRect().right;
    const widest = (woken) => {
        let best = null;
        frame.lanes.forEach((lane, index) => {
            for (let at = 0; lane.inSight && at < lane.slices; at++) {
                const waker = runPage.slice(index, at).woken_by;
                if (woken && (waker === null || waker === 'elsewhere')) {
                    continue;
                }
                const box = runPage.where(index, 'slice', at);
                const width = Math.min(box.left + box.width, right) - box.left;
                if (best === null || width > best[2]) {
                    best = [box.left + width / 2, box.top + box.height / 2, width];
                }
            }
        });
        return best;
    };
    return widest(true) || widest(false);
})()"""

# A key pressed in the page, and the time to the drawing it made and to the frame after it.
TIME_A_KEY = """new Promise((resolve) => {
    const started = performance.now();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: %s }));
    const drawn = performance.now() - started;
    requestAnimationFrame(() => setTimeout(() => resolve([drawn, performance.now() - started])));
})"""


def main(arguments):
    window = WINDOW
    if arguments and arguments[0].startswith("--window="):
        window = tuple(int(side) for side in arguments[0][len("--window="):].split("x"))
        arguments = arguments[1:]
    if len(arguments) in (3, 4) and arguments[0] == "screenshot":
        browser = Browser(window)
        try:
            browser.open(arguments[1])
            for key in arguments[3] if len(arguments) == 4 else "":
                browser.press(key)
            # A run's page; the page of repeated runs has no slices.
            widest = browser.evaluate(WIDEST_SLICE) if browser.evaluate("typeof runPage === 'object'") else None
            if widest:
                browser.point_at(widest[0], widest[1])
            browser.screenshot(arguments[2])
        finally:
            browser.close()
        return 0
    if len(arguments) == 2 and arguments[0] == "load-time":
        browser = Browser()
        try:
            browser.open(arguments[1])
            # From the start of the navigation to the page's own mark once it has drawn.
            print("%.1f" % browser.evaluate("performance.getEntriesByName('drawn')[0].startTime"))
        finally:
            browser.close()
        return 0
    if len(arguments) == 2 and arguments[0] == "frame-times":
        browser = Browser()
        try:
            browser.open(arguments[1])
            for key in FRAME_KEYS:
                answer = browser.call("Runtime.evaluate", expression=TIME_A_KEY % json.dumps(key), awaitPromise=True,
                                      returnByValue=True)
                drawn, shown = answer["result"]["value"]
                print("%s %.1f %.1f" % (key, drawn, shown))
        finally:
            browser.close()
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
