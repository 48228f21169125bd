# A private qvlaser-printer-app server for end-to-end tests: its own port, state file, spool,
# log and domain socket under one temporary directory, and one printer on a file:// device
# whose modules are the build's reference modules. Everything it starts is stopped again.
import ctypes
import fcntl
import http.client
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cups"))
from scheduler import (JOB_ABORTED, JOB_CANCELED, JOB_COMPLETED, JOB_HELD, JOB_PENDING, JOB_PROCESSING,
                       JOB_STATE_NAMES, PrivateServer, UnixHTTPConnection, end_server, ipp_items,
                       processes_with_env, read_text, wait_for)

APP = os.environ.get("QV_PRINTER_APP", "")
DRIVER = "qvlaser"
PRINTER = "qv"
ENDED = (JOB_CANCELED, JOB_ABORTED, JOB_COMPLETED)

# IPP operations and value tags used here.
PRINT_JOB, CREATE_JOB, SEND_DOCUMENT = 0x0002, 0x0005, 0x0006
CANCEL_JOB, GET_JOB_ATTRIBUTES, GET_JOBS, GET_PRINTER_ATTRIBUTES = 0x0008, 0x0009, 0x000A, 0x000B
SET_PRINTER_ATTRIBUTES, GET_SYSTEM_ATTRIBUTES, CREATE_PRINTER, DELETE_PRINTER = 0x0013, 0x005B, 0x004C, 0x004E
OPERATION_TAG, JOB_TAG, END_TAG, PRINTER_TAG = 0x01, 0x02, 0x03, 0x04
TAGS = {"integer": 0x21, "boolean": 0x22, "enum": 0x23, "rangeOfInteger": 0x33, "resolution": 0x32,
        "text": 0x41, "name": 0x42, "keyword": 0x44, "uri": 0x45, "charset": 0x47, "naturalLanguage": 0x48,
        "mimeMediaType": 0x49, "collection": 0x34}
END_COLLECTION, MEMBER_NAME = 0x37, 0x4A


class AppError(Exception):
    pass


def loopback_only_network():
    """Moves this process, and what it starts from now on, into a network namespace of its
    own that has the loopback interface alone: device discovery (SNMP broadcasts, DNS-SD)
    then reaches no other machine. False when the kernel refuses (no privilege)."""
    clone_newnet, siocgifflags, siocsifflags, iff_up = 0x40000000, 0x8913, 0x8914, 0x1
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(clone_newnet) != 0:
        return False
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sh", fcntl.ioctl(s, siocgifflags, struct.pack("16sh", b"lo", 0)))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sh", b"lo", flags | iff_up))
    return True


