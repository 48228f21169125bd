# A private CUPS scheduler for end-to-end tests: its own configuration, spool, logs and
# filter directory under one temporary directory, reached through a domain socket only;
# and what the Printer Application's harness shares with it.
import http.client
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

SYSTEM_SERVERBIN = "/usr/lib/cups"
SYSTEM_DATADIR = "/usr/share/cups"

# IPP job states.
JOB_PENDING, JOB_HELD, JOB_PROCESSING, JOB_STOPPED, JOB_CANCELED, JOB_ABORTED, JOB_COMPLETED = range(3, 10)
IPP_NOT_POSSIBLE = 0x0404  # client-error-not-possible
JOB_STATE_NAMES = {3: "pending", 4: "held", 5: "processing", 6: "processing-stopped",
                   7: "canceled", 8: "aborted", 9: "completed"}


class SchedulerError(Exception):
    pass


def wait_for(what, predicate, timeout, interval=0.05):
    """Polls predicate until it returns something true; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise SchedulerError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def run(argv, **kwargs):
    """Runs a client program; a failure raises with its output."""
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=120, **kwargs)
    if proc.returncode != 0:
        raise SchedulerError(f"{argv[0]} failed ({proc.returncode}): {proc.stdout}{proc.stderr}")
    return proc.stdout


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


def make_serverbin(directory, filters):
    """A ServerBin: the system's daemons, backends and filters as links, and the filters
    under test ({name: path}) as root-owned copies, mode 0755, as the scheduler demands of
    a program that a PPD names. The directories are 0755 whatever the umask."""
    for sub in ("", "daemon", "backend", "filter"):
        os.makedirs(os.path.join(directory, sub), exist_ok=True)
        os.chmod(os.path.join(directory, sub), 0o755)
    for sub in ("daemon", "backend", "filter"):
        for name in os.listdir(os.path.join(SYSTEM_SERVERBIN, sub)):
            if name not in filters:
                os.symlink(os.path.join(SYSTEM_SERVERBIN, sub, name), os.path.join(directory, sub, name))
    for name, path in filters.items():
        target = os.path.join(directory, "filter", name)
        shutil.copy(path, target)
        os.chmod(target, 0o755)


def raster_only_ppd(source, target):
    """A copy of the driver's PPD without its document filter line: with the raster
    filter alone left, a PDF job takes the raster path."""
    with open(source, encoding="latin-1") as src, open(target, "w", encoding="latin-1") as dst:
        dst.writelines(line for line in src if not (line.startswith("*cupsFilter2:") and "qvpdfdrv" in line))
    return target


class UnixHTTPConnection(http.client.HTTPConnection):
    """HTTP over a server's domain socket, the way its own clients reach it."""

    def __init__(self, path, timeout=30):
        super().__init__("localhost", timeout=timeout)
        self._path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self._path)


def _ipp_attr(tag, name, value):
    """One attribute value: text, or a 4-byte integer when value is an int."""
    name_b = name.encode()
    value_b = struct.pack(">i", value) if isinstance(value, int) else value.encode()
    return struct.pack(">BH", tag, len(name_b)) + name_b + struct.pack(">H", len(value_b)) + value_b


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


def _ipp_groups(body):
    """An IPP response as its status and its attribute groups, each {name: [values]}
    (integers and enums as int, booleans as bool, everything else as text)."""
    status = struct.unpack(">H", body[2:4])[0]
    groups, attrs, last = [], None, None
    for tag, name, raw in ipp_items(body):
        if tag < 0x10:
            attrs, last = {}, None
            groups.append(attrs)
            continue
        if tag in (0x21, 0x23) and len(raw) == 4:
            value = struct.unpack(">i", raw)[0]
        elif tag == 0x22 and len(raw) == 1:
            value = raw != b"\0"
        else:
            value = raw.decode(errors="replace")
        if attrs is None:
            continue
        if name:
            last = name
            attrs[name] = [value]
        elif last:
            attrs[last].append(value)
    return status, groups


def _ipp_request(operation, target, *attrs):
    """The body of a request: operation attributes for root, the target (printer-uri or
    job-uri, as a (name, uri) pair) and more (tag, name, value) triples; a name of "" adds
    a value to the attribute before it."""
    body = (struct.pack(">BBHI", 2, 0, operation, 1) + b"\x01"
            + _ipp_attr(0x47, "attributes-charset", "utf-8")
            + _ipp_attr(0x48, "attributes-natural-language", "en")
            + _ipp_attr(0x45, *target)
            + _ipp_attr(0x42, "requesting-user-name", "root"))
    return body + b"".join(_ipp_attr(*a) for a in attrs) + b"\x03"


def _requested(*names):
    return [(0x44, "requested-attributes" if i == 0 else "", n) for i, n in enumerate(names)]


class PrivateServer:
    """A server of the tests' own under one temporary directory, which goes when the
    server stops unless the environment variable KEEP asks to keep it for a look. In a
    `with` block a server that fails to come up (in _set_up) is stopped at once, so that
    a half-started one leaves nothing behind either. log() is what the server logged."""

    KEEP = ""
    DESCRIPTION = ""  # what the message about a kept directory calls the server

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


