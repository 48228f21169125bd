# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# What the tests' private servers share: the private scheduler (scheduler.py) and the
# Printer Application (papp.py) are both a server under one
# temporary directory, reached over HTTP, asked with IPP, and ended with everything they
# started. One IPP encoder and decoder, one wait for a job.
import http.client
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

# IPP job states.
JOB_PENDING, JOB_HELD, JOB_PROCESSING, JOB_STOPPED, JOB_CANCELED, JOB_ABORTED, JOB_COMPLETED = range(3, 10)
IPP_NOT_POSSIBLE = 0x0404  # client-error-not-possible
JOB_STATE_NAMES = {3: "pending", 4: "held", 5: "processing", 6: "processing-stopped",
                   7: "canceled", 8: "aborted", 9: "completed"}

# IPP operations and value tags.
PRINT_JOB, CREATE_JOB, SEND_DOCUMENT = 0x0002, 0x0005, 0x0006
CANCEL_JOB, GET_JOB_ATTRIBUTES, GET_JOBS, GET_PRINTER_ATTRIBUTES = 0x0008, 0x0009, 0x000A, 0x000B
SET_PRINTER_ATTRIBUTES, GET_SYSTEM_ATTRIBUTES, CREATE_PRINTER, DELETE_PRINTER = 0x0013, 0x005B, 0x004C, 0x004E
OPERATION_TAG, JOB_TAG, END_TAG, PRINTER_TAG = 0x01, 0x02, 0x03, 0x04
TAGS = {"integer": 0x21, "boolean": 0x22, "enum": 0x23, "rangeOfInteger": 0x33, "resolution": 0x32,
        "text": 0x41, "name": 0x42, "keyword": 0x44, "uri": 0x45, "charset": 0x47, "naturalLanguage": 0x48,
        "mimeMediaType": 0x49, "collection": 0x34}
END_COLLECTION, MEMBER_NAME = 0x37, 0x4A


class HarnessError(Exception):
    pass


def wait_for(what, predicate, timeout, interval=0.05):
    """Polls predicate until it returns something true; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise HarnessError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def run(argv, **kwargs):
    """Runs a client program; a failure raises with its output."""
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=120, **kwargs)
    if proc.returncode != 0:
        raise HarnessError(f"{argv[0]} failed ({proc.returncode}): {proc.stdout}{proc.stderr}")
    return proc.stdout


def clear(*paths):
    """Removes the files that are there: a record or an output, before the next job."""
    for path in paths:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def read_text(path):
    """A file's text, or "" while the file is not there: a server writes its logs only
    once it has something to say."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def processes_with_env(entry):
    """Process ids whose environment holds the exact entry b'NAME=value'."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if entry in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def end_server(process, tag, term_grace):
    """Ends a server started in a process group of its own: SIGTERM to the group (the
    server's own orderly end), SIGKILL after `term_grace` seconds, and then SIGKILL to every
    process whose environment carries `tag`, so that nothing it started is left behind."""
    if process and process.poll() is None:
        for sig, grace in ((signal.SIGTERM, term_grace), (signal.SIGKILL, 10)):
            try:
                os.killpg(process.pid, sig)
                process.wait(timeout=grace)
                break
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
    for pid in processes_with_env(tag):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class UnixHTTPConnection(http.client.HTTPConnection):
    """HTTP over a server's domain socket, the way its own clients reach it."""

    def __init__(self, path, timeout=30):
        super().__init__("localhost", timeout=timeout)
        self._path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self._path)


def ipp_items(body):
    """What an IPP message holds after its 8-byte header, up to its end tag: a group's
    delimiter tag as (tag, None, None) and each value as (tag, name, raw bytes), where an
    empty name adds the value to the attribute before it."""
    pos = 8
    while pos < len(body):
        tag = body[pos]
        pos += 1
        if tag == 0x03:
            return
        if tag < 0x10:
            yield tag, None, None
            continue
        name_len = struct.unpack(">H", body[pos:pos + 2])[0]
        name = body[pos + 2:pos + 2 + name_len].decode()
        pos += 2 + name_len
        value_len = struct.unpack(">H", body[pos:pos + 2])[0]
        raw = body[pos + 2:pos + 2 + value_len]
        pos += 2 + value_len
        yield tag, name, raw


# IPP messages: attributes are given as (tag name, attribute name, value), a list of values
# for several; a collection value is a {member name: (tag name, value)} dict. The target is
# a URI (printer-uri, or system-uri for Get-System-Attributes) or a (name, URI) pair.
def _value(tag, value):
    if tag in ("integer", "enum"):
        return struct.pack(">i", value)
    if tag == "boolean":
        return bytes([1 if value else 0])
    if tag == "rangeOfInteger":
        return struct.pack(">ii", *value)
    if tag == "resolution":
        return struct.pack(">iib", value[0], value[1], 3)
    return value.encode()


def _attribute(tag, name, values):
    out = b""
    for i, value in enumerate(values if isinstance(values, list) else [values]):
        key = (name if i == 0 else "").encode()
        if tag == "collection":
            out += struct.pack(">BH", TAGS[tag], len(key)) + key + struct.pack(">H", 0)
            for member_name, (member_tag, member_value) in value.items():
                member = member_name.encode()
                out += struct.pack(">BHH", MEMBER_NAME, 0, len(member)) + member
                out += _attribute(member_tag, "", member_value)
            out += struct.pack(">BHH", END_COLLECTION, 0, 0)
        else:
            data = _value(tag, value)
            out += struct.pack(">BH", TAGS[tag], len(key)) + key + struct.pack(">H", len(data)) + data
    return out


