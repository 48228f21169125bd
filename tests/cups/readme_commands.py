#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# The README's commands for administrators, run as written: every command block of "For
# administrators" and "The Printer Application" is taken from README.md and run on this
# machine, and what the README says it does is checked. A block that cannot run on one
# machine is listed below with the reason, so that a new block is either run or said not
# to be.
#
# What a test changes in a block, so that it runs inside the build folder and against the
# test's own servers (SUBSTITUTIONS below, applied in that order, and the environment):
#   - the CUPS clients (lpinfo, lpadmin, lp, lpstat, cancel) reach the test's private
#     scheduler: PATH leads to wrappers that add "-h <its socket>";
#   - qvlaser-printer-app is the build's program (a link in PATH); for the trial without the
#     vendor's modules it is the build made to look for its modules in /usr/bin, as the
#     package's program does;
#   - /etc/cups/ppd is the private scheduler's PPD folder; /tmp/, /var/ and /run/ lie under
#     the test's folder (where var/log, var/lib and var/spool exist, as on Debian);
#   - the server's port 8631 is a free port; the network printers socket://192.0.2.10:9100 and
#     socket://printer.example:9100 are a listener of the test on the loopback address;
#   - build/ is this build folder, "-S ." this checkout, build-ref a folder of the test;
#   - report.pdf, doc.pdf, document.pdf and page.ras are documents the test makes;
#   - SNAP_COMMON (where root's server puts its domain socket) is the test's folder, and the
#     scheduler's environment has the reference modules record what they get.
#
# Run by CTest: readme_commands.py ReadmeCommands.test_for_administrators
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import cases  # noqa: E402
import staged  # noqa: E402
from harness import run, wait_for  # noqa: E402
from pdfgen import make_document  # noqa: E402
from scheduler import JOB_CANCELED, JOB_COMPLETED, JOB_STOPPED, PrivateScheduler  # noqa: E402
from staged import BUILD_DIR, SOURCE_DIR, raster_ppd  # noqa: E402
from transcript import attribute_entries  # noqa: E402

README = os.path.join(SOURCE_DIR, "README.md")
CMAKE = os.environ.get("QV_CMAKE", "cmake")
APP = os.environ.get("QV_PRINTER_APP", "")
# The application built to look for its modules in /usr/bin (tests/cups/CMakeLists.txt).
USRBIN_APP = os.environ.get("QV_USRBIN_PRINTER_APP", "")
NOMODULE_FILTER_DIR = os.environ.get("QV_NOMODULE_FILTER_DIR", "")
RASTER_WRITER = os.path.join(BUILD_DIR, "testing", "raster_writer", "qvrasterwrite")
CUPS_CLIENTS = {"lpinfo": "/usr/sbin/lpinfo", "lpadmin": "/usr/sbin/lpadmin", "lp": "/usr/bin/lp",
                "lpstat": "/usr/bin/lpstat", "cancel": "/usr/bin/cancel"}

# The blocks of the two parts by the start of their first command: the test that runs
# them, or why none can.
SECTIONS = ("For administrators", "The Printer Application")
BLOCKS = {
    "lpinfo --device-id": "test_for_administrators",
    "PPD=/etc/cups/ppd/qvlaser.ppd": "test_for_administrators",
    "grep -l 'qvfilters'": "test_for_administrators",
    "sh scripts/setup.sh && sh scripts/papp_demo.sh": None,  # the demo: it installs packages and builds build-papp/
    "qvlaser-printer-app server -o server-port=8631": "test_printer_application",
    "lpadmin -p qvlaser-app": "test_printer_application",
    "systemctl edit qvlaser-printer-app": None,  # the packaged service under systemd
    "cmake -S . -B build-ref": "test_trial_without_vendor_modules",
    "SNAP_COMMON=/tmp/qvtry qvlaser-printer-app add": "test_trial_without_vendor_modules",
}
# A command of a block that is not run here, and why.
NOT_RUN = {
    "apt-get purge": "removing the package is the package check's (scripts/check_packages.sh)",
}


def readme_sections(text):
    """{heading: text} for every ## heading, its ### subsections included."""
    out, name = {}, None
    for line in text.splitlines(keepends=True):
        if line.startswith("## "):
            name = line[3:].strip()
            out[name] = ""
        elif name is not None:
            out[name] += line
    return out