class PrivateScheduler(PrivateServer):
    """A cupsd of its own, started as a new session and torn down with everything it started.

    Every process started for a job carries QV_E2E_TAG=<directory> in its environment
    (through SetEnv), which is how leftovers are found, whatever their process group.
    """

    KEEP = "QV_KEEP_CUPSD"
    DESCRIPTION = "private scheduler"

    def __init__(self, filters, env=None, model_dir=None, conf="", system_dirs=False, launcher=()):
        """filters: {name: path} copied into the private filter directory (root-owned, 0755).
        env: variables handed to every filter through SetEnv; "{out}" in a value stands
             for the directory out/, where the filter user may write.
        model_dir: a directory whose contents become the scheduler's model directory.
        conf: more lines for cupsd.conf.
        system_dirs: use the system's ServerBin and DataDir as they are (what packages
             installed there), instead of private copies; filters and model_dir are unused.
        launcher: a command that starts cupsd's command line (appended to it) in a
             changed setting, e.g. a mount namespace; it must end in exec."""
        super().__init__("qv-cupsd-")
        self.socket = os.path.join(self.dir, "cupsd.sock")
        self.error_log = os.path.join(self.dir, "log", "error_log")
        self.tag = f"QV_E2E_TAG={self.dir}".encode()
        self._filters = filters
        self._env = dict(env or {})
        self._model_dir = model_dir
        self._conf = conf
        self._system_dirs = system_dirs
        self._launcher = list(launcher)
        self._cupsd = None

    # Set-up and tear-down.
    def _set_up(self):
        self._lay_out()
        self._start()

    def _lay_out(self):
        d = self.dir
        for sub in ("root", "spool", "spool/tmp", "cache", "state", "log", "data", "out"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        os.chmod(os.path.join(d, "data"), 0o755)
        os.chmod(self.out, 0o1777)  # filters and modules run as the scheduler's user
        serverbin, datadir = SYSTEM_SERVERBIN, SYSTEM_DATADIR
        if not self._system_dirs:
            serverbin, datadir = os.path.join(d, "bin"), os.path.join(d, "data")
            self._lay_out_private_dirs(serverbin, datadir)
        # SetEnv and PassEnv take effect only in cups-files.conf; in cupsd.conf the
        # scheduler merely asks to move them.
        env = [("QV_E2E_TAG", d)] + [(k, v.format(out=self.out)) for k, v in sorted(self._env.items())]
        env_lines = "".join(f"SetEnv {k} {v}\n" for k, v in env)
        self.files_conf = os.path.join(d, "root", "cups-files.conf")
        with open(self.files_conf, "w") as f:
            f.write(f"""ServerRoot {d}/root
ServerBin {serverbin}
DataDir {datadir}
RequestRoot {d}/spool
TempDir {d}/spool/tmp
CacheDir {d}/cache
StateDir {d}/state
ErrorLog {d}/log/error_log
AccessLog {d}/log/access_log
PageLog {d}/log/page_log
Printcap {d}/printcap
FileDevice Yes
User lp
Group lp
SystemGroup root
{env_lines}""")
        # The domain socket is the only listener; no authentication inside the sandbox.
        # JobKillDelay is long so that a filter that ignores the cancellation shows.
        with open(os.path.join(d, "root", "cupsd.conf"), "w") as f:
            f.write(f"""Listen {self.socket}
LogLevel debug
MaxLogSize 0
Browsing No
WebInterface No
DefaultAuthType None
JobKillDelay 120
PreserveJobFiles No
{self._conf}
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  JobPrivateAccess default
  JobPrivateValues default
  SubscriptionPrivateAccess default
  SubscriptionPrivateValues default
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
""")

    def _lay_out_private_dirs(self, serverbin, datadir):
        make_serverbin(serverbin, self._filters)
        # DataDir: the system's MIME database and friends, with a model directory of our own.
        for name in os.listdir(SYSTEM_DATADIR):
            if name != "model":
                os.symlink(os.path.join(SYSTEM_DATADIR, name), os.path.join(datadir, name))
        model = os.path.join(datadir, "model")
        if self._model_dir:
            shutil.copytree(self._model_dir, model)
        else:
            os.makedirs(model)
        for path, _, _ in os.walk(model):
            os.chmod(path, 0o755)  # the scheduler's helper lists it as the filter user

    def _start(self):
        with open(os.path.join(self.dir, "log", "cupsd.out"), "w") as out:
            self._cupsd = subprocess.Popen(
                self._launcher + ["/usr/sbin/cupsd", "-f", "-c", os.path.join(self.dir, "root", "cupsd.conf"), "-s", self.files_conf],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)

        def listening():
            if self._cupsd.poll() is not None:
                raise SchedulerError(f"cupsd exited with {self._cupsd.returncode}: {self.log_tail()}")
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(self.socket)
                return True
            except OSError:
                return False
        wait_for("cupsd to listen", listening, 30)

    def stop(self):
        """Stops cupsd (its whole process group) and every process that carries the tag,
        then removes the directory unless QV_KEEP_CUPSD is set."""
        end_server(self._cupsd, self.tag, term_grace=15)
        self._remove_dir()

    # Queues and jobs through the ordinary clients, aimed at the private socket.
    def client(self, program, *args, **kwargs):
        return run([program, "-h", self.socket, *args], **kwargs)

    def add_queue(self, name, *, ppd=None, model=None):
        """A queue printing to a file under out/; returns the file's path."""
        device = os.path.join(self.out, f"{name}.out")
        source = ["-P", ppd] if ppd else ["-m", model]
        self.client("lpadmin", "-p", name, "-E", "-v", f"file://{device}", *source)
        return device

    def submit(self, queue, document, *options):
        """Submits with lp; returns the job id."""
        out = self.client("lp", "-d", queue, *options, document)
        # "request id is <queue>-<id> (1 file(s))"
        return int(out.split()[3].rsplit("-", 1)[1])

    def _ipp(self, path, what, body, tolerated=()):
        """The response's attribute groups; a failure status not among `tolerated` raises,
        a tolerated one gives None."""
        conn = UnixHTTPConnection(self.socket)
        try:
            conn.request("POST", path, body, {"Content-Type": "application/ipp"})
            status, groups = _ipp_groups(conn.getresponse().read())
        finally:
            conn.close()
        if status in tolerated:
            return None
        if status >= 0x100:
            raise SchedulerError(f"{what}: IPP status 0x{status:04x}")
        return groups

    def job_attributes(self, job_id):
        body = _ipp_request(0x0009, ("job-uri", f"ipp://localhost/jobs/{job_id}"),
                            *_requested("job-state", "job-state-reasons", "job-printer-state-message",
                                        "job-impressions-completed"))
        merged = {}
        for group in self._ipp("/jobs", f"Get-Job-Attributes for job {job_id}", body):
            merged.update(group)
        return merged

    def cancel_job(self, job_id):
        """Cancel-Job, straight over the socket (no client program to start, so the
        moment is kept): True when the scheduler took it, False when the job had ended."""
        body = _ipp_request(0x0008, ("job-uri", f"ipp://localhost/jobs/{job_id}"))
        return self._ipp("/jobs", f"Cancel-Job for job {job_id}", body, tolerated=(IPP_NOT_POSSIBLE,)) is not None

    def jobs(self, which="all", attributes=("job-id", "job-state", "job-state-reasons", "job-name",
                                            "job-printer-uri")):
        """The jobs as {job-id: attributes}: every job the scheduler remembers ("all") or
        the ones not ended yet ("not-completed"); job-id must be among the attributes.
        Without a limit the scheduler lists 500 jobs at most, and with
        job-printer-state-message among the attributes it does whatever the limit (ask
        job_attributes for that one)."""
        body = _ipp_request(0x000A, ("printer-uri", "ipp://localhost/"), (0x44, "which-jobs", which),
                            (0x21, "limit", 2**31 - 1), *_requested(*attributes))
        groups = self._ipp("/", "Get-Jobs", body)
        return {g["job-id"][0]: g for g in groups if "job-id" in g}

    def printer_attributes(self, queue):
        """printer-state, printer-state-reasons, printer-state-message and
        printer-is-accepting-jobs of a queue."""
        body = _ipp_request(0x000B, ("printer-uri", f"ipp://localhost/printers/{queue}"),
                            *_requested("printer-state", "printer-state-reasons", "printer-state-message",
                                        "printer-is-accepting-jobs"))
        merged = {}
        for group in self._ipp(f"/printers/{queue}", f"Get-Printer-Attributes for {queue}", body):
            merged.update(group)
        return merged

    def job_state(self, job_id):
        return self.job_attributes(job_id)["job-state"][0]

    def wait_job(self, job_id, states=(JOB_STOPPED, JOB_CANCELED, JOB_ABORTED, JOB_COMPLETED), timeout=90):
        """Waits until the job reaches one of the states; returns its attributes."""
        def reached():
            attrs = self.job_attributes(job_id)
            return attrs if attrs["job-state"][0] in states else None
        try:
            return wait_for(f"job {job_id} to reach {[JOB_STATE_NAMES[s] for s in states]}", reached, timeout, 0.1)
        except SchedulerError as e:
            raise SchedulerError(f"{e}; now {self.job_attributes(job_id)}; log:\n{self.log_tail()}") from None

    def wait_while_processing(self, job_id, what, predicate, timeout=90):
        """Waits for predicate while the job is still going; a job that ended first fails."""
        def check():
            if predicate():
                return True
            state = self.job_state(job_id)
            if state not in (JOB_PENDING, JOB_PROCESSING):
                raise SchedulerError(f"job {job_id} is {JOB_STATE_NAMES[state]} before {what}:\n{self.log_tail()}")
            return False
        wait_for(what, check, timeout, 0.1)

    # What the scheduler wrote.
    def log(self):
        return read_text(self.error_log)

    def page_log(self):
        return read_text(os.path.join(self.dir, "log", "page_log"))

    def job_processes(self):
        return processes_with_env(self.tag)
