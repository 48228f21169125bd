# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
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

# The names the tests import from here, the shared ones among them. Run as a program (the
# other end of request_as), it finds harness.py beside it.
from harness import (CANCEL_JOB, CREATE_JOB, CREATE_PRINTER, DELETE_PRINTER, END_COLLECTION, END_TAG, GET_JOB_ATTRIBUTES,  # noqa: F401
                     GET_JOBS, GET_PRINTER_ATTRIBUTES, GET_SYSTEM_ATTRIBUTES, JOB_ABORTED, JOB_CANCELED,
                     JOB_COMPLETED, JOB_HELD, JOB_PENDING, JOB_PROCESSING, JOB_STATE_NAMES, JOB_TAG, MEMBER_NAME,
                     OPERATION_TAG, PRINT_JOB, PRINTER_TAG, SEND_DOCUMENT, SET_PRINTER_ATTRIBUTES, TAGS,
                     HarnessError, PrivateServer, UnixHTTPConnection, end_server, ipp_items, ipp_message,
                     ipp_parse, merged, processes_with_env, read_text, wait_for)

APP = os.environ.get("QV_PRINTER_APP", "")
DRIVER = "qvlaser"
PRINTER = "qv"
ENDED = (JOB_CANCELED, JOB_ABORTED, JOB_COMPLETED)

class AppError(HarnessError):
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
    ERROR = AppError
    WAIT_TIMEOUT = 120
    ENDED_STATES = ENDED
    GOING_STATES = (JOB_PENDING, JOB_HELD, JOB_PROCESSING)  # held: its document is on its way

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

    def job_attributes(self, job_id):
        return self.job(job_id)

    def cancel(self, job_id, name=PRINTER):
        status, _ = self.ipp(CANCEL_JOB, f"/ipp/print/{name}", [("integer", "job-id", job_id)], local=True)
        return status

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
            response = conn.getresponse()
            page = response.read().decode(errors="replace")
            conn.close()  # the server may end the connection after a page
            token = re.search(r'name="session" value="([^"]*)"', page)
            form = dict(spec["form"], session=token.group(1) if token else "")
            # The token is the browser session's: the session cookie goes with the form.
            cookie = re.search(r"\bsid=[0-9a-f]+", response.getheader("Set-Cookie") or "")
            conn.request("POST", spec["path"], urllib.parse.urlencode(form),
                         {"Content-Type": "application/x-www-form-urlencoded",
                          **({"Cookie": cookie.group(0)} if cookie else {})})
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