def ipp_message(operation, request_id, uri, operation_attrs=(), job_attrs=(), user="root", printer_attrs=()):
    body = struct.pack(">BBHI", 2, 0, operation, request_id) + bytes([OPERATION_TAG])
    body += _attribute("charset", "attributes-charset", "utf-8")
    body += _attribute("naturalLanguage", "attributes-natural-language", "en")
    system = operation == GET_SYSTEM_ATTRIBUTES or (isinstance(uri, str) and uri.endswith("/ipp/system"))
    target = uri if isinstance(uri, tuple) else ("system-uri" if system else "printer-uri", uri)
    body += _attribute("uri", *target)
    body += _attribute("name", "requesting-user-name", user)
    for attr in operation_attrs:
        body += _attribute(*attr)
    if job_attrs:
        body += bytes([JOB_TAG])
        for attr in job_attrs:
            body += _attribute(*attr)
    if printer_attrs:
        body += bytes([PRINTER_TAG])
        for attr in printer_attrs:
            body += _attribute(*attr)
    return body + bytes([END_TAG])


def _decode(tag, raw):
    if tag in (0x21, 0x23) and len(raw) == 4:
        return struct.unpack(">i", raw)[0]
    if tag == 0x22 and len(raw) == 1:
        return bool(raw[0])
    if tag == 0x33 and len(raw) == 8:
        return struct.unpack(">ii", raw)
    if tag == 0x32 and len(raw) == 9:
        return struct.unpack(">ii", raw[:8])
    if tag in (0x10, 0x11, 0x12, 0x13, 0x15, 0x16, 0x17):  # out-of-band values
        return None
    return raw.decode(errors="replace")


def ipp_parse(body):
    """A response as (status, [groups]), each group (group tag, {name: [values]}); a
    collection value is a {member: [values]} dict."""
    status = struct.unpack(">H", body[2:4])[0]
    groups = []
    stack = []  # open collections, the innermost last: [its dict, the member being read]
    current = last = None
    for tag, name, raw in ipp_items(body):
        if tag < 0x10:
            current = {}
            groups.append((tag, current))
            continue
        if tag == MEMBER_NAME:
            stack[-1][1] = raw.decode()
            continue
        if tag == END_COLLECTION:
            stack.pop()
            continue
        value = {} if tag == TAGS["collection"] else _decode(tag, raw)
        if stack:
            stack[-1][0].setdefault(stack[-1][1], []).append(value)
        elif name:
            last = name
            current[name] = [value]
        else:
            current[last].append(value)
        if tag == TAGS["collection"]:
            stack.append([value, None])
    return status, groups


def merged(groups, tag):
    """The attributes of every group with that tag, as one dict."""
    out = {}
    for group_tag, attrs in groups:
        if group_tag == tag:
            out.update(attrs)
    return out


def post_ipp(conn, path, message):
    """One IPP request on an HTTP connection, which it closes: (HTTP status, IPP status,
    groups) as ipp_parse gives them."""
    try:
        conn.request("POST", path, message, {"Content-Type": "application/ipp"})
        response = conn.getresponse()
        data = response.read()
    finally:
        conn.close()
    return (response.status, *ipp_parse(data))


class PrivateServer:
    """A server of the tests' own under one temporary directory, which goes when the
    server stops unless the environment variable KEEP asks to keep it for a look. In a
    `with` block a server that fails to come up (in _set_up) is stopped at once, so that
    a half-started one leaves nothing behind either. log() is what the server logged."""

    KEEP = ""
    DESCRIPTION = ""  # what the message about a kept directory calls the server
    ERROR = HarnessError  # what its failures raise
    WAIT_TIMEOUT = 90  # seconds a job is waited for
    ENDED_STATES = (JOB_STOPPED, JOB_CANCELED, JOB_ABORTED, JOB_COMPLETED)  # what wait_job waits for
    GOING_STATES = (JOB_PENDING, JOB_PROCESSING)  # a job still on its way

    def __init__(self, prefix):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.dir, 0o755)  # the scheduler's filter user must reach the files under it
        self.out = os.path.join(self.dir, "out")

    # Set-up and tear-down.
    def __enter__(self):
        try:
            self._set_up()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def _remove_dir(self):
        if os.environ.get(self.KEEP):
            print(f"{self.DESCRIPTION} kept in {self.dir}")
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        """A file under out/."""
        return os.path.join(self.out, name)

    def log_tail(self, lines=40):
        return "\n".join(self.log().splitlines()[-lines:])

    # Jobs.
    def job_attributes(self, job_id):
        """The job's attributes as {name: [values]}, job-state among them."""
        raise NotImplementedError

    def wait_job(self, job_id, states=None, timeout=None, interval=0.1):
        """Waits until the job reaches one of the states (ENDED_STATES unless given);
        returns its attributes."""
        states = states or self.ENDED_STATES

        def reached():
            attrs = self.job_attributes(job_id)
            return attrs if attrs["job-state"][0] in states else None
        try:
            return wait_for(f"job {job_id} to reach {[JOB_STATE_NAMES[s] for s in states]}", reached,
                            timeout or self.WAIT_TIMEOUT, interval)
        except HarnessError as e:
            raise self.ERROR(f"{e}; now {self.job_attributes(job_id)}; log:\n{self.log_tail()}") from None

    def wait_while_processing(self, job_id, what, predicate, timeout=None):
        """Waits for predicate while the job is still going; a job that ended first fails."""
        def check():
            if predicate():
                return True
            state = self.job_attributes(job_id)["job-state"][0]
            if state not in self.GOING_STATES:
                raise self.ERROR(f"job {job_id} is {JOB_STATE_NAMES[state]} before {what}:\n{self.log_tail()}")
            return False
        wait_for(what, check, timeout or self.WAIT_TIMEOUT, 0.1)
