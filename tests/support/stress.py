# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# The Printer Application under load: one-page PDFs sent back to back, then from several
# clients at once, to one printer. Every Print-Job is accepted, every job is completed once
# by one run of the print module (counted from the reference module's transcript), the
# server lives throughout and ends in good time on SIGTERM. Run by the test
# printer_app.stress (tests/printer_app/papp_stress.py) and by the package check against
# the installed application.
import collections
import re
import signal
import subprocess
import tempfile
import threading
import time

from papp import GET_JOBS, JOB_TAG, PRINTER, AppError, PrinterApp
from pdfgen import make_document
from scheduler import JOB_COMPLETED, JOB_STATE_NAMES, read_text
from transcript import documents_printed

BACK_TO_BACK = 100
CLIENTS = 4
CONCURRENT = 100
STOP_WITHIN = 15
# How long all jobs of one round may take to end; a sanitizer build on a busy machine is slow.
ROUND_LIMIT = 900
# What a sanitizer prints when it finds a fault in the server.
SANITIZER_REPORT = re.compile(r"ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer|WARNING: ThreadSanitizer")


class Failed(Exception):
    pass


class EndedJobs:
    """Watches the printer's completed jobs from a thread of its own, so that each job's end
    is seen while PAPPL still keeps it (it forgets the oldest beyond 100), and notes when the
    server is gone."""

    def __init__(self, app):
        self.app = app
        self.ended = {}
        self.problem = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        while not self._stop.is_set():
            self.poll()
            self._stop.wait(1)

    def poll(self):
        if self.app._server.poll() is not None:
            self.problem = f"the server exited with {self.app._server.returncode}"
            return
        try:
            status, groups = self.app.ipp(GET_JOBS, f"/ipp/print/{PRINTER}", [
                ("keyword", "which-jobs", "completed"),
                ("keyword", "requested-attributes", ["job-id", "job-state"])])
        except (OSError, AppError) as e:
            try:
                self.app._server.wait(2)
                self.problem = f"the server exited with {self.app._server.returncode}"
            except subprocess.TimeoutExpired:
                self.problem = f"Get-Jobs failed: {e}"
            return
        for tag, attrs in groups:
            if tag == JOB_TAG and "job-id" in attrs:
                self.ended.setdefault(attrs["job-id"][0], attrs["job-state"][0])

    def wait(self, jobs, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and self.problem is None:
            if all(job in self.ended for job in jobs):
                return
            time.sleep(0.5)
        if self.problem is None:
            missing = sorted(job for job in jobs if job not in self.ended)
            self.problem = f"jobs {missing[:10]}{'...' if len(missing) > 10 else ''} had not ended after {limit} s"

    def stop(self):
        self._stop.set()
        self._thread.join(10)


def submit(app, pdf, names, accepted, refused):
    for name in names:
        try:
            accepted[app.print_file(pdf, "application/pdf", job_name=name)] = name
        except (OSError, AppError) as e:
            refused.append(f"{name}: {e}")


def stress(app_program=None):
    """Runs both rounds against a server of its own; returns a summary line or raises Failed."""
    with tempfile.TemporaryDirectory(prefix="qv-papp-stress-") as work:
        pdf, _ = make_document(work, pages=1)
        # The job log at info level, so that the whole run stays in the log file and its one
        # rotated copy, where each job's end is counted.
        with PrinterApp({"QVREF_TRANSCRIPT": "{out}/print.tr"}, app=app_program, options=("log-level=info",)) as app:
            watcher = EndedJobs(app)
            accepted, refused = {}, []
            started = time.monotonic()
            try:
                submit(app, pdf, [f"seq-{k:03d}" for k in range(BACK_TO_BACK)], accepted, refused)
                watcher.wait(list(accepted), ROUND_LIMIT)
                rounds = [time.monotonic() - started]
                started = time.monotonic()
                clients = [threading.Thread(target=submit, args=(
                    app, pdf, [f"par-{c}-{k:03d}" for k in range(c, CONCURRENT, CLIENTS)], accepted, refused))
                    for c in range(CLIENTS)]
                for client in clients:
                    client.start()
                for client in clients:
                    client.join()
                watcher.wait(list(accepted), ROUND_LIMIT)
                rounds.append(time.monotonic() - started)
            finally:
                watcher.stop()
            names = sorted(accepted.values())
            problems = [watcher.problem] if watcher.problem else []
            if refused or len(names) != BACK_TO_BACK + CONCURRENT:
                problems.append(f"{len(refused)} Print-Job requests failed: {refused[:5]}")
            states = collections.Counter(JOB_STATE_NAMES[s] for s in watcher.ended.values())
            if set(states) - {JOB_STATE_NAMES[JOB_COMPLETED]}:
                problems.append(f"jobs ended {dict(states)}, not all completed")
            runs = collections.Counter(documents_printed(app.path("print.tr")))
            wrong = {name: runs[name] for name in names if runs[name] != 1}
            wrong.update({name: n for name, n in runs.items() if name not in names})
            if wrong:
                problems.append(f"{sum(runs.values())} print module runs for {len(names)} jobs; not once: "
                                f"{dict(list(wrong.items())[:10])}")
            log = read_text(app.log_file + ".O") + app.log()
            ends = collections.Counter(re.findall(r"\[Job (\d+)\] (?:Completed|Canceled|Aborted), ", log))
            if len(ends) != len(names):
                problems.append(f"the log tells of {len(ends)} job ends for {len(names)} jobs")
            twice = {job: n for job, n in ends.items() if n > 1}
            if twice:
                problems.append(f"jobs that ended more than once: {twice}")

            alive = app._server.poll() is None
            stopped = None
            if alive:
                began = time.monotonic()
                app._server.send_signal(signal.SIGTERM)
                try:
                    app._server.wait(STOP_WITHIN)
                    stopped = time.monotonic() - began
                except subprocess.TimeoutExpired:
                    problems.append(f"the server was still running {STOP_WITHIN} s after SIGTERM")
            elif not watcher.problem:
                problems.append(f"the server exited with {app._server.returncode}")
            report = SANITIZER_REPORT.search(app.output_tail(400))
            if report:
                problems.append(f"the sanitizers reported a fault:\n{app.output_tail(60)}")
            if problems:
                raise Failed("\n".join(problems) + f"\nlog:\n{app.log_tail()}")
            return (f"{len(names)} jobs completed, one module run each: {BACK_TO_BACK} back to back in "
                    f"{rounds[0]:.0f} s, {CONCURRENT} from {CLIENTS} clients in {rounds[1]:.0f} s; "
                    f"stopped {stopped:.1f} s after SIGTERM")
