#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# The Printer Application stays live under faults: mixed raster and PDF load from many
# clients never hangs it, a device that refuses its data never gives a completed job, the
# descriptor limit never sends log text to a client, SIGTERM stops it within seconds and
# the job it interrupts prints again, and jobs left waiting for their documents are bounded.
import http.client
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from harness import end_server, merged, read_text, wait_for  # noqa: E402
from papp import (CREATE_JOB, GET_PRINTER_ATTRIBUTES, GET_SYSTEM_ATTRIBUTES, JOB_ABORTED, JOB_CANCELED,  # noqa: E402
                  JOB_COMPLETED, JOB_HELD, JOB_PENDING, JOB_STATE_NAMES, JOB_TAG, OPERATION_TAG, PRINT_JOB, PRINTER,
                  AppError, PrinterApp)
from pdfgen import make_document, write_pdf  # noqa: E402
from rasterdoc import write_raster  # noqa: E402
from transcript import documents_printed  # noqa: E402

BUSY = 0x0507  # server-error-busy: PAPPL streams a raster only to an idle printer
TOO_MANY_JOBS = 0x050B  # server-error-too-many-jobs
SANITIZER_REPORT = re.compile(r"ERROR: AddressSanitizer|runtime error:|WARNING: ThreadSanitizer|ERROR: LeakSanitizer")
# Sanitizer builds run several times slower; the bounds are for liveness, not speed.
SLOW = 4 if os.environ.get("QV_SANITIZED") else 1


def ipp_status(app, operation, path, operation_attrs=(), document=None, timeout=20):
    """(IPP status, operation and job attributes) of one request."""
    status, groups = app.ipp(operation, path, operation_attrs, document=document, timeout=timeout)
    return status, merged(groups, OPERATION_TAG), merged(groups, JOB_TAG)


