#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# The Printer Application as a lasting service, by fault injection: SIGKILLs under mixed
# PDF and PWG raster load, thousands of jobs on one server, a thousand held jobs, a state
# folder that cannot be written, a second server on the same state. Every job is counted:
# submitted, answered, ended (with its reasons) and matched to the reference modules' runs.
#
# QV_DURABLE_SEED=N repeats a run's random choices (the seed is printed); QV_KEEP_PAPP=1
# keeps the servers' directories.
import collections
import http.client
import os
import random
import re
import signal
import statistics
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from pdfgen import make_document  # noqa: E402
from job_stream import stream_jobs  # noqa: E402
from stress import SANITIZER_REPORT  # noqa: E402
from transcript import documents_printed  # noqa: E402
from papp import (DELETE_PRINTER, DRIVER, GET_JOBS, JOB_ABORTED, JOB_CANCELED, JOB_COMPLETED, JOB_HELD,  # noqa: E402
                  JOB_STATE_NAMES, JOB_TAG, OPERATION_TAG, PRINT_JOB, SET_PRINTER_ATTRIBUTES, AppError,
                  PrinterApp, merged, read_text, wait_for)

RASTER_WRITER = os.environ.get("QV_RASTER_WRITER", "")
# A sanitizer build: its allocator keeps freed memory and slows as it does, so rates and
# memory are not compared there.
SANITIZED = bool(os.environ.get("QV_SANITIZED"))
SERVER_ERROR_BUSY = 0x0507
ENDED = (JOB_CANCELED, JOB_ABORTED, JOB_COMPLETED)
# What a state that did not load, or loaded in part, leaves in the log.
LOAD_TROUBLE = re.compile(r"Bad \w+ definition|Unknown (?:printer )?directive|Unable to open system state|"
                          r"No saved state|Error creating job")


def seed():
    value = int(os.environ.get("QV_DURABLE_SEED") or random.SystemRandom().randrange(1 << 32))
    print(f"seed {value} (QV_DURABLE_SEED={value} repeats this run)", flush=True)
    return value


def pwg_raster(directory):
    path = os.path.join(directory, "page.pwg")
    subprocess.run([RASTER_WRITER, "--format", "pwg", "--width", "600", "--height", "800", "--colors", "1",
                    "--page-size", "595x842", "--pages", "1", path], check=True)
    os.chmod(path, 0o644)
    return path


def raster_runs(transcript):
    """The job title of each run of the raster module (its fifth argument), in order."""
    return [line.split(" ", 2)[2] for line in read_text(transcript).splitlines() if line.startswith("ARGV 5 ")]


def history(app, printer):
    """Every job the printer keeps: {job id: (name, state, reasons)}."""
    status, groups = app.ipp(GET_JOBS, f"/ipp/print/{printer}", [
        ("keyword", "which-jobs", "all"),
        ("keyword", "requested-attributes", ["job-id", "job-name", "job-state", "job-state-reasons"])],
        local=True)
    if status >= 0x100:
        raise AppError(f"Get-Jobs on {printer}: IPP status 0x{status:04x}")
    return {a["job-id"][0]: (a.get("job-name", [None])[0], a["job-state"][0], a.get("job-state-reasons", []))
            for tag, a in groups if tag == JOB_TAG and "job-id" in a}


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class Submissions:
    """What the clients sent and what each was told, shared by the client threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.rows = []  # dict(name, printer, kind, outcome, job, cycle)

    def add(self, **row):
        with self.lock:
            self.rows.append(row)

    def by(self, outcome):
        with self.lock:
            return [r for r in self.rows if r["outcome"] == outcome]


def submit_one(app, printer, document, fmt, name):
    """One Print-Job: ("ok", id), ("busy", None), ("refused", status) or ("unanswered", None)."""
    try:
        status, groups = app.ipp(PRINT_JOB, f"/ipp/print/{printer}", [
            ("mimeMediaType", "document-format", fmt), ("name", "job-name", name)], document=document, timeout=30)
    except (OSError, http.client.HTTPException, AppError):
        return "unanswered", None
    if status < 0x100:
        return "ok", merged(groups, JOB_TAG)["job-id"][0]
    return ("busy", None) if status == SERVER_ERROR_BUSY else ("refused", status)


class CheckedApp(PrinterApp):
    """A PrinterApp that keeps what a sanitizer reported in its servers' output, read
    each time a server stops, before the directory goes."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.reports = []

    def stop(self, remove=True):
        super().stop(remove=False)
        if SANITIZER_REPORT.search(read_text(os.path.join(self.dir, "server.out"))):
            self.reports.append(self.output_tail(60))
        if remove:
            self._remove_dir()