def code_blocks(text):
    """The sh blocks of a text (fenced, indented or not), their indentation removed."""
    blocks = []
    for m in re.finditer(r"^( *)```sh\n(.*?)^\1```", text, re.S | re.M):
        indent = len(m.group(1))
        blocks.append("".join(line[indent:] for line in m.group(2).splitlines(keepends=True)))
    return blocks


def strip_comment(line):
    """A line without its comment (a # after blank space, outside quotes)."""
    quote = None
    for i, c in enumerate(line):
        if quote:
            quote = None if c == quote else quote
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or line[i - 1] in " \t"):
            return line[:i].rstrip(), line[i + 1:].strip()
    return line.rstrip(), ""


def block_commands(block):
    """[(command, comment)]: continued lines joined, comments taken off. A line that is all
    comment (an example of an override) is no command."""
    commands, pending, note = [], "", ""
    quote_open = False
    for raw in block.splitlines():
        line, comment = (raw, "") if quote_open else strip_comment(raw)
        note = note or comment
        pending += line + "\n" if quote_open else line
        quote_open = pending.count("'") % 2 == 1
        if quote_open:
            continue
        if pending.endswith("\\"):
            pending += "\n"  # the shell joins the lines
            continue
        if pending.strip():
            commands.append((pending.strip(), note))
        pending, note = "", ""
    return commands


class Listener:
    """A printer on the network: a loopback port whose connections' bytes are kept."""

    def __init__(self):
        self._socket = socket.create_server(("127.0.0.1", 0))
        self._socket.settimeout(0.2)
        self.port = self._socket.getsockname()[1]
        self.jobs = []
        self._stopping = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stopping and len(self.jobs) < 32:
            try:
                conn, _ = self._socket.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(120)
                data = b""
                try:
                    while chunk := conn.recv(65536):
                        data += chunk
                except OSError:
                    pass
                self.jobs.append(data)

    def close(self):
        self._stopping = True
        self._thread.join(5)
        self._socket.close()