class Liveness(unittest.TestCase):
    def setUp(self):
        self.work = os.path.join(os.environ.get("QV_TEST_OUTPUT", "/tmp"), f"liveness-{self._testMethodName}")
        os.makedirs(self.work, exist_ok=True)
        self.pdf, _ = make_document(self.work, pages=1)

    def assert_sane_output(self, app):
        report = SANITIZER_REPORT.search(app.output_tail(400))
        self.assertIsNone(report, f"the sanitizers reported a fault:\n{app.output_tail(60)}")

    # 8 clients, each sending PWG raster (retried while the printer is busy) and one-page PDFs
    # in turn. Every request is answered in bounded time, a watcher's Get-Printer-Attributes
    # too, every job ends: each raster accepted or refused busy (that job aborted), each PDF
    # completed by one print-module run.
    def test_mixed_load_never_hangs(self):
        clients, per_client, request_timeout = 8, 30, 20 * SLOW
        raster = write_raster(os.path.join(self.work, "page.pwg"), "pwg", 300, 300, 1, "595x842")
        with PrinterApp({"QVREF_TRANSCRIPT": "{out}/print.tr"}, options=("log-level=info",)) as app:
            problems, outcomes, lock = [], [], threading.Lock()
            done = threading.Event()

            def note(problem):
                with lock:
                    problems.append(problem)
                done.set()

            def client(c):
                path = f"/ipp/print/{PRINTER}"
                for k in range(per_client):
                    if done.is_set():
                        return
                    name = f"c{c}-{k:02d}"
                    try:
                        if (c + k) % 2:
                            # Busy refusals are the abort path under test: retry within bounds.
                            deadline = time.monotonic() + 120 * SLOW
                            while True:
                                status, op, job = ipp_status(app, PRINT_JOB, path, [
                                    ("mimeMediaType", "document-format", "image/pwg-raster"),
                                    ("name", "job-name", name)], raster, request_timeout)
                                if status != BUSY or time.monotonic() > deadline:
                                    break
                                with lock:
                                    outcomes.append(("busy", name, job.get("job-state", [None])[0]))
                                time.sleep(0.02)
                            with lock:
                                outcomes.append(("raster", name, status, job.get("job-id", [None])[0]))
                        else:
                            status, op, job = ipp_status(app, PRINT_JOB, path, [
                                ("mimeMediaType", "document-format", "application/pdf"),
                                ("name", "job-name", name)], self.pdf, request_timeout)
                            if status >= 0x100:
                                note(f"{name}: Print-Job answered 0x{status:04x} {op}")
                                return
                            state = app.wait_job(job["job-id"][0], timeout=60 * SLOW)["job-state"][0]
                            with lock:
                                outcomes.append(("pdf", name, state))
                    except (OSError, http.client.HTTPException, AppError) as e:
                        note(f"{name}: no answer ({type(e).__name__}: {e})")
                        return

            def watch():
                while not done.wait(0.5):
                    try:
                        app.ipp(GET_PRINTER_ATTRIBUTES, f"/ipp/print/{PRINTER}",
                                [("keyword", "requested-attributes", ["printer-state"])], timeout=10 * SLOW)
                    except (OSError, http.client.HTTPException, AppError) as e:
                        note(f"the server stopped answering Get-Printer-Attributes: {e}")

            threads = [threading.Thread(target=client, args=(c,), daemon=True) for c in range(clients)]
            watcher = threading.Thread(target=watch, daemon=True)
            watcher.start()
            for t in threads:
                t.start()
            for t in threads:
                t.join(300 * SLOW)
            done.set()
            watcher.join(30)
            hung = [t for t in threads if t.is_alive()]
            self.assertEqual(problems, [], f"log:\n{app.log_tail()}")
            self.assertEqual(hung, [], "clients still waiting after the time allowed")
            pdfs = [o for o in outcomes if o[0] == "pdf"]
            rasters = [o for o in outcomes if o[0] == "raster"]
            self.assertEqual(len(pdfs) + len(rasters), clients * per_client)
            self.assertEqual({o[2] for o in pdfs}, {JOB_COMPLETED}, pdfs)
            self.assertEqual({o[2] for o in rasters}, {0}, [o for o in rasters if o[2]])
            # A refused raster's job ended aborted, said so in the answer.
            self.assertTrue({o[2] for o in outcomes if o[0] == "busy"} <= {JOB_ABORTED})
            runs = documents_printed(app.path("print.tr"))
            self.assertEqual(sorted(runs), sorted(o[1] for o in pdfs), "print module runs")
            self.assert_sane_output(app)

    # A device that takes nothing: a one-page job, whose print data all waits in the
    # device's buffer until the end, ends aborted with the device's reason, never completed.
    # (The reference raster module writes no print data, so only the PDF path shows it.)
    def test_full_device_never_completes(self):
        small = os.path.join(self.work, "small.pdf")
        write_pdf(small, pages=1)
        self.assertLess(os.path.getsize(small), 8192)
        devices = [("dev-full", ("file-device-directory=/dev",), lambda app: "file:///dev/full", None),
                   ("full-file-system", (), lambda app: f"file://{app.dir}/full?ext=prn", full_tmpfs_wrapper)]
        private_mounts = os.geteuid() == 0 and subprocess.run(["unshare", "-m", "true"]).returncode == 0
        for name, options, uri, wrapper in devices:
            with self.subTest(device=name):
                if wrapper and not private_mounts:
                    self.skipTest("a tmpfs of the test's own needs root and a private mount namespace")
                program = wrapper(self.work) if wrapper else None
                with PrinterApp(options=options, printer=False, app=program) as app:
                    app.add_printer(device=uri(app))
                    attrs = app.wait_job(app.print_file(small, "application/pdf"))
                    self.assertEqual(JOB_STATE_NAMES[attrs["job-state"][0]], "aborted", attrs)
                    self.assertIn("No space left on device", " ".join(attrs.get("job-state-message", [])), attrs)
                    self.assert_sane_output(app)

    # At a descriptor limit of 64, 70 idle connections: the server does not spin on accept,
    # its log rotations (forced by a log grown past its limit) send no log text to any
    # client, and once the connections close it answers and prints again.
    def test_descriptor_limit_sends_no_log_to_clients(self):
        with PrinterApp() as app:
            resource.prlimit(app._server.pid, resource.RLIMIT_NOFILE, (64, 64))
            conns = [socket.create_connection(("localhost", app.port), timeout=10) for _ in range(70)]
            try:
                time.sleep(1)
                before = app.log().count("Unable to accept client connection")
                time.sleep(3)
                spins = app.log().count("Unable to accept client connection") - before
                # Past the log's limit (1 MiB) twice: the first rotation falls back to
                # stderr, the second finds stderr as the old log.
                for path in (app.log_file, os.path.join(app.dir, "server.out")):
                    with open(path, "a") as f:
                        f.write(("padding the log past its limit\n" * 40000))
                    time.sleep(2.5)
                leaked = []
                for conn in conns:
                    conn.setblocking(False)
                    try:
                        data = conn.recv(4096)
                        if data:
                            leaked.append(data[:80])
                    except BlockingIOError:
                        pass
            finally:
                for conn in conns:
                    conn.close()
            self.assertLess(spins, 20, "failed accepts in 3 s: the main loop spins")
            self.assertEqual(leaked, [], "clients received data they never asked for")
            wait_for("the server to answer again", lambda: app.ipp(GET_SYSTEM_ATTRIBUTES, "/ipp/system",
                                                                   timeout=10)[0] < 0x100, 30)
            attrs = app.wait_job(app.print_file(self.pdf, "application/pdf"))
            self.assertEqual(attrs["job-state"][0], JOB_COMPLETED, app.log_tail())
            self.assertIsNone(app._server.poll(), "the server ended")

    # SIGTERM while a job prints (its module held) and others wait for their documents:
    # the server ends within 10 s; after the start the interrupted job prints again, from
    # its start, and the jobs still without documents end once document-timeout passes.
    def test_sigterm_stops_promptly_and_requeues(self):
        env = {"QVREF_TRANSCRIPT": "{out}/print.tr", "QVREF_STALL_AFTER": "3", "QVREF_STALL_FILE": "{out}/go"}
        with PrinterApp(env, options=("document-timeout=2",)) as app:
            printing = app.print_file(self.pdf, "application/pdf", job_name="interrupted")
            queued = app.print_file(self.pdf, "application/pdf", job_name="queued")
            waiting = [merged(app.ipp(CREATE_JOB, f"/ipp/print/{PRINTER}")[1], JOB_TAG)["job-id"][0]
                       for _ in range(3)]
            app.wait_while_processing(printing, "the print module to hold the job",
                                      lambda: "interrupted" in read_text(app.path("print.tr")))
            began = time.monotonic()
            app._server.send_signal(signal.SIGTERM)
            try:
                app._server.wait(10)
            except subprocess.TimeoutExpired:
                self.fail(f"the server still ran 10 s after SIGTERM:\n{app.log_tail()}")
            stopped = time.monotonic() - began
            self.assert_sane_output(app)
            end_server(app._server, app.tag.encode(), term_grace=5)
            with open(app.path("go"), "w"):
                pass
            app.start()
            for job in (printing, queued):
                self.assertEqual(app.wait_job(job)["job-state"][0], JOB_COMPLETED, app.log_tail())
            self.assertEqual(documents_printed(app.path("print.tr")), ["interrupted", "interrupted", "queued"])
            for job in waiting:
                attrs = app.wait_job(job, timeout=30)
                self.assertIn(attrs["job-state"][0], (JOB_CANCELED, JOB_ABORTED), attrs)
            print(f"stopped {stopped:.1f} s after SIGTERM")

    # waiting-jobs-per-client: the next Create-Job is refused while that many of the
    # client's jobs wait for their documents; document-timeout ends them, and the client may
    # create jobs again. Print-Job is never refused for it.
    def test_waiting_jobs_bounded(self):
        with PrinterApp(options=("waiting-jobs-per-client=3", "document-timeout=3")) as app:
            path = f"/ipp/print/{PRINTER}"
            created = []
            for _ in range(3):
                status, _, job = ipp_status(app, CREATE_JOB, path)
                self.assertLess(status, 0x100)
                created.append(job["job-id"][0])
            status, op, _ = ipp_status(app, CREATE_JOB, path, [("name", "job-originating-host-name", "elsewhere")])
            self.assertEqual(status, TOO_MANY_JOBS, op)
            attrs = app.wait_job(app.print_file(self.pdf, "application/pdf"))
            self.assertEqual(attrs["job-state"][0], JOB_COMPLETED)
            for job in created:
                attrs = app.wait_job(job, timeout=30)
                self.assertEqual(attrs["job-state"][0], JOB_CANCELED, attrs)
                self.assertIn("aborted-by-system", attrs["job-state-reasons"])
            status, _, job = ipp_status(app, CREATE_JOB, path)
            self.assertLess(status, 0x100)
            self.assertIn(app.job(job["job-id"][0])["job-state"][0], (JOB_PENDING, JOB_HELD))


def full_tmpfs_wrapper(work):
    """A program that runs the server in a mount namespace of its own, with a full 64 KiB
    tmpfs on <server directory>/full (the state file names the server's directory), and
    everything else as the application itself. Named as the application, so that its
    sub-commands find the server's domain socket."""
    real = os.environ.get("QV_PRINTER_APP", "")
    directory = os.path.join(work, "bin")
    os.makedirs(directory, exist_ok=True)
    program = os.path.join(directory, os.path.basename(real))
    with open(program, "w") as f:
        f.write(f"""#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The server on a full file system: a tmpfs of its own, filled, on the directory "full".
if [ "$1" = server ]; then
  for arg; do case $arg in state-file=*) dir=$(dirname "${{arg#state-file=}}");; esac; done
  exec unshare -m --propagation private sh -c \\
    'mkdir -p "$0/full" && mount -t tmpfs -o size=64k qv-full "$0/full" && {{ cat /dev/zero >"$0/full/fill" 2>/dev/null; exec "$@"; }}' \\
    "$dir" {real} "$@"
fi
exec {real} "$@"
""")
    os.chmod(program, 0o755)
    return program


if __name__ == "__main__":
    unittest.main(verbosity=2)
