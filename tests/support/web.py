# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# The Printer Application's web pages as a browser sees them: pages fetched over HTTP, a
# page's form read and posted back as the browser posts it, and screenshots taken by a
# headless Chromium.
import html.parser
import http.client
import os
import shutil
import struct
import subprocess
import tempfile
import urllib.parse
import zlib


class WebError(Exception):
    pass


def _connection(port, timeout):
    """port: a TCP port on localhost, or the path of the server's domain socket, where root
    is an administrator and may open the pages that change something."""
    if isinstance(port, str):
        from scheduler import UnixHTTPConnection
        return UnixHTTPConnection(port, timeout)
    return http.client.HTTPConnection("localhost", port, timeout=timeout)


# The browser session ("sid" cookie) each server gave, as a browser keeps it: a form is
# valid only with the session its page was made for.
_sessions = {}


def session_cookie(response):
    """The "sid=..." cookie a response sets, or None."""
    for header in response.msg.get_all("Set-Cookie") or ():
        for part in header.split(";"):
            if part.strip().startswith("sid="):
                return part.strip()
    return None


def _headers(port, headers=None):
    cookie = _sessions.get(port)
    return dict(headers or {}, **({"Cookie": cookie} if cookie else {}))


def get(port, path, timeout=30):
    """(HTTP status, body text) of a GET on localhost."""
    conn = _connection(port, timeout)
    try:
        conn.request("GET", path, headers=_headers(port))
        response = conn.getresponse()
        if cookie := session_cookie(response):
            _sessions[port] = cookie
        return response.status, response.read().decode(errors="replace")
    finally:
        conn.close()


class _FormReader(html.parser.HTMLParser):
    """The fields of the page's form (id "form") with the values a browser would submit
    untouched: hidden, text and number inputs, checked radios and checkboxes, and each
    select's selected option (its first when none is). Also every select's options."""

    def __init__(self):
        super().__init__()
        self.action = None
        self.fields = []  # (name, value) in page order
        self.options = {}  # select name: [option values]
        self._in_form = False
        self._select = None  # [name, chosen value or None, first value or None]

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form" and a.get("id") == "form":
            self._in_form, self.action = True, a.get("action")
        if not self._in_form:
            return
        if tag == "input" and a.get("name"):
            kind = a.get("type", "text")
            if kind in ("radio", "checkbox"):
                if "checked" in a:
                    self.fields.append((a["name"], a.get("value", "on")))
            elif kind not in ("submit", "button", "file", "reset"):
                self.fields.append((a["name"], a.get("value", "")))
        elif tag == "select":
            self._select = [a.get("name"), None, None]
            self.options[a.get("name")] = []
        elif tag == "option" and self._select is not None:
            value = a.get("value", "")
            self.options[self._select[0]].append(value)
            if self._select[2] is None:
                self._select[2] = value
            if "selected" in a:
                self._select[1] = value

    def handle_endtag(self, tag):
        if tag == "select" and self._select is not None:
            name, chosen, first = self._select
            if chosen is not None or first is not None:
                self.fields.append((name, chosen if chosen is not None else first))
            self._select = None
        elif tag == "form":
            self._in_form = False


def read_form(page):
    """The form of a page: (action, [(name, value)], {select name: [option values]})."""
    reader = _FormReader()
    reader.feed(page)
    if reader.action is None:
        raise WebError("the page has no form")
    return reader.action, reader.fields, reader.options


def post_form(port, action, fields, timeout=30):
    """Posts the fields as a browser posts a form; returns (HTTP status, body text)."""
    conn = _connection(port, timeout)
    try:
        conn.request("POST", action, urllib.parse.urlencode(fields),
                     _headers(port, {"Content-Type": "application/x-www-form-urlencoded"}))
        response = conn.getresponse()
        return response.status, response.read().decode(errors="replace")
    finally:
        conn.close()


def submit_page(port, path, changes=None):
    """Loads the page, takes its form as shown, changes the given fields and posts it.
    Returns the body of the answer."""
    status, page = get(port, path)
    if status != 200:
        raise WebError(f"GET {path}: HTTP {status}")
    action, fields, _ = read_form(page)
    changes = dict(changes or {})
    fields = [(name, changes.pop(name, value)) for name, value in fields] + list(changes.items())
    status, answer = post_form(port, action, fields)
    if status != 200:
        raise WebError(f"POST {action}: HTTP {status}")
    return answer


def chromium():
    return shutil.which("chromium")


def screenshot(url, path, size=(1024, 900), timeout=120):
    """A screenshot of the page at url, taken by headless Chromium with a fresh profile."""
    with tempfile.TemporaryDirectory(prefix="qv-chromium-") as profile:
        proc = subprocess.run(
            [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}", f"--screenshot={path}", f"--window-size={size[0]},{size[1]}", url],
            capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    if proc.returncode != 0 or not os.path.exists(path):
        raise WebError(f"chromium could not take {url} ({proc.returncode}): {proc.stderr[-2000:]}")


def png_colours(path):
    """The number of distinct colours in an 8-bit RGB or RGBA PNG (what Chromium writes)."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour_type, _, _, interlace = header
    if depth != 8 or colour_type not in (2, 6) or interlace:
        raise WebError(f"{path}: a PNG of a kind not read here {header}")
    bpp = 3 if colour_type == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    previous = bytearray(stride)
    colours = set()
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = previous[x]
            c = previous[x - bpp] if x >= bpp else 0
            if kind == 1:
                line[x] = (line[x] + a) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + b) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        colours.update(bytes(line[i:i + 3]) for i in range(0, stride, bpp * 4))  # every 4th pixel
        previous = line
    return len(colours)
