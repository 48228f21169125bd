# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# A browser for the tests: headless Chromium driven over its DevTools pipe, so that a test
# can size the window as a phone's, ask the page how wide it laid itself out and keep a
# screenshot; and a loopback port forwarded to a server's domain socket, through which the
# browser is the forwarding process's user (root, an administrator there).
import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time


class BrowserError(Exception):
    pass


def chromium():
    return shutil.which("chromium")


class Chromium:
    """One headless Chromium with a fresh profile and one page of width x height CSS
    pixels (a phone's when mobile: the page's viewport meta is honoured)."""

    def __init__(self, width, height, mobile=True, timeout=60):
        self._profile = tempfile.TemporaryDirectory(prefix="qv-chromium-")
        self._timeout = timeout
        cmd_r, self._cmd_w = os.pipe()
        self._out_r, out_w = os.pipe()
        argv = [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                f"--user-data-dir={self._profile.name}", "--remote-debugging-pipe", "about:blank"]
        # The browser reads its commands on descriptor 3 and answers on 4 (Debian's
        # chromium is a shell script, so the descriptors are laid out by a shell too).
        self._proc = subprocess.Popen(["sh", "-c", f'exec "$@" 3<&{cmd_r} 4>&{out_w}', "sh", *argv],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, pass_fds=(cmd_r, out_w), start_new_session=True)
        os.close(cmd_r)
        os.close(out_w)
        self._id = 0
        self._buffer = b""
        try:
            target = self._call("Target.createTarget", url="about:blank")["targetId"]
            self._session = self._call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
            self._call("Emulation.setDeviceMetricsOverride", page=True, width=width, height=height,
                       deviceScaleFactor=1, mobile=mobile)
        except Exception:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _call(self, method, page=False, **params):
        self._id += 1
        message = {"id": self._id, "method": method, "params": params}
        if page:
            message["sessionId"] = self._session
        os.write(self._cmd_w, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + self._timeout
        while True:
            while b"\0" not in self._buffer:
                if time.monotonic() > deadline:
                    raise BrowserError(f"{method}: no answer from chromium")
                chunk = os.read(self._out_r, 65536)
                if not chunk:
                    raise BrowserError(f"{method}: chromium ended")
                self._buffer += chunk
            raw, self._buffer = self._buffer.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("id") == self._id:
                if "error" in reply:
                    raise BrowserError(f"{method}: {reply['error']}")
                return reply.get("result", {})

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page."""
        result = self._call("Runtime.evaluate", page=True, expression=expression, returnByValue=True)
        return result["result"].get("value")

    def open(self, url):
        """Loads url and waits until the page has loaded."""
        self._call("Page.navigate", page=True, url=url)
        deadline = time.monotonic() + self._timeout
        while not (self.evaluate("location.href") == url and self.evaluate("document.readyState") == "complete"):
            if time.monotonic() > deadline:
                raise BrowserError(f"{url} did not load")
            time.sleep(0.05)

    def width(self):
        """How wide the page laid itself out, in CSS pixels."""
        return self.evaluate("document.documentElement.scrollWidth")

    def screenshot(self, path):
        data = self._call("Page.captureScreenshot", page=True, format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        if self._proc.poll() is None:
            try:
                os.write(self._cmd_w, json.dumps({"id": 0, "method": "Browser.close"}).encode() + b"\0")
                self._proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                os.killpg(self._proc.pid, 9)
                self._proc.wait()
        for fd in (self._cmd_w, self._out_r):
            try:
                os.close(fd)
            except OSError:
                pass
        self._profile.cleanup()


class SocketForwarder:
    """A loopback TCP port whose connections go on to a domain socket."""

    def __init__(self, path):
        self._path = path
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._stopping = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _serve(self):
        while not self._stopping:
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            server = socket.socket(socket.AF_UNIX)
            try:
                server.connect(self._path)
            except OSError:
                client.close()
                server.close()
                continue
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self._stopping = True
        self._thread.join(5)
        self._listener.close()
