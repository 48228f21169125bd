# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# A private CUPS scheduler for end-to-end tests: its own configuration, spool, logs and
# filter directory under one temporary directory, reached through a domain socket only.
import os
import shutil
import signal
import socket
import subprocess
import sys

# The names the tests import from here, the shared ones among them.
from harness import (IPP_NOT_POSSIBLE, JOB_ABORTED, JOB_CANCELED, JOB_COMPLETED,  # noqa: F401
                     JOB_HELD, JOB_PENDING, JOB_PROCESSING, JOB_STATE_NAMES, JOB_STOPPED, JOB_TAG,
                     OPERATION_TAG, PRINTER_TAG, CANCEL_JOB, GET_JOB_ATTRIBUTES, GET_JOBS,
                     GET_PRINTER_ATTRIBUTES, HarnessError, PrivateServer, UnixHTTPConnection, end_server,
                     ipp_items, ipp_message, merged, post_ipp, processes_with_env, read_text, run, wait_for)

SYSTEM_SERVERBIN = "/usr/lib/cups"
SYSTEM_DATADIR = "/usr/share/cups"

# What the scheduler's harness raises.
SchedulerError = HarnessError


def prepare_run(checkout):
    """Exits with 77 (skipped) where a private scheduler cannot work for the checkout's
    build; makes a time-out in CTest, which ends the run with SIGTERM, unwind, so that the
    scheduler goes too."""
    if os.geteuid() != 0:
        # The scheduler demands root-owned filters and runs them as its own user.
        print("skipped: a private scheduler needs root")
        sys.exit(77)
    # The scheduler's filter user must reach the modules; a checkout below a private
    # folder (above the checkout itself) cannot give it that, whatever the build does.
    folder = os.path.dirname(os.path.abspath(checkout or "."))
    while folder != "/":
        if not os.stat(folder).st_mode & 0o001:
            print(f"skipped: {folder} is not searchable by others, so the filter user cannot reach the modules")
            sys.exit(77)
        folder = os.path.dirname(folder)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))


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


def _requested(*names):
    return ("keyword", "requested-attributes", list(names))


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
        # A sanitizer build's filters and modules run with the tests' sanitizer options.
        env += [(k, os.environ[k]) for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")
                if k in os.environ and k not in self._env]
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

    def _ipp(self, operation, path, what, target, operation_attrs=(), tolerated=()):
        """The response's attributes, every group's in one dict; a failure status not among
        `tolerated` raises, a tolerated one gives None."""
        message = ipp_message(operation, 1, target, operation_attrs)
        _, status, groups = post_ipp(UnixHTTPConnection(self.socket), path, message)
        if status in tolerated:
            return None
        if status >= 0x100:
            raise SchedulerError(f"{what}: IPP status 0x{status:04x}")
        return groups

    @staticmethod
    def _job_uri(job_id):
        return ("job-uri", f"ipp://localhost/jobs/{job_id}")

    def job_attributes(self, job_id):
        groups = self._ipp(GET_JOB_ATTRIBUTES, "/jobs", f"Get-Job-Attributes for job {job_id}", self._job_uri(job_id),
                           [_requested("job-state", "job-state-reasons", "job-printer-state-message",
                                       "job-impressions-completed")])
        return merged(groups, JOB_TAG)

    def cancel_job(self, job_id):
        """Cancel-Job, straight over the socket (no client program to start, so the
        moment is kept): True when the scheduler took it, False when the job had ended."""
        return self._ipp(CANCEL_JOB, "/jobs", f"Cancel-Job for job {job_id}", self._job_uri(job_id),
                         tolerated=(IPP_NOT_POSSIBLE,)) is not None

    def jobs(self, which="all", attributes=("job-id", "job-state", "job-state-reasons", "job-name",
                                            "job-printer-uri")):
        """The jobs as {job-id: attributes}: every job the scheduler remembers ("all") or
        the ones not ended yet ("not-completed"); job-id must be among the attributes.
        Without a limit the scheduler lists 500 jobs at most, and with
        job-printer-state-message among the attributes it does whatever the limit (ask
        job_attributes for that one)."""
        groups = self._ipp(GET_JOBS, "/", "Get-Jobs", ("printer-uri", "ipp://localhost/"),
                           [("keyword", "which-jobs", which), ("integer", "limit", 2**31 - 1),
                            _requested(*attributes)])
        return {g["job-id"][0]: g for tag, g in groups if tag == JOB_TAG and "job-id" in g}

    def printer_attributes(self, queue):
        """printer-state, printer-state-reasons, printer-state-message and
        printer-is-accepting-jobs of a queue."""
        groups = self._ipp(GET_PRINTER_ATTRIBUTES, f"/printers/{queue}", f"Get-Printer-Attributes for {queue}",
                           ("printer-uri", f"ipp://localhost/printers/{queue}"),
                           [_requested("printer-state", "printer-state-reasons", "printer-state-message",
                                       "printer-is-accepting-jobs")])
        return merged(groups, PRINTER_TAG)

    def job_state(self, job_id):
        return self.job_attributes(job_id)["job-state"][0]

    # What the scheduler wrote.
    def log(self):
        return read_text(self.error_log)

    def page_log(self):
        return read_text(os.path.join(self.dir, "log", "page_log"))

    def job_processes(self):
        return processes_with_env(self.tag)