class DurableService(unittest.TestCase):
    def setUp(self):
        import tempfile
        self.work = tempfile.mkdtemp(prefix="qv-durable-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.work])

    def server(self, *args, **kwargs):
        """A CheckedApp whose sanitizer reports fail the test once it has stopped."""
        app = CheckedApp(*args, **kwargs)
        self.addCleanup(lambda: self.assertEqual(app.reports, [], "the sanitizers reported a fault"))
        return app

    # SIGKILLs at random moments under PDF and raster load from several clients, on two
    # printers whose defaults keep changing; each time the server comes back on the same
    # state and spool. The state loads whole each time with both printers and the last
    # defaults answered; every job answered successful-ok ends, recorded once, printed
    # once, or twice when it was printing at a kill.
    def test_crash_loses_nothing_accepted(self):
        kills, rng = 20, random.Random(seed())
        printers = ("left", "right")
        pdf, _ = make_document(self.work, pages=1)
        raster = pwg_raster(self.work)
        env = {"QVREF_TRANSCRIPT": "{out}/print.tr", "QVREF_RASTER_DIR": "{out}", "QVREF_RASTER_IMAGES": "0"}
        # Every job's end stays in the history for the count at the end.
        with self.server(env, printer=False, options=("log-level=warn", "max-completed-jobs=100000")) as app:
            for name in printers:
                os.makedirs(os.path.join(app.dir, name))
                app.add_printer(name, f"file://{os.path.join(app.dir, name)}?ext=prn")
            qualities = app.printer_attributes("print-quality-supported", name=printers[0])["print-quality-supported"]
            modes = app.printer_attributes("print-color-mode-supported",
                                           name=printers[1])["print-color-mode-supported"]
            settings = {printers[0]: ("enum", "print-quality-default", qualities),
                        printers[1]: ("keyword", "print-color-mode-default", modes)}
            answered = {}  # printer: the default last answered successful-ok
            asked = {}  # printer: the default asked for and not (yet) answered
            sent = Submissions()
            stop = threading.Event()
            cycle = [0]

            def set_default(printer):
                tag, attr, values = settings[printer]
                value = rng.choice([v for v in values if v != answered.get(printer)] or values)
                asked[printer] = value
                try:
                    status, _ = app.ipp(SET_PRINTER_ATTRIBUTES, f"/ipp/print/{printer}",
                                        printer_attrs=[(tag, attr, value)], local=True, timeout=30)
                except (OSError, http.client.HTTPException, AppError):
                    return
                if status < 0x100:
                    answered[printer] = value
                    asked.pop(printer, None)

            def client(index, kind):
                k = 0
                while not stop.is_set():
                    printer = printers[(index + k) % 2]
                    name = f"{kind}{index}-{k}"
                    k += 1
                    document, fmt = (pdf, "application/pdf") if kind == "p" else (raster, "image/pwg-raster")
                    outcome, job = submit_one(app, printer, document, fmt, name)
                    sent.add(name=name, printer=printer, kind=kind, outcome=outcome, job=job, cycle=cycle[0])
                    if outcome in ("busy", "unanswered"):
                        time.sleep(0.02)  # a busy printer or a server on its way back
                    elif kind == "p":
                        # Leaves the printers idle now and then, for raster to get in (a
                        # sanitizer build prints each PDF several times slower).
                        time.sleep(0.15 if SANITIZED else 0.03)

            def check_state():
                text = read_text(app.state)
                self.assertTrue(text.endswith("</Printer>\n") and text.count("<Printer ") == 2,
                                f"the state is not whole after kill {cycle[0]}:\n{text[-400:]}")
                for printer in printers:
                    tag, attr, _ = settings[printer]
                    got = app.printer_attributes(attr, name=printer).get(attr, [None])[0]
                    self.assertIsNotNone(got, f"printer {printer} lost after kill {cycle[0]}")
                    may = {answered.get(printer), asked.get(printer)} - {None}
                    if may:
                        self.assertIn(got, may, f"{printer}'s {attr} after kill {cycle[0]}")
                        answered[printer] = got
                        asked.pop(printer, None)

            for printer in printers:
                set_default(printer)
            threads = [threading.Thread(target=client, args=(i, kind), daemon=True)
                       for i, kind in enumerate(("p", "p", "r", "r"))]
            for thread in threads:
                thread.start()
            try:
                for cycle[0] in range(1, kills + 1):
                    deadline = time.monotonic() + rng.uniform(0.2, 1.5)
                    while time.monotonic() < deadline:
                        set_default(rng.choice(printers))
                        time.sleep(rng.uniform(0.05, 0.3))
                    app._server.send_signal(signal.SIGKILL)
                    app._server.wait(30)
                    app.start()
                    check_state()
                # Load goes on a moment on the last start, then every job is left to end.
                time.sleep(1)
            finally:
                stop.set()
                for thread in threads:
                    thread.join(60)

            def all_ended():
                jobs = {p: history(app, p) for p in printers}
                return jobs if all(s in ENDED for h in jobs.values() for _, s, _ in h.values()) else None
            jobs = wait_for("every job to end", all_ended, 300, 0.5)
            self.assertEqual(LOAD_TROUBLE.findall(app.log()), [], "the state did not load whole")

            runs = collections.Counter(documents_printed(app.path("print.tr")))
            runs.update(raster_runs(os.path.join(app.out, "transcript.txt")))
            kept = {}  # name: (printer, id, state, reasons)
            for printer, h in jobs.items():
                for job, (name, state, reasons) in h.items():
                    self.assertNotIn(name, kept, f"job {name} is in the history twice")
                    kept[name] = (printer, job, state, reasons)
            problems = []
            ok = sent.by("ok")
            ids = collections.Counter((r["printer"], r["job"]) for r in ok)
            problems += [f"job id {job} on {p} given to {n} accepted jobs" for (p, job), n in ids.items() if n > 1]
            ended = collections.Counter()
            for row in ok:
                name = row["name"]
                if name not in kept or kept[name][:2] != (row["printer"], row["job"]):
                    problems.append(f"{name} (job {row['job']} on {row['printer']}, answered successful-ok in "
                                    f"cycle {row['cycle']}) is lost: {kept.get(name)}")
                    continue
                state, reasons = kept[name][2], kept[name][3]
                ended[(JOB_STATE_NAMES[state], row["kind"], *sorted(set(reasons) - {"none"}))] += 1
                if state == JOB_COMPLETED and runs[name] not in (1, 2):
                    problems.append(f"{name} completed after {runs[name]} module runs")
                if state != JOB_COMPLETED and not set(reasons) - {"none"}:
                    problems.append(f"{name} ended {JOB_STATE_NAMES[state]} without a reason")
            for row in sent.by("busy"):
                if runs[row["name"]]:
                    problems.append(f"{row['name']} was refused busy and printed")
            submitted = {r["name"] for r in sent.rows}
            problems += [f"{name} printed {n} times" for name, n in runs.items() if n > 2]
            problems += [f"module run for {name}, never sent" for name in runs if name not in submitted]
            twice = sorted(name for name, n in runs.items() if n == 2)
            if len(twice) > kills * len(printers):
                problems.append(f"{len(twice)} jobs printed twice in {kills} kills: {twice[:10]}")
            unanswered = sent.by("unanswered")
            problems += [f"{r['name']} (unanswered) is still {JOB_STATE_NAMES[kept[r['name']][2]]}"
                         for r in unanswered if r["name"] in kept and kept[r["name"]][2] not in ENDED]
            self.assertEqual(problems[:20], [], f"{len(problems)} problems")
            kinds = collections.Counter(r["kind"] for r in ok)
            self.assertGreater(kinds["p"], kills, "too few PDF jobs were accepted to mean anything")
            self.assertGreater(kinds["r"], 0 if SANITIZED else kills,
                               "too few raster jobs were accepted to mean anything")
            print(f"{kills} kills: {len(sent.rows)} jobs sent, {len(ok)} answered successful-ok "
                  f"({kinds['p']} PDF, {kinds['r']} raster), {len(sent.by('busy'))} refused busy, "
                  f"{len(unanswered)} unanswered; ended {dict(ended)}; {len(twice)} printed twice")

    # 5000 one-page PDFs on one server from four clients that keep the queue short: the
    # last 500 run at no less than 0.9 times the rate of the first 500, the server's memory
    # and its state file stay bounded, every job completes after one module run.
    def test_long_run_costs_the_same_per_job(self):
        # A sanitizer build looks for memory errors only: fewer jobs show them as well.
        total, window, clients, backlog = (2000 if SANITIZED else 5000), 500, 4, 40
        pdf, _ = make_document(self.work, pages=1)
        with self.server({"QVREF_TRANSCRIPT": "{out}/print.tr"}, options=("log-level=warn",)) as app:
            samples = []  # (completed, rss KiB, state bytes)

            def sample(n):
                if n >= 1000 * (len(samples) + 1):
                    samples.append((n, rss_kib(app._server.pid), os.path.getsize(app.state)))

            run = stream_jobs(app, pdf, total, (window, total - window, total), clients=clients, backlog=backlog,
                              on_poll=sample)
            self.assertEqual(run.problems, [], f"{app.log_tail()}; the server's status: {app._server.poll()}")
            self.assertEqual(run.refused[:5], [])
            self.assertEqual(len(run.accepted), total)
            missing = sorted(set(run.accepted) - set(run.ended))
            self.assertEqual(missing[:10], [], f"{len(missing)} jobs not seen ending")
            states = collections.Counter(JOB_STATE_NAMES[run.ended[j]] for j in run.accepted)
            self.assertEqual(dict(states), {"completed": total})
            runs = collections.Counter(documents_printed(app.path("print.tr")))
            wrong = {name: runs[name] for name in run.accepted.values() if runs[name] != 1}
            self.assertEqual(len(wrong), 0, f"not printed once: {dict(list(wrong.items())[:10])}")
            first, last = run.per_minute(0, window), run.per_minute(total - window, total)
            print(f"{total} jobs: first {window} at {first:.0f} jobs/min, last {window} at "
                  f"{last:.0f} jobs/min; (completed, RSS KiB, state bytes): {samples}")
            (_, rss0, state0), (_, rss1, state1) = samples[0], samples[-1]
            if not SANITIZED:
                self.assertGreaterEqual(last, 0.9 * first, "the last jobs ran slower than the first")
                # The history is full (100 jobs) from the first thousand on: what grows
                # after that grows with every job.
                self.assertLess(rss1 - rss0, 2048, f"RSS grew from {rss0} to {rss1} KiB")
            self.assertLess(state1, 1.5 * state0 + 4096, f"the state grew from {state0} to {state1} bytes")

    # 1000 held jobs: the last hundred are queued at about the cost of the first hundred
    # (each job's attributes written once, not again at every save).
    def test_held_jobs_queue_in_linear_time(self):
        total = 1000
        pdf, _ = make_document(self.work, pages=1)
        with self.server({"QVREF_TRANSCRIPT": "{out}/print.tr"}, options=("log-level=warn",)) as app:
            costs, ids = [], []
            for k in range(total):
                began = time.monotonic()
                ids.append(app.print_file(pdf, "application/pdf", job_name=f"held-{k}",
                                          job_attrs=[("keyword", "job-hold-until", "indefinite")]))
                costs.append(time.monotonic() - began)
            first, last = statistics.median(costs[:100]), statistics.median(costs[-100:])
            print(f"{total} held jobs: median Print-Job {first * 1000:.1f} ms for the first 100, "
                  f"{last * 1000:.1f} ms for the last 100")
            held = [j for j, (_, state, _) in history(app, "qv").items() if state == JOB_HELD]
            self.assertEqual(sorted(held), sorted(ids))
            self.assertEqual(documents_printed(app.path("print.tr")), [])
            self.assertLess(last, 3 * first + 0.002, "queueing grows with the jobs queued")
            app._server.kill()  # 1000 held jobs would keep a SIGTERM waiting

    # A state folder that cannot be written: every administrative change is refused with
    # the reason (the add sub-command fails), jobs still print, the old state stays whole;
    # once the folder can be written the state catches up by itself and a restart finds
    # what was done since.
    def test_unwritable_state_folder_refuses_administration(self):
        pdf, _ = make_document(self.work, pages=1)
        with self.server({"QVREF_TRANSCRIPT": "{out}/print.tr"}, printer=False) as app:
            folder = os.path.join(app.dir, "statedir")
            os.makedirs(folder)
            app.state = os.path.join(folder, "state")
            app.restart()
            app.add_printer()
            saved = read_text(app.state)
            lock, unlock = self.unwritable(folder)
            try:
                lock()
                job = app.print_file(pdf, "application/pdf", job_name="while-unwritable")
                self.assertEqual(app.wait_job(job)["job-state"][0], JOB_COMPLETED)
                os.makedirs(os.path.join(app.dir, "second"))
                added = app.command("add", "-d", "second", "-v", f"file://{app.dir}/second?ext=prn", "-m", DRIVER,
                                    check=False)
                self.assertNotEqual(added.returncode, 0, added.stdout + added.stderr)
                self.assertRegex(added.stdout + added.stderr, "cannot write in the state's folder")
                for operation, path, attrs in (
                        (SET_PRINTER_ATTRIBUTES, "/ipp/print/qv",
                         dict(printer_attrs=[("keyword", "print-color-mode-default", "monochrome")])),
                        (DELETE_PRINTER, "/ipp/system", dict(operation_attrs=[("integer", "printer-id", 1)]))):
                    status, groups = app.ipp(operation, path, local=True, **attrs)
                    self.assertGreaterEqual(status, 0x400)
                    message = merged(groups, OPERATION_TAG).get("status-message", [""])[0]
                    self.assertRegex(message, rf"cannot write in the state's folder \"{folder}\": "
                                              r"(Permission denied|Operation not permitted)")
                self.assertEqual(read_text(app.state), saved)
                self.assertTrue(app.printer_attributes("printer-name"))
            finally:
                unlock()
            self.assertNotIn("(null)", app.log())
            self.assertRegex(app.log(), r"Unable to create system state file '[^']*': "
                                        r"(Permission denied|Operation not permitted)")
            wait_for("the state to be saved again", lambda: "again." in app.log(), 30)
            app.add_printer("second", f"file://{app.dir}/second?ext=prn")
            app.restart()
            self.assertTrue(app.printer_attributes("printer-name", name="second"))
            names = {name for name, _, _ in history(app, "qv").values()}
            self.assertIn("while-unwritable", names)

    def unwritable(self, folder):
        """Functions that make the folder unwritable and writable again: its mode for a user,
        the immutable flag for root (whom modes do not stop); skips where neither works."""
        if os.geteuid() != 0:
            return (lambda: os.chmod(folder, 0o555)), (lambda: os.chmod(folder, 0o755))

        def chattr(flag):
            return subprocess.run(["chattr", flag, folder], capture_output=True).returncode == 0
        if not chattr("+i"):
            self.skipTest("root cannot make a folder immutable here (chattr +i)")
        chattr("-i")
        return (lambda: chattr("+i")), (lambda: chattr("-i"))

    # A second server on the same state file refuses to start and says why; the first
    # one serves on.
    def test_second_server_on_same_state_refuses(self):
        with self.server() as app:
            second = subprocess.run(
                [app.app, "server", "-o", f"state-file={app.state}", "-o", f"spool-directory={app.dir}/spool2",
                 "-o", f"log-file={app.dir}/log2",
                 "-o", "private-server=true"],
                capture_output=True, text=True, timeout=60, env=dict(app.environment(), SNAP_COMMON=self.work))
            self.assertNotEqual(second.returncode, 0)
            self.assertIn(f"another server uses the state file \"{app.state}\"", second.stderr)
            self.assertTrue(app.printer_attributes("printer-name"))


if __name__ == "__main__":
    unittest.main()