def free_port():
    """A TCP port on localhost that nothing listens on just now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# IPP messages: attributes are given as (tag name, attribute name, value), a list of values
# for several; a collection value is a {member name: (tag name, value)} dict.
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
    body += _attribute("uri", "system-uri" if uri.endswith("/ipp/system") else "printer-uri", uri)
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


class PrinterApp(PrivateServer):
    """A qvlaser-printer-app server of its own, with one printer named PRINTER.

    env: variables for the server, which hands them to the modules; "{out}" in a value
         stands for the directory out/ (the reference modules' knobs and transcripts).
    Every process it starts carries QV_PAPP_TAG=<directory> in its environment, which is
    how leftovers are found, whatever their process group. QV_KEEP_PAPP=1 keeps the
    directory for a look afterwards.
    """

    KEEP = "QV_KEEP_PAPP"
    DESCRIPTION = "printer application"

    def __init__(self, env=None, printer=True, app=None, options=(), private=True):
        """options: more server options (NAME=VALUE, each given as -o); private: no DNS-SD."""
        self.app = app or APP
        self._options = [arg for option in (*options, f"private-server={str(private).lower()}")
                         for arg in ("-o", option)]
        if not self.app or not os.access(self.app, os.X_OK):
            raise AppError(f"no printer application program at {self.app!r}")
        super().__init__("qv-papp-")
        # file: devices may live anywhere in the server's directory (unless options say otherwise).
        self.device_root = self.dir
        self.device_dir = os.path.join(self.dir, "device")
        self.spool = os.path.join(self.dir, "spool")
        self.state = os.path.join(self.dir, "state")
        self.log_file = os.path.join(self.dir, "log")
        for d in (self.out, self.device_dir, self.spool):
            os.makedirs(d)
        self.tag = f"QV_PAPP_TAG={self.dir}"
        self.port = None
        self._env = {k: v.format(out=self.out) for k, v in (env or {}).items()}
        self._with_printer = printer
        self._server = None
        self._request_id = 0

    # Set-up and tear-down.
    def _set_up(self):
        self.start()
        if self._with_printer:
            self.add_printer()

    def environment(self):
        env = dict(os.environ, SNAP_COMMON=self.dir, **self._env)
        env["QV_PAPP_TAG"] = self.dir
        return env

    def start(self):
        """Starts the server on a free port (on a new one when another process took it first)."""
        for attempt in range(3):
            self.port = free_port()
            argv = [self.app, "server", "-o", f"server-port={self.port}", "-o", "listen-hostname=localhost",
                    "-o", f"state-file={self.state}", "-o", f"spool-directory={self.spool}",
                    *(() if any(o.startswith("file-device-directory=") for o in self._options[1::2])
                      else ("-o", f"file-device-directory={self.device_root}")),
                    "-o", f"log-file={self.log_file}", "-o", "log-level=debug", *self._options]
            with open(os.path.join(self.dir, "server.out"), "a") as out:
                self._server = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                                env=self.environment(), start_new_session=True)
            try:
                wait_for("the printer application to answer", self._answers, 30)
                return
            except AppError:
                if attempt == 2:
                    raise

    def _answers(self):
        if self._server.poll() is not None:
            raise AppError(f"the server exited with {self._server.returncode}: {self.output_tail()}")
        try:
            status, _ = self.ipp(GET_SYSTEM_ATTRIBUTES, "/ipp/system")
            return status < 0x100
        except OSError:
            return False

    def stop(self, remove=True):
        """Stops the server with SIGTERM (which saves its state), then kills what is left:
        its process group and every process carrying the tag."""
        end_server(self._server, self.tag.encode(), term_grace=20)
        if remove:
            self._remove_dir()

    def restart(self):
        """Stops the server as a user would and starts it again on the same state file."""
        self.stop(remove=False)
        self.start()

    def listening_addresses(self):
        """The local addresses of the server's listening TCP sockets on its port."""
        found = []
        for table, size in (("/proc/net/tcp", 4), ("/proc/net/tcp6", 16)):
            with open(table) as f:
                for line in f.readlines()[1:]:
                    local, state = line.split()[1], line.split()[3]
                    address, port = local.split(":")
                    if state == "0A" and int(port, 16) == self.port:  # LISTEN
                        raw = bytes.fromhex(address)
                        # The kernel prints each 32-bit word in host (little-endian) order.
                        raw = b"".join(raw[i:i + 4][::-1] for i in range(0, size, 4))
                        found.append(socket.inet_ntop(socket.AF_INET if size == 4 else socket.AF_INET6, raw))
        return found

    # Addresses.
    @property
    def system_uri(self):
        return f"ipp://localhost:{self.port}/ipp/system"

    def printer_uri(self, name=PRINTER):
        return f"ipp://localhost:{self.port}/ipp/print/{name}"

    # The program's own sub-commands, aimed at this server.
    def command(self, *args, check=True):
        proc = subprocess.run([self.app, *args], capture_output=True, text=True, timeout=60, env=self.environment(),
                              stdin=subprocess.DEVNULL)
        if check and proc.returncode != 0:
            raise AppError(f"{' '.join(args)} failed ({proc.returncode}): {proc.stdout}{proc.stderr}")
        return proc

    def add_printer(self, name=PRINTER, device=None):
        """A printer whose file:// device is a directory: one output file per job. Added as
        an administrator does: root, over the domain socket."""
        device = device or f"file://{self.device_dir}?ext=prn"
        self.command("add", "-d", name, "-v", device, "-m", DRIVER)
        wait_for(f"printer {name}", lambda: self.printer_attributes("printer-state", name=name).get("printer-state"),
                 30)

    # IPP.
    @property
    def socket_path(self):
        """The server's domain socket (PAPPL names it after the program)."""
        return os.path.join(self.dir, os.path.basename(self.app) + ".sock")

    def ipp(self, operation, path, operation_attrs=(), job_attrs=(), document=None, user="root", timeout=60,
            printer_attrs=(), local=False):
        """One request, over TCP or (local) the domain socket; document is a file path sent
        after the message. Returns (status, groups)."""
        self._request_id += 1
        uri = f"ipp://localhost:{self.port}{path}"
        message = ipp_message(operation, self._request_id, uri, operation_attrs, job_attrs, user, printer_attrs)
        conn = (UnixHTTPConnection(self.socket_path, timeout) if local
                else http.client.HTTPConnection("localhost", self.port, timeout=timeout))
        try:
            if document is None:
                conn.request("POST", path, message, {"Content-Type": "application/ipp"})
            else:
                # The document goes as an IPP client sends one: read into one buffer and
                # written on, piece by piece. A fresh object per piece costs the client
                # processor time that a small machine's server then lacks.
                size = os.path.getsize(document)
                conn.putrequest("POST", path, skip_accept_encoding=True)
                conn.putheader("Content-Type", "application/ipp")
                conn.putheader("Content-Length", str(len(message) + size))
                conn.endheaders(message)
                piece = memoryview(bytearray(1 << 17))
                with open(document, "rb") as f:
                    while n := f.readinto(piece):
                        conn.sock.sendall(piece[:n])
            response = conn.getresponse()
            data = response.read()
        finally:
            conn.close()
        if response.status != 200:
            raise AppError(f"HTTP {response.status} for operation 0x{operation:04x}")
        return ipp_parse(data)

    def printer_attributes(self, *names, name=PRINTER):
        requested = [("keyword", "requested-attributes", list(names))] if names else []
        status, groups = self.ipp(GET_PRINTER_ATTRIBUTES, f"/ipp/print/{name}", requested)
        if status >= 0x100:
            return {}
        return merged(groups, PRINTER_TAG)

    def printer_attribute_names(self, name=PRINTER):
        """The names of a Get-Printer-Attributes answer in order, a repeated one as often as it came."""
        self._request_id += 1
        path = f"/ipp/print/{name}"
        conn = http.client.HTTPConnection("localhost", self.port, timeout=60)
        try:
            conn.request("POST", path, ipp_message(GET_PRINTER_ATTRIBUTES, self._request_id,
                                                   f"ipp://localhost:{self.port}{path}"),
                         {"Content-Type": "application/ipp"})
            body = conn.getresponse().read()
        finally:
            conn.close()
        return [n for _, n, _ in ipp_items(body) if n]

    def print_file(self, document, document_format, job_attrs=(), user="root", job_name=None, name=PRINTER,
                   expect_ok=True, local=False):
        """Print-Job; returns the job id (or the IPP status when expect_ok is false)."""
        operation = [("mimeMediaType", "document-format", document_format)]
        if job_name:
            operation.append(("name", "job-name", job_name))
        status, groups = self.ipp(PRINT_JOB, f"/ipp/print/{name}", operation, job_attrs, document, user,
                                  local=local)
        if not expect_ok:
            return status
        if status >= 0x100:
            raise AppError(f"Print-Job: IPP status 0x{status:04x}: {merged(groups, OPERATION_TAG)}")
        return merged(groups, JOB_TAG)["job-id"][0]

    def start_job(self, document, document_format, job_attrs=(), name=PRINTER):
        """Create-Job, then Send-Document in a thread of its own: PAPPL reads a streamed raster
        while it prints it and answers only at the end. Returns the job id and a function
        that waits for the upload and gives its IPP status (None when the connection broke)."""
        status, groups = self.ipp(CREATE_JOB, f"/ipp/print/{name}", (), job_attrs)
        if status >= 0x100:
            raise AppError(f"Create-Job: IPP status 0x{status:04x}: {merged(groups, OPERATION_TAG)}")
        job_id = merged(groups, JOB_TAG)["job-id"][0]
        result = []

        def send():
            try:
                result.append(self.ipp(SEND_DOCUMENT, f"/ipp/print/{name}", [
                    ("integer", "job-id", job_id), ("boolean", "last-document", True),
                    ("mimeMediaType", "document-format", document_format)], document=document, timeout=300)[0])
            except (OSError, http.client.HTTPException, AppError):
                result.append(None)
        thread = threading.Thread(target=send, daemon=True)
        thread.start()

        def finish():
            thread.join(300)
            return result[0] if result else None
        return job_id, finish

    # The test looks at and cancels jobs as root over the domain socket: an administrator,
    # whoever sent the job and however.
    def job(self, job_id, name=PRINTER):
        status, groups = self.ipp(GET_JOB_ATTRIBUTES, f"/ipp/print/{name}", [("integer", "job-id", job_id)],
                                  local=True)
        if status >= 0x100:
            raise AppError(f"Get-Job-Attributes for job {job_id}: IPP status 0x{status:04x}")
        return merged(groups, JOB_TAG)

    def cancel(self, job_id, name=PRINTER):
        status, _ = self.ipp(CANCEL_JOB, f"/ipp/print/{name}", [("integer", "job-id", job_id)], local=True)
        return status

    def wait_job(self, job_id, states=ENDED, timeout=120, interval=0.1):
        """Waits until the job reaches one of the states; returns its attributes."""
        def reached():
            attrs = self.job(job_id)
            return attrs if attrs["job-state"][0] in states else None
        try:
            return wait_for(f"job {job_id} to reach {[JOB_STATE_NAMES[s] for s in states]}", reached, timeout,
                            interval)
        except Exception as e:
            raise AppError(f"{e}; now {self.job(job_id)}; log:\n{self.log_tail()}") from None

    def wait_while_processing(self, job_id, what, predicate, timeout=120):
        """Waits for predicate while the job is still going; a job that ended first fails."""
        def check():
            if predicate():
                return True
            state = self.job(job_id)["job-state"][0]
            if state not in (JOB_PENDING, JOB_HELD, JOB_PROCESSING):  # held: its document is on its way
                raise AppError(f"job {job_id} is {JOB_STATE_NAMES[state]} before {what}:\n{self.log_tail()}")
            return False
        wait_for(what, check, timeout, 0.1)

    # What the server did.
    def device_files(self):
        """The device's output files, oldest first."""
        names = [os.path.join(self.device_dir, n) for n in os.listdir(self.device_dir)]
        return sorted(names, key=os.path.getmtime)

    def log(self):
        return read_text(self.log_file)

    def output_tail(self, lines=20):
        return "\n".join(read_text(os.path.join(self.dir, "server.out")).splitlines()[-lines:])

    def request_as(self, uid, gid, path, operation=None, operation_attrs=(), printer_attrs=(), groups=(),
                   user="nobody", local=False, form=None):
        """One request from a process of another user (setpriv, no groups but `groups`), over
        TCP or (local) the domain socket: an IPP operation, or GET of a web page when
        operation is None, or a POST of `form` (a dict) to that page with the session token
        from a GET of the printer's page. Returns (HTTP status, IPP status, groups); HTTP
        status None when the connection was refused; for a page the body stands in the IPP
        groups' place."""
        spec = {"socket": self.socket_path if local else None, "port": self.port, "path": path,
                "operation": operation, "operation_attrs": list(operation_attrs),
                "printer_attrs": list(printer_attrs), "user": user, "form": form,
                "token_page": f"/{PRINTER}"}
        group_arg = f"--groups={','.join(map(str, groups))}" if groups else "--clear-groups"
        proc = subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={gid}", group_arg, sys.executable,
                               os.path.abspath(__file__)], input=json.dumps(spec), capture_output=True, text=True,
                              timeout=60, env={"PATH": os.environ.get("PATH", ""), "PYTHONDONTWRITEBYTECODE": "1"})
        if proc.returncode != 0:
            raise AppError(f"request as uid {uid} failed: {proc.stderr}")
        out = json.loads(proc.stdout)
        return out["http"], out.get("ipp"), out.get("groups", out.get("body"))

    def job_processes(self):
        """Processes of this server's jobs: everything carrying the tag but the server."""
        server = self._server.pid if self._server and self._server.poll() is None else None
        return [p for p in processes_with_env(self.tag.encode()) if p != server]


