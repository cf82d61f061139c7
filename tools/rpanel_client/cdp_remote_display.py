#!/usr/bin/env python3
"""Opens the web remote display in headless Chromium and clicks on it.

cdp_remote_display.py CHROMIUM URL USER:PASSWORD X Y TIMEOUT_S [SCREENSHOT.png]

Chromium is driven over its DevTools pipe (file descriptors 3 and 4, NUL-ended JSON messages),
so nothing listens on a port. The credentials go with every request of the page as a Basic
authorisation header. The script waits until the page has shown at least two frames of the
panel's picture, then presses and releases the left button at (X, Y) of the page (no press when
X or Y is negative), and prints "shown <frames> <width>x<height>" and "clicked". With SCREENSHOT
it then saves the panel's picture as the page shows it (the screen element, at its own size) as
a PNG file and prints "saved <file>". With "-" for SCREENSHOT it reads file names from standard
input, one a line, and saves each once the page has shown two frames fetched after the line
came ("saved <file>" each), until standard input ends. Exit status 0 on success, 2 when the
screen did not show in time, 3 when Chromium could not be driven.
"""

import base64
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time


class Pipe:
    def __init__(self, write_fd, read_fd):
        self.write_fd = write_fd
        self.read_fd = read_fd
        self.buffer = b""
        self.next_id = 0

    def send(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.write_fd, json.dumps(message).encode() + b"\0")
        return self.next_id

    def call(self, method, params=None, session=None, timeout=20.0):
        wanted = self.send(method, params, session)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            message = self.read(deadline - time.monotonic())
            if message is None:
                continue
            if message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})
        raise TimeoutError(method)

    def read(self, timeout):
        while b"\0" not in self.buffer:
            ready, _, _ = select.select([self.read_fd], [], [], max(timeout, 0))
            if not ready:
                return None
            chunk = os.read(self.read_fd, 65536)
            if not chunk:
                raise EOFError("Chromium closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)


def frames_shown(pipe, session):
    """The number of the last frame the page has shown."""
    result = pipe.call("Runtime.evaluate",
                       {"expression": "Number(document.body.getAttribute('data-frames'))",
                        "returnByValue": True}, session=session)
    return int(result.get("result", {}).get("value") or 0)


def save_screen(pipe, session, path):
    """Writes the screen element's pixels, as the page shows them, to path (PNG)."""
    rect = ("JSON.stringify((() => { const r = document.getElementById('screen')"
            ".getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })())")
    result = pipe.call("Runtime.evaluate", {"expression": rect, "returnByValue": True},
                       session=session)
    left, top, width, height = json.loads(result["result"]["value"])
    shot = pipe.call("Page.captureScreenshot",
                     {"format": "png", "captureBeyondViewport": True,
                      "clip": {"x": left, "y": top, "width": width, "height": height, "scale": 1}},
                     session=session)
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))


def main():
    chromium, url, credentials = sys.argv[1], sys.argv[2], sys.argv[3]
    x, y, timeout = int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
    screenshot = sys.argv[7] if len(sys.argv) > 7 else None
    profile = tempfile.mkdtemp(prefix="plx_chromium_")
    to_chromium_r, to_chromium_w = os.pipe()
    from_chromium_r, from_chromium_w = os.pipe()

    def child_fds():
        # Through fresh copies: a pipe end may already be 3 or 4 (a caller that left only the
        # standard descriptors open), where dup2 onto itself would keep it close-on-exec, and the
        # first dup2 could overwrite the other end.
        read_end, write_end = os.dup(to_chromium_r), os.dup(from_chromium_w)
        os.dup2(read_end, 3)
        os.dup2(write_end, 4)

    args = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--user-data-dir=" + profile, "--remote-debugging-pipe",
            "--window-size=1024,768", "about:blank"]
    log = open(os.path.join(profile, "chromium.log"), "wb")
    # The pipe ends are close-on-exec; only their copies at 3 and 4 reach Chromium (closing the
    # other descriptors here would also close those copies).
    process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                               close_fds=False, preexec_fn=child_fds)
    os.close(to_chromium_r)
    os.close(from_chromium_w)
    pipe = Pipe(to_chromium_w, from_chromium_r)
    status = 3
    try:
        target = pipe.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = pipe.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        token = base64.b64encode(credentials.encode()).decode()
        pipe.call("Network.enable", session=session)
        pipe.call("Network.setExtraHTTPHeaders",
                  {"headers": {"Authorization": "Basic " + token}}, session=session)
        pipe.call("Page.enable", session=session)
        pipe.call("Page.navigate", {"url": url}, session=session)
        probe = ("JSON.stringify([document.body ? Number(document.body.getAttribute('data-frames'))"
                 " : 0, document.getElementById('screen') ? document.getElementById('screen')"
                 ".naturalWidth : 0, document.getElementById('screen') ? "
                 "document.getElementById('screen').naturalHeight : 0])")
        deadline = time.monotonic() + timeout
        shown = None
        while time.monotonic() < deadline:
            result = pipe.call("Runtime.evaluate", {"expression": probe, "returnByValue": True},
                               session=session)
            value = result.get("result", {}).get("value")
            frames, width, height = json.loads(value) if value else (0, 0, 0)
            if frames >= 2 and width > 0 and height > 0:
                shown = (frames, width, height)
                break
            time.sleep(0.2)
        if shown is None:
            print("screen not shown", flush=True)
            status = 2
        else:
            print(f"shown {shown[0]} {shown[1]}x{shown[2]}", flush=True)
            if x >= 0 and y >= 0:
                for kind in ("mousePressed", "mouseReleased"):
                    pipe.call("Input.dispatchMouseEvent",
                              {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1},
                              session=session)
                print("clicked", flush=True)
            if screenshot == "-":
                for line in sys.stdin:
                    path = line.strip()
                    if not path:
                        continue
                    first = frames_shown(pipe, session)
                    deadline = time.monotonic() + timeout
                    while frames_shown(pipe, session) < first + 2:
                        if time.monotonic() > deadline:
                            raise TimeoutError("no new frame")
                        time.sleep(0.05)
                    save_screen(pipe, session, path)
                    print(f"saved {path}", flush=True)
            elif screenshot:
                save_screen(pipe, session, screenshot)
                print(f"saved {screenshot}", flush=True)
            status = 0
        try:
            pipe.send("Browser.close")
        except OSError:
            pass
    except (RuntimeError, TimeoutError, EOFError, OSError, KeyError, ValueError) as e:
        print(f"chromium not driven: {e}", flush=True)
        status = 3
    finally:
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        log.close()
        if status != 0:
            with open(os.path.join(profile, "chromium.log"), "rb") as f:
                sys.stdout.write(f.read()[-4000:].decode(errors="replace"))
        shutil.rmtree(profile, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
