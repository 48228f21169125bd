#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# The Printer Application against other local users: a socket squatted in the shared
# temporary directory gets nothing from a user's sub-commands, sub-commands leave no server
# behind, a second server leaves a running one its socket; and directory devices that take
# thousands of jobs of one name or are swapped for a symbolic link under a printer.
import concurrent.futures
import grp
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from papp import (GET_SYSTEM_ATTRIBUTES, JOB_ABORTED, JOB_CANCELED, JOB_COMPLETED, PRINTER, PrinterApp,  # noqa: E402
                  free_port, wait_for)
from pdfgen import write_pdf  # noqa: E402

NOBODY = 65534  # the squatter: a user with no groups
# The second unprivileged user, with no passwd entry (none is needed): one uid per test, so
# that tests run side by side see only their own processes.
VICTIMS = {"test_squatted_socket_receives_nothing": 40001, "test_sub_commands_leave_no_server": 40002}
ENDED = (JOB_ABORTED, JOB_CANCELED, JOB_COMPLETED)
PROGRAM = "qvlaser-printer-app"

# Listens on the socket name given as a squatter would, and reports each connection's
# byte count on a line of its own.
SQUATTER = r"""
import json, os, socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o777)
s.listen(16)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(10)
    n = 0
    try:
        while True:
            data = c.recv(65536)
            if not data:
                break
            n += len(data)
    except OSError:
        pass
    print(json.dumps({"bytes": n}), flush=True)
    c.close()
"""


def admin_group():
    for name in ("lpadmin", "adm", "staff", "users"):
        try:
            return name, grp.getgrnam(name).gr_gid
        except KeyError:
            pass
    raise unittest.SkipTest("no group to make administrators of")


def processes_of(uid):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/status") as f:
                if any(line.startswith("Uid:") and int(line.split()[1]) == uid for line in f):
                    found.append(int(pid))
        except OSError:
            pass
    return found


class LocalUsers(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to act as other users")
        self.victim = VICTIMS.get(self._testMethodName, 40003)
        # Short names: a socket's path has at most 107 bytes.
        self.work = tempfile.mkdtemp(prefix="ql")
        os.chmod(self.work, 0o755)
        # The shared temporary directory of the users below, as /tmp is: sticky, open to all.
        self.tmp = os.path.join(self.work, "t")
        os.mkdir(self.tmp)
        os.chmod(self.tmp, 0o1777)
        # Where the system's server would be: nobody there.
        self.no_server = os.path.join(self.work, "no-server")
        os.mkdir(self.no_server)
        self.home = os.path.join(self.work, "home")
        os.mkdir(self.home)
        os.chown(self.home, self.victim, self.victim)
        self.pdf = write_pdf(os.path.join(self.work, "doc.pdf"))
        os.chmod(self.pdf, 0o644)
        self.squatter = None

    def tearDown(self):
        if self.squatter and self.squatter.poll() is None:
            self.squatter.kill()
            self.squatter.wait()
        for pid in processes_of(self.victim):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.work, ignore_errors=True)

    def as_user(self, uid, argv, snap_common, groups=()):
        """The program run as another user (setpriv, no groups but `groups`) in the shared
        temporary directory, looking for the system's server in snap_common."""
        group_arg = f"--groups={','.join(map(str, groups))}" if groups else "--clear-groups"
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "TMPDIR": self.tmp,
               "SNAP_COMMON": snap_common, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")}
        return subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={uid}", group_arg, *argv], env=env,
                              capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL, cwd=self.home)

    def squat(self, uid):
        """A socket of user nobody's under the name uid's own server would have."""
        path = os.path.join(self.tmp, f"{PROGRAM}{uid}.sock")
        self.squatter = subprocess.Popen(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                                          sys.executable, "-c", SQUATTER, path], stdout=subprocess.PIPE, text=True,
                                         env={"PATH": os.environ.get("PATH", "")})
        self.assertEqual(self.squatter.stdout.readline().strip(), "ready")
        return path

    def squatter_connections(self):
        self.squatter.kill()
        out, _ = self.squatter.communicate()
        return [json.loads(line) for line in out.splitlines() if line.startswith("{")]

    # A user's sub-commands never send a byte to a socket that another user listens on,
    # however it is named: without a server they fail, with the system's they go there.
    def test_squatted_socket_receives_nothing(self):
        app_path = os.environ["QV_PRINTER_APP"]
        self.squat(self.victim)
        for argv in (["submit", "-d", PRINTER, self.pdf],
                     ["add", "-d", "x", "-v", "socket://192.0.2.1", "-m", "qvlaser"], ["printers"]):
            with self.subTest(argv=argv):
                proc = self.as_user(self.victim, [app_path, *argv], self.no_server)
                self.assertNotEqual(proc.returncode, 0, proc.stdout)
                self.assertIn(f"it is served by user {NOBODY}", proc.stderr)
        # Nor does the user's own server take the name over from the squatter.
        server = self.as_user(self.victim, [app_path, "server", "-o", "listen-hostname=localhost", "-o",
                                       f"state-file={self.home}/state", "-o", f"spool-directory={self.home}/spool",
                                       "-o", "private-server=true", "-o", "log-file=-"], self.no_server)
        self.assertNotEqual(server.returncode, 0)
        self.assertIn("Another server is already running on", server.stderr)
        name, gid = admin_group()
        with PrinterApp(options=[f"admin-group={name}"]) as app:
            proc = self.as_user(self.victim, [app_path, "submit", "-d", PRINTER, self.pdf], app.dir, groups=[gid])
            self.assertEqual(proc.returncode, 0, proc.stderr)
            job = int(proc.stdout.strip().rsplit("-", 1)[-1])
            attrs = wait_for("the job to end", lambda: (a := app.job(job))["job-state"][0] in ENDED and a, 60)
            self.assertEqual(attrs["job-state"][0], JOB_COMPLETED)
            self.assertEqual(len(app.device_files()), 1)
        connections = self.squatter_connections()
        self.assertGreaterEqual(len(connections), 4)
        self.assertEqual([c["bytes"] for c in connections], [0] * len(connections))

    # Without a server a sub-command fails and starts none: nothing of the user's is left
    # running, and no socket is left in the temporary directory.
    def test_sub_commands_leave_no_server(self):
        app_path = os.environ["QV_PRINTER_APP"]
        for argv in ([], ["add", "-d", "x", "-v", "socket://192.0.2.1", "-m", "qvlaser"], ["printers"],
                     ["submit", self.pdf]):
            with self.subTest(argv=argv):
                proc = self.as_user(self.victim, [app_path, *argv], self.no_server)
                self.assertNotEqual(proc.returncode, 0, proc.stdout)
                self.assertIn("No server is running", proc.stderr)
        self.assertEqual(processes_of(self.victim), [])
        self.assertEqual([n for n in os.listdir(self.tmp) if n.endswith(".sock")], [])

    # A second server (root's, by hand) beside a running one refuses to start, and the
    # running one keeps its socket: its clients still reach it.
    def test_second_server_leaves_the_socket(self):
        with PrinterApp(printer=False) as app:
            inode = os.stat(app.socket_path).st_ino
            other = os.path.join(app.dir, "other")
            os.mkdir(other)
            second = subprocess.run([app.app, "server", "-o", f"server-port={free_port()}", "-o",
                                     "listen-hostname=localhost", "-o", f"state-file={other}/state", "-o",
                                     f"spool-directory={other}/spool", "-o", "log-file=-", "-o",
                                     "private-server=true"], env=app.environment(), capture_output=True, text=True,
                                    timeout=60, stdin=subprocess.DEVNULL)
            self.assertNotEqual(second.returncode, 0)
            self.assertIn(f"Another server is already running on '{app.socket_path}'.", second.stderr)
            self.assertEqual(os.stat(app.socket_path).st_ino, inode)
            status, _ = app.ipp(GET_SYSTEM_ATTRIBUTES, "/ipp/system", local=True)
            self.assertLess(status, 0x100)