def _request_from_stdin():
    """The other end of PrinterApp.request_as, run as the other user."""
    spec = json.load(sys.stdin)
    try:
        conn = (UnixHTTPConnection(spec["socket"], 30) if spec["socket"]
                else http.client.HTTPConnection("localhost", spec["port"], timeout=30))
        if spec["form"] is not None:
            conn.request("GET", spec["token_page"])
            page = conn.getresponse().read().decode(errors="replace")
            conn.close()  # the server may end the connection after a page
            token = re.search(r'name="session" value="([^"]*)"', page)
            form = dict(spec["form"], session=token.group(1) if token else "")
            conn.request("POST", spec["path"], urllib.parse.urlencode(form),
                         {"Content-Type": "application/x-www-form-urlencoded"})
            response = conn.getresponse()
            out = {"http": response.status, "body": response.read().decode(errors="replace")}
        elif spec["operation"] is None:
            conn.request("GET", spec["path"])
            response = conn.getresponse()
            out = {"http": response.status, "body": response.read().decode(errors="replace")}
        else:
            message = ipp_message(spec["operation"], 1, f"ipp://localhost:{spec['port']}{spec['path']}",
                                  spec["operation_attrs"], (), spec["user"], spec["printer_attrs"])
            conn.request("POST", spec["path"], message, {"Content-Type": "application/ipp"})
            response = conn.getresponse()
            out = {"http": response.status}
            if response.status == 200:
                out["ipp"], out["groups"] = ipp_parse(response.read())
    except OSError as e:
        out = {"http": None, "error": str(e)}
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    _request_from_stdin()