class ReadmeCommands(cases.SchedulerTestCase):
    WORK_PREFIX = "qv-readme-"

    @classmethod
    def setUpClass(cls):
        with open(README, encoding="utf-8") as f:
            sections = readme_sections(f.read())
        cls.blocks = {}
        for name in SECTIONS:
            for block in code_blocks(sections[name]):
                first = block_commands(block)[0][0]
                keys = [k for k in BLOCKS if first.startswith(k)]
                cls.blocks.setdefault(keys[0] if keys else first, []).append(block)

    def setUp(self):
        super().setUp()
        for d in ("tmp", "run", "var/log", "var/lib", "var/spool", "bin"):
            os.makedirs(os.path.join(self.work, d), exist_ok=True)
        self.bin = os.path.join(self.work, "bin")
        self.listener = Listener()
        self.addCleanup(self.listener.close)
        self.port = free_port()
        self.env = dict(os.environ, PATH=f"{self.bin}:{os.environ['PATH']}", USER="root",
                        SNAP_COMMON=os.path.join(self.work, "run"))
        self.servers = []
        self.addCleanup(self.end_servers)

    def end_servers(self):
        for proc in self.servers:
            if proc.poll() is None:
                os.killpg(proc.pid, 15)
                try:
                    proc.wait(70)  # PAPPL waits up to 60 s for active jobs
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, 9)
                    proc.wait()

    # Every block of the two parts is run by one of the tests here, or listed as one that
    # cannot run on one machine.
    def test_every_block_is_covered(self):
        unknown = [first for first in self.blocks if first not in BLOCKS]
        self.assertEqual(unknown, [], "README blocks that no test runs: add them to BLOCKS")
        missing = [k for k in BLOCKS if k not in self.blocks]
        self.assertEqual(missing, [], "blocks the README no longer has")

    # Where the block's commands go: the wrappers and links in PATH.
    def use_scheduler(self, s):
        for name, program in CUPS_CLIENTS.items():
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(f'#!/bin/sh\nexec {program} -h "{s.socket}" "$@"\n')
            os.chmod(path, 0o755)

    def use_app(self, program):
        link = os.path.join(self.bin, "qvlaser-printer-app")
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(program, link)

    def substitute(self, command, ppd_dir=None):
        w = self.work
        pairs = [  # the README's own folders first, then the ones that replace them
            ("/tmp/", f"{w}/tmp/"), ("/var/", f"{w}/var/"), ("/run/", f"{w}/run/"),
            ("$PWD/build-ref", f"{w}/build-ref"), ("-S .", f"-S {SOURCE_DIR}"),
            ("/etc/cups/ppd", ppd_dir or f"{w}/no-ppd-folder"),
            ("socket://192.0.2.10:9100", f"socket://127.0.0.1:{self.listener.port}"),
            ("socket://printer.example:9100", f"socket://127.0.0.1:{self.listener.port}"),
            ("localhost:8631", f"localhost:{self.port}"), ("server-port=8631", f"server-port={self.port}"),
        ]
        for old, new in pairs:
            command = command.replace(old, new)
        command = re.sub(r"(?<![/\w])build-ref", f"{w}/build-ref", command)
        return re.sub(r"(^|\s)build/", lambda m: f"{m.group(1)}{BUILD_DIR}/", command)

    def commands(self, key):
        (block,) = self.blocks[key]
        return block_commands(block)

    def sh(self, command, check=True, env=None):
        proc = subprocess.run(["sh", "-c", command], cwd=self.work, env=env or self.env, capture_output=True,
                              text=True, timeout=300, stdin=subprocess.DEVNULL)
        if check:
            self.assertEqual(proc.returncode, 0, f"{command}\n{proc.stdout}{proc.stderr}")
        return proc

    def start_server(self, command, env=None):
        """A README command that serves until ended, started in the background on a free
        port (another one when some other process took that port first)."""
        for attempt in range(3):
            self.port = free_port()
            text = self.substitute(command)
            out = os.path.join(self.work, f"server{len(self.servers)}.out")
            with open(out, "w") as f:
                proc = subprocess.Popen(["sh", "-c", text], cwd=self.work, env=env or self.env, stdout=f,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
            self.servers.append(proc)

            def answers():
                if proc.poll() is not None:
                    return True
                with socket.socket() as probe:
                    return probe.connect_ex(("127.0.0.1", self.port)) == 0
            wait_for("the server to answer", answers, 30)
            if proc.poll() is None:
                return proc
        with open(out) as f:
            raise AssertionError(f"{text} ended with {proc.returncode}: {f.read()[-2000:]}")

    def run_block(self, key, ppd_dir=None):
        """Runs a block's commands in order. Returns [(command as run, its output)]."""
        results = []
        for command, _ in self.commands(key):
            if any(command.startswith(k) for k in NOT_RUN):
                continue
            text = self.substitute(command, ppd_dir)
            results.append((text, self.sh(text).stdout))
        return results

    def make_documents(self):
        pdf, _ = make_document(self.work, pages=2)  # doc.pdf
        for name in ("report.pdf", "document.pdf"):
            shutil.copy(pdf, os.path.join(self.work, name))

    # "For administrators": the queue found by its device ID, added and printed to with
    # two collated grey copies, a filter run by hand as the scheduler runs it, and the queue
    # removed again.
    def test_for_administrators(self):
        self.make_documents()
        run([RASTER_WRITER, "--format", "cups", "--width", "4958", "--height", "7016", "--colors", "1",
             "--page-size", "595x842", "--pages", "1", os.path.join(self.work, "page.ras")])
        with self.scheduler(QVREF_TRANSCRIPT="{out}/print.tr") as s:
            self.use_scheduler(s)
            ppd_dir = os.path.join(s.dir, "root", "ppd")
            (_, lpinfo_out), _, (_, lp_out) = self.run_block("lpinfo --device-id", ppd_dir)
            self.assertIn(self.commands("lpinfo --device-id")[0][1], lpinfo_out)  # what its comment says
            job = int(lp_out.split()[3].rsplit("-", 1)[1])
            self.assert_job_state(s.wait_job(job), [JOB_COMPLETED], s)
            entries = dict(attribute_entries(s.path("print.tr")))
            self.assertEqual({k: entries.get(k) for k in ("QVCopies", "QVCollate", "QVColorMode")},
                             {"QVCopies": "2", "QVCollate": "true", "QVColorMode": "Gray"}, entries)
            wait_for("the printer to get the job", lambda: self.listener.jobs, 30)
            self.assertTrue(self.listener.jobs[0].startswith(b"%PDF"), self.listener.jobs[0][:40])

            outputs = dict((c.split()[0], o) for c, o in self.run_block("PPD=/etc/cups/ppd/qvlaser.ppd", ppd_dir))
            self.assertTrue(outputs["grep"].startswith("CMD 3 "), outputs["grep"][:200])  # the attribute string
            self.assertRegex(outputs["cat"], r"(?m)^END 3$")  # the raster module's transcript, ended well

            outputs = self.run_block("grep -l 'qvfilters'", ppd_dir)
            self.assertEqual(outputs[0][1].split(), [os.path.join(ppd_dir, "qvlaser.ppd")])
            self.assertNotEqual(self.sh("lpstat -p qvlaser", check=False).returncode, 0)

    # What "For administrators" says of a filter that fails (here qvrastdrv without its
    # raster module): the job stops, is not tried again and the queue goes on, whatever
    # the error policy; "lp -i ID -H restart" prints it again and "cancel ID" removes it.
    def test_filter_failure_stops_only_the_job(self):
        pdf, _ = make_document(self.work, pages=1)
        filters = {name: os.path.join(NOMODULE_FILTER_DIR, name) for name in staged.FILTERS}
        for policy in ("retry-job", "stop-printer"):
            with self.subTest(policy=policy), \
                    PrivateScheduler(filters, model_dir=staged.staged_model_root(),
                                     conf="ErrorPolicy retry-job\nJobRetryInterval 1\n") as s:
                self.use_scheduler(s)
                s.add_queue("qvlaser", ppd=raster_ppd(self.work))
                self.sh(f"lpadmin -p qvlaser -o printer-error-policy={policy}")
                first, second = s.submit("qvlaser", pdf), s.submit("qvlaser", pdf)
                for job in (first, second):
                    attrs = s.wait_job(job)
                    self.assert_job_state(attrs, [JOB_STOPPED], s)
                    self.assertIn("job-completed-with-errors", attrs["job-state-reasons"])
                time.sleep(3)  # three retry intervals
                self.assertEqual(s.job_state(first), JOB_STOPPED)
                self.assertEqual(s.log().count(f"[Job {first}] Job stopped due to filter errors"), 1)
                self.assertIn("idle", self.sh("lpstat -p qvlaser").stdout)
                self.sh(f"lp -i {first} -H restart")
                wait_for("the job to run again",
                         lambda: s.log().count(f"[Job {first}] Job stopped due to filter errors") == 2, 30)
                self.sh(f"cancel {first}")
                wait_for("the job to go", lambda: s.job_state(first) == JOB_CANCELED, 30)

    # Without the vendor's module the document goes to the printer as it is, which holds no
    # copy count: "lp -n 2" prints it once, and once is what is counted.
    def test_unchanged_document_counts_one_copy(self):
        pdf, _ = make_document(self.work, pages=2)
        filters = {name: os.path.join(NOMODULE_FILTER_DIR, name) for name in staged.FILTERS}
        with PrivateScheduler(filters, model_dir=staged.staged_model_root()) as s:
            s.add_queue("qvlaser", model=staged.MODEL_NAME)
            job = s.submit("qvlaser", pdf, "-n", "2")
            attrs = s.wait_job(job)
            self.assert_job_state(attrs, [JOB_COMPLETED], s)
            self.assertEqual(attrs.get("job-impressions-completed"), [2], s.log_tail())
            logged = [l for l in s.page_log().splitlines() if f" {job} [" in l]
            self.assertEqual(len(logged), 1, s.page_log())
            self.assertRegex(logged[0], r"\] total 2 ")

    # "The Printer Application": the server run as the README runs it (its folders made for
    # it), a printer on the network added and printed to, the printer still there after a
    # restart, and a driverless CUPS queue in front of it.
    def test_printer_application(self):
        self.make_documents()
        self.use_app(APP)
        commands = self.commands("qvlaser-printer-app server -o server-port=8631")
        server = commands[0][0]
        self.start_server(server)
        for command, _ in commands[1:]:
            self.sh(self.substitute(command))
        wait_for("the printer to get the job", lambda: self.listener.jobs, 60)
        self.assertTrue(self.listener.jobs[0].startswith(b"%PDF"), self.listener.jobs[0][:40])
        wait_for("the state file", lambda: os.path.exists(f"{self.work}/var/lib/qvlaser/state"), 30)

        self.end_servers()
        self.start_server(server)
        self.assertIn("qvlaser", self.sh("qvlaser-printer-app printers").stdout)

        with self.scheduler() as s:
            self.use_scheduler(s)
            lpadmin, lp = [self.substitute(c) for c, _ in self.commands("lpadmin -p qvlaser-app")]
            self.sh(lpadmin)
            wait_for("the driverless queue's PPD",
                     lambda: os.path.exists(os.path.join(s.dir, "root", "ppd", "qvlaser-app.ppd")), 30)
            job = int(self.sh(lp).stdout.split()[3].rsplit("-", 1)[1])
            self.assert_job_state(s.wait_job(job), [JOB_COMPLETED], s)
            wait_for("the printer to get the driverless job", lambda: len(self.listener.jobs) == 2, 60)
            self.assertTrue(self.listener.jobs[1].startswith(b"%PDF"))
        self.sh("qvlaser-printer-app shutdown")
        wait_for("the server to end", lambda: self.servers[-1].poll() is not None, 70)

    # "Security": a printer on a file: device that the server does not allow is refused
    # with the rule it breaks, not blamed on the driver.
    def test_refused_device_says_why(self):
        self.use_app(APP)
        state = f"{self.work}/var/lib/trial"
        self.start_server("qvlaser-printer-app server -o server-port=8631 -o listen-hostname=localhost "
                          f"-o private-server=true -o state-file={state}/state -o spool-directory={state}/spool")
        refused = self.sh(f"qvlaser-printer-app add -d try -v file://{self.work}/tmp -m qvlaser", check=False)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn(f"Device 'file://{self.work}/tmp' may not be used: file: devices are off; the server allows "
                      "them in one directory given with -o file-device-directory=DIR.", refused.stderr)

    # "Trying the installed packages without the vendor's modules": the reference modules
    # built where the README says, laid over /usr/bin for a server that looks for its
    # modules there, a printer on a folder added over the domain socket, a page printed,
    # what the module received shown, and the server shut down.
    def test_trial_without_vendor_modules(self):
        if not USRBIN_APP:
            self.skipTest("the application is not built")
        self.use_app(USRBIN_APP)
        build, serve = self.commands("cmake -S . -B build-ref")[:2], self.commands("cmake -S . -B build-ref")[2:]
        for command, _ in build:
            self.sh(self.substitute(command).replace("cmake ", f"{CMAKE} ", 1))
        self.assertEqual(sorted(os.listdir(f"{self.work}/build-ref/testing/modules")),
                         ["qvpkmodulezdl4r", "qvrsdrvzdl4"])
        for command, _ in serve[:-1]:
            self.sh(self.substitute(command))
        self.start_server(serve[-1][0])
        add, submit, grep, shutdown = [self.substitute(c) for c, _ in
                                       self.commands("SNAP_COMMON=/tmp/qvtry qvlaser-printer-app add")]
        self.sh(add)
        self.sh(submit)
        # The job is printed a moment after submit returns; a person reads the transcript then.
        transcript = f"{self.work}/tmp/print.tr"
        wait_for("the print module's transcript", lambda: os.path.exists(transcript) and
                 open(transcript, "rb").read().rstrip().endswith(b"END 240"), 60)
        self.assertTrue(self.sh(grep).stdout.startswith("CMD 3 "))
        self.sh(shutdown)
        wait_for("the server to end", lambda: self.servers[-1].poll() is not None, 70)
        printed = os.listdir(f"{self.work}/tmp/qvtry.out")
        self.assertEqual(len(printed), 1, printed)
        self.assertTrue(printed[0].endswith(".prn"), printed)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    cases.main()