class DirectoryDevices(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qv-papp-local-")
        self.pdf = write_pdf(os.path.join(self.work, "doc.pdf"))

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    # Every job of one name gets a new file, however many came before: the 1000th and the
    # 1500th as the first.
    def test_1500_jobs_of_one_name(self):
        count = 1500
        with PrinterApp() as app:
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                jobs = list(pool.map(lambda _: app.print_file(self.pdf, "application/pdf", job_name="report"),
                                     range(count)))
            self.assertEqual(len(set(jobs)), count)
            wait_for("every job's output", lambda: len(os.listdir(app.device_dir)) >= count, 600, interval=0.5)
            last = wait_for("the last job to end", lambda: (a := app.job(max(jobs)))["job-state"][0] in ENDED and a,
                            60)
            self.assertEqual(last["job-state"][0], JOB_COMPLETED)
            names = set(os.listdir(app.device_dir))
            self.assertEqual(names, {"report.prn"} | {f"report-{k}.prn" for k in range(2, count + 1)})
            self.assertNotIn("File exists", app.log())

    # A device directory swapped for a symbolic link after the printer was added: each job
    # ends aborted with the reason, nothing reaches the link's target, and the queue goes
    # on; once the directory is back the next job prints.
    def test_directory_replaced_by_link(self):
        with PrinterApp() as app:
            secret = os.path.join(self.work, "secret")
            os.mkdir(secret)
            os.rename(app.device_dir, app.device_dir + ".old")
            os.symlink(secret, app.device_dir)
            refused = [app.print_file(self.pdf, "application/pdf") for _ in range(2)]
            for job in refused:
                attrs = wait_for(f"job {job} to end", lambda: (a := app.job(job))["job-state"][0] in ENDED and a, 60)
                self.assertEqual(attrs["job-state"][0], JOB_ABORTED)
                self.assertIn("symbolic link", attrs["job-state-message"][0])
                self.assertIn("aborted-by-system", attrs["job-state-reasons"])
            self.assertEqual(os.listdir(secret), [])
            self.assertNotEqual(app.printer_attributes("printer-state")["printer-state"][0], 5)  # not stopped
            os.unlink(app.device_dir)
            os.rename(app.device_dir + ".old", app.device_dir)
            job = app.print_file(self.pdf, "application/pdf")
            attrs = wait_for(f"job {job} to end", lambda: (a := app.job(job))["job-state"][0] in ENDED and a, 60)
            self.assertEqual(attrs["job-state"][0], JOB_COMPLETED)
            self.assertEqual(len(app.device_files()), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
