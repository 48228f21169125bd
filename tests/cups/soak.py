#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# A busy print server in a minute: a private scheduler with three document queues (one
# whose print module refuses every job, one whose print module is slow to answer) and a
# raster queue takes real PDF jobs as fast as lp submits them, about a tenth cancelled
# at random moments; then every job, process, queue, descriptor and transcript is checked.
#
#   soak.py [--jobs N] [--seed S] [--cancel-share F] [--no-stalls]
#   QV_SOAK_JOBS=1000 QV_SOAK_SEED=201 ctest -R '^cups.soak$'   (the same through CTest)
#
# CTest runs it at a size that takes about a minute; the paths come from the environment
# that tests/cups/CMakeLists.txt sets. QV_KEEP_CUPSD=1 keeps the scheduler's directory.
import argparse
import os
import random
import re
import sys
import tempfile
import shutil
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from pdfgen import make_document  # noqa: E402
from scheduler import (JOB_ABORTED, JOB_CANCELED, JOB_COMPLETED, JOB_PENDING, JOB_PROCESSING,  # noqa: E402
                       JOB_STATE_NAMES, JOB_STOPPED, PrivateScheduler, SchedulerError, prepare_run, wait_for)
from staged import MODEL_NAME, SOURCE_DIR, raster_ppd, staged_filters, staged_model_root  # noqa: E402
from transcript import document_stream_problem, raster_codes, read_lines, unescape  # noqa: E402

# A job whose filter failed stays "processing-stopped" until someone acts; its queue
# goes on with the next job.
FINAL = (JOB_STOPPED, JOB_CANCELED, JOB_ABORTED, JOB_COMPLETED)
PRINTER_IDLE = 3
# Queue name, path, share of the jobs. The raster path renders every page at 600 dpi
# before the filter sees it, so it takes fewer jobs to finish with the others.
QUEUES = (("qvdoc", "document", 0.32), ("qvslow", "document", 0.25), ("qvfail", "failing", 0.18),
          ("qvraster", "raster", 0.25))
# What the failing queue's filter reports for every job its module refuses, and the
# scheduler's own words for the job when it has seen the filter end before that line.
FAIL_MESSAGE = "qvpkSetJobAttr"
SCHEDULER_FAIL_MESSAGE = "Filter failed"
# A4 at 600 dpi: 28 bands of 256 lines per page.
BANDS_PER_PAGE = 28
OUR_FILTERS = ("qvpdfdrv", "qvrastdrv")


class Job:
    def __init__(self, index, queue, kind, pages, cancel):
        self.index, self.queue, self.kind, self.pages = index, queue, kind, pages
        self.title = f"soak-{index}"
        self.id = None
        self.submitted = 0.0
        # None, or (moment, delay): "queued" cancels delay seconds after submission,
        # whatever the job is doing; "running" delay seconds after it is seen processing;
        # "module" delay seconds after its module has begun to receive the document.
        self.cancel = cancel
        self.cancel_at = None
        self.cancel_sent = False
        self.cancel_refused = False  # the job had ended already
        self.attrs = {}
        self.cancel_end = None  # how a cancelled job's module run ended

    @property
    def state(self):
        return self.attrs.get("job-state", [0])[0]


def parse_args():
    parser = argparse.ArgumentParser(description="Hundreds of real jobs and cancellations through a private scheduler.")
    # QV_SOAK_JOBS and QV_SOAK_SEED let a larger run go through CTest, which supplies the paths.
    parser.add_argument("--jobs", type=int, default=int(os.environ.get("QV_SOAK_JOBS", "150")),
                        help="jobs to submit (default 150, or QV_SOAK_JOBS)")
    parser.add_argument("--seed", type=int, default=int(os.environ.get("QV_SOAK_SEED", "1")),
                        help="random seed (default 1, or QV_SOAK_SEED)")
    parser.add_argument("--cancel-share", type=float, default=0.1, help="share of jobs cancelled (default 0.1)")
    parser.add_argument("--no-stalls", action="store_true", help="modules answer at once")
    return parser.parse_args()


def plan(args, rng):
    """The jobs to submit: queue, document and cancellation, all from the seed. Each
    queue has its share of the cancellations, so that every path meets some."""
    names, kinds, weights = zip(*QUEUES)
    jobs = []
    for i in range(args.jobs):
        k = rng.choices(range(len(names)), weights)[0]
        jobs.append(Job(i, names[k], kinds[k], rng.randint(1, 3), None))
    for name in names:
        mine = [job for job in jobs if job.queue == name]
        for job in rng.sample(mine, round(len(mine) * args.cancel_share)):
            moment = rng.choice(("queued", "running", "module", "module"))
            job.cancel = (moment, rng.uniform(0, 0.15) if moment == "module" else rng.uniform(0, 1.0))
    return jobs


def module_env(stalls):
    """The reference modules' knobs: a transcript per print job and one file for the
    raster queue (whose jobs run one after the other); print modules keep SIGPIPE's
    default disposition, as a module that sets none; the failing queue's module refuses
    the job attributes; with stalls, the slow queue's module answers every block late
    and the raster module takes its time over every band."""
    env = {"QVREF_TRANSCRIPT": "{out}/print-{{job}}.tr",
           "QVREF_SIGPIPE_DEFAULT": "1",
           "QVREF_RESULT@qvfail": "3:-1",
           "QVREF_RASTER_DIR": "{out}/raster",
           "QVREF_RASTER_IMAGES": "0"}
    if stalls:
        env["QVREF_ANSWER_DELAY@qvslow"] = "7:300"
        env["QVREF_RASTER_DELAY_MS"] = "3"
    return env


def fd_kinds(pid):
    """The scheduler's open descriptors, by what they are: pipes, sockets, other
    anonymous ones, and files by path."""
    kinds = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        kind = target.split(":", 1)[0] if re.match(r"^(pipe|socket|anon_inode):", target) else target
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


def settled_fds(pid, before=None, timeout=10):
    """The scheduler's descriptors once they are as before (without before: the same for
    a second), or as they are after timeout seconds: it closes the connection of a
    client's last request when it gets round to it."""
    deadline = time.monotonic() + timeout
    last, same_since = None, time.monotonic()
    while True:
        now = fd_kinds(pid)
        if now != last:
            last, same_since = now, time.monotonic()
        if now == before or (before is None and time.monotonic() - same_since >= 1) or time.monotonic() > deadline:
            return now
        time.sleep(0.2)


class ModuleWatch:
    """Whether a job's module has begun to receive the document: a block for the print
    module (its transcript of the job), a band for the raster module (its transcript,
    read on from where the last look ended; its jobs run one after the other)."""

    def __init__(self, s):
        self.s = s
        self.raster_read, self.raster_rest, self.raster_title = 0, b"", None
        self.raster_started = set()

    def started(self, job):
        if job.kind == "raster":
            self.read_raster()
            return job.title in self.raster_started
        try:
            with open(self.s.path(f"print-{job.id}.tr"), "rb") as f:
                return b"\nCMD 7 " in f.read()
        except FileNotFoundError:
            return False

    def read_raster(self):
        try:
            with open(self.s.path(os.path.join("raster", "transcript.txt")), "rb") as f:
                f.seek(self.raster_read)
                more = f.read()
        except FileNotFoundError:
            return
        self.raster_read += len(more)
        *lines, self.raster_rest = (self.raster_rest + more).split(b"\n")
        for line in lines:
            if line.startswith(b"ARGV 5 "):
                self.raster_title = unescape(line[7:].decode(errors="replace")).decode(errors="replace")
            elif line.startswith(b"CMD 2 ") and self.raster_title:
                self.raster_started.add(self.raster_title)


class Canceller(threading.Thread):
    """Cancels the chosen jobs at their moments while the rest are submitted and run."""

    def __init__(self, s):
        super().__init__(daemon=True)
        self.s, self.pending, self.lock = s, [], threading.Lock()
        self.watch = ModuleWatch(s)
        self.done = threading.Event()
        self.failure = None

    def add(self, job):
        with self.lock:
            self.pending.append(job)

    def run(self):
        try:
            while not self.done.is_set() or self.pending:
                with self.lock:
                    pending = list(self.pending)
                if pending:
                    self.step(pending)
                time.sleep(0.05)
        except Exception as e:  # reported by the main thread
            self.failure = e

    def step(self, pending):
        now = time.monotonic()
        active = self.s.jobs("not-completed", ("job-id", "job-state"))
        for job in pending:
            moment, delay = job.cancel
            state = active.get(job.id, {}).get("job-state", [None])[0]
            if job.cancel_at is None:
                if moment == "queued":
                    job.cancel_at = job.submitted + delay
                elif state not in (JOB_PENDING, JOB_PROCESSING):  # ended before its moment
                    job.cancel_at = now
                elif state == JOB_PROCESSING and (moment == "running" or self.watch.started(job)):
                    job.cancel_at = now + delay
            if job.cancel_at is not None and now >= job.cancel_at:
                if self.s.cancel_job(job.id):
                    job.cancel_sent = True
                else:
                    job.cancel_refused = True
                with self.lock:
                    self.pending.remove(job)


def raster_segments(path):
    """The raster module's transcript cut into its runs, by job title: {title: lines}."""
    runs, current = {}, None
    for line in read_lines(path):
        if line.startswith("ARGV 0 "):
            current = []
        if current is None:
            continue
        current.append(line)
        if line.startswith("ARGV 5 "):
            runs.setdefault(unescape(line[7:]).decode(errors="replace"), []).append(current)
    return runs


def check_print_transcript(job, lines):
    """A document job's print module transcript: (problem or "", how a cancelled job ended)."""
    cmds = [l.split(" ") for l in lines if l.startswith("CMD ")]
    if not any(l.startswith("ARGV 1 ") for l in lines):
        # No filter, or it ended before its print module: only a cancellation may do that.
        # The spooler signals the filter's process group, so a print module that is just
        # starting can die by that SIGTERM before it has recorded (or ignored) anything.
        return ("" if job.state == JOB_CANCELED else f"no print module ran: {lines}"), "before the print module's run"
    codes = [int(c[1]) for c in cmds]
    for c in cmds:
        if c[1] == "7" and unescape(c[3]) != f"{c[4]}\0".encode():
            return f"block announced {c[3]} but {c[4]} bytes crossed", None
    if lines[-1] != "END 240" or codes[-1:] != [240]:
        return f"the module did not end on 240: {codes} {lines[-1]}", None
    if job.state == JOB_CANCELED:
        # LATE: the filter sent 240 while the module was still answering.
        late = any(l.startswith("LATE ") for l in lines)
        return "", "the print module read 240" + (" after a late answer" if late else "")
    if any(l.startswith("LATE ") for l in lines):
        return "an answer was not waited for in a job that was not cancelled", None
    if job.kind == "failing":
        return ("" if codes == [3, 240] else f"refused job sent {codes}"), None
    problem = document_stream_problem(codes)
    return (f"completed job: {problem}" if problem else ""), None


def check_raster_transcript(job, runs):
    """A raster job's transcript: (problem or "", how a cancelled job ended)."""
    if not runs:
        return ("" if job.state == JOB_CANCELED else "no raster module ran"), "before the raster module's run"
    if len(runs) > 1:
        return f"{len(runs)} raster module runs", None
    lines = runs[0]
    errors = [l for l in lines if l.startswith("ERR")]
    if errors:
        return f"the raster module found {errors}", None
    codes = raster_codes(lines)
    whole = [1] + [2] * (BANDS_PER_PAGE * job.pages) + [3]
    if job.state == JOB_CANCELED:
        if not codes and lines[-1] == "END eof":
            return "", "before the first page: nothing sent"
        if codes[-2:] == [4, 3] and lines[-1] == "END 3":
            return "", "4 then 3"
        if codes == whole and lines[-1] == "END 3":
            return "", "after the filter had sent the whole job"
        return f"cancelled job sent {codes[:2]}...{codes[-3:]}, {lines[-1]}", None
    if codes != whole or lines[-1] != "END 3":
        return f"completed job sent {len(codes)} commands, {codes[:2]}...{codes[-3:]}, {lines[-1]}", None
    return "", None


def add_queues(s, work):
    os.makedirs(s.path("raster"))
    os.chmod(s.path("raster"), 0o1777)
    for name, kind, _ in QUEUES:
        if kind == "raster":
            s.add_queue(name, ppd=raster_ppd(work))
        else:
            s.add_queue(name, model=MODEL_NAME)


def wait_all_final(s, jobs, problems):
    """Waits until every job is final; a scheduler that makes no progress for two minutes
    has a stuck job."""
    ours = {job.id for job in jobs}
    last_change, last_active = time.monotonic(), None
    while True:
        active = {i: a["job-state"][0] for i, a in s.jobs("not-completed", ("job-id", "job-state")).items()
                  if i in ours and a["job-state"][0] not in FINAL}
        if not active:
            return
        if set(active) != last_active:
            last_change, last_active = time.monotonic(), set(active)
        elif time.monotonic() - last_change > 120:
            states = {i: JOB_STATE_NAMES.get(state) for i, state in active.items()}
            problems.append(f"stuck jobs (no progress for 120 s): {states}")
            return
        time.sleep(0.5)


def check_server(s, cupsd, fds_before):
    """Nothing left running, every queue idle and taking jobs, no descriptor gained.
    Returns the problems and the scheduler's descriptors."""
    problems = []
    try:
        wait_for("the jobs' processes to end", lambda: not s.job_processes(), 30)
    except SchedulerError:
        left = {}
        for pid in s.job_processes():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    left[pid] = f.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                pass
        problems.append(f"processes left over: {left}")
    for name, _, _ in QUEUES:
        p = s.printer_attributes(name)
        if p["printer-state"] != [PRINTER_IDLE] or p["printer-is-accepting-jobs"] != [True]:
            problems.append(f"queue {name} is not idle and accepting: {p}")
    fds_after = settled_fds(cupsd, fds_before)
    if fds_after != fds_before:
        gained = {k: fds_after.get(k, 0) - fds_before.get(k, 0) for k in set(fds_before) | set(fds_after)
                  if fds_after.get(k, 0) != fds_before.get(k, 0)}
        problems.append(f"the scheduler's descriptors changed: {gained}")
    return problems, fds_after


def run_soak(args):
    jobs = plan(args, random.Random(args.seed))
    work = tempfile.mkdtemp(prefix="qv-soak-")
    os.chmod(work, 0o755)
    problems = []
    try:
        documents = {}
        for pages in (1, 2, 3):
            folder = os.path.join(work, str(pages))
            os.makedirs(folder)
            os.chmod(folder, 0o755)
            documents[pages] = make_document(folder, pages)[0]
        # No limit on the jobs the scheduler keeps: a large run has them all at once.
        with PrivateScheduler(staged_filters(), env=module_env(not args.no_stalls), model_dir=staged_model_root(),
                              conf="MaxJobs 0\nLogLevel info\n") as s:
            add_queues(s, work)
            # One job per queue first, so that what the scheduler opens once is open.
            warm = [Job(-1 - i, name, kind, 1, None) for i, (name, kind, _) in enumerate(QUEUES)]
            for job in warm:
                job.title = f"warm-{job.queue}"
                job.id = s.submit(job.queue, documents[1], "-t", job.title)
            for job in warm:
                s.wait_job(job.id, FINAL)
            wait_for("the warm-up jobs' processes to end", lambda: not s.job_processes(), 30)
            cupsd = s._cupsd.pid
            fds_before = settled_fds(cupsd)

            canceller = Canceller(s)
            canceller.start()
            start = time.monotonic()
            for job in jobs:
                job.id = s.submit(job.queue, documents[job.pages], "-t", job.title)
                job.submitted = time.monotonic()
                if job.cancel:
                    canceller.add(job)
            submitted = time.monotonic() - start
            canceller.done.set()
            wait_all_final(s, jobs, problems)
            elapsed = time.monotonic() - start
            canceller.join(30)
            if canceller.failure:
                problems.append(f"cancelling failed: {canceller.failure}")

            every = s.jobs("all")
            for job in jobs + warm:
                job.attrs = every.get(job.id, {})
                if job.state == JOB_STOPPED:
                    job.attrs.update(s.job_attributes(job.id))
            server_problems, fds_after = check_server(s, cupsd, fds_before)
            problems += server_problems + check_jobs(s, jobs + warm)
            report(args, jobs, submitted, elapsed, fds_before, fds_after)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return problems


def check_jobs(s, jobs):
    """Final states, the failing queue's reason, and every transcript."""
    problems = []
    log = s.log()
    runs = raster_segments(s.path(os.path.join("raster", "transcript.txt")))
    for job in jobs:
        name = f"job {job.id} ({job.title}, {job.queue}, {job.pages} p.)"
        state = job.state
        if state not in FINAL:
            problems.append(f"{name} is {JOB_STATE_NAMES.get(state, state)}")
            continue
        if state == JOB_CANCELED and not job.cancel_sent:
            problems.append(f"{name} was cancelled by nobody")
        elif state in (JOB_STOPPED, JOB_ABORTED):
            if job.kind != "failing" or state != JOB_STOPPED:
                problems.append(f"{name} was stopped: {job.attrs.get('job-printer-state-message')}\n"
                                + "\n".join(l for l in log.splitlines() if f"[Job {job.id}]" in l))
            elif (not re.search(rf"^E \[[^]]*\] \[Job {job.id}\] {FAIL_MESSAGE}$", log, re.M)
                  or job.attrs.get("job-printer-state-message") not in ([FAIL_MESSAGE], [SCHEDULER_FAIL_MESSAGE])):
                problems.append(f"{name} was stopped without its ERROR: {FAIL_MESSAGE} line as its reason: "
                                f"{job.attrs.get('job-printer-state-message')}")
        elif state == JOB_COMPLETED and job.kind == "failing":
            problems.append(f"{name} completed on the failing queue")
        elif state == JOB_COMPLETED and job.cancel_sent:
            problems.append(f"{name} completed after its cancellation was taken")
        if job.kind == "raster":
            problem, job.cancel_end = check_raster_transcript(job, runs.get(job.title, []))
        else:
            problem, job.cancel_end = check_print_transcript(job, read_lines(s.path(f"print-{job.id}.tr")))
        if problem:
            problems.append(f"{name}, {JOB_STATE_NAMES.get(state)}: {problem}")
    for line in log.splitlines():
        if "crashed" in line and any(f"/{f})" in line for f in OUR_FILTERS):
            problems.append(f"a filter crashed: {line}")
    return problems


def report(args, jobs, submitted, elapsed, fds_before, fds_after):
    print(f"soak: {len(jobs)} jobs, seed {args.seed}, stalls {'off' if args.no_stalls else 'on'}; "
          f"submitted in {submitted:.1f} s, all final after {elapsed:.1f} s: "
          f"{len(jobs) * 60 / elapsed:.0f} jobs per minute")
    states = (JOB_COMPLETED, JOB_CANCELED, JOB_STOPPED)
    print(f"{'queue':10} {'jobs':>5} {'completed':>10} {'cancelled':>10} {'stopped':>8} {'late cancel':>12}")
    for name, _, _ in QUEUES + (("all", None, None),):
        mine = [j for j in jobs if name in (j.queue, "all")]
        counts = [sum(1 for j in mine if j.state == st) for st in states]
        late = sum(1 for j in mine if j.cancel_refused)
        print(f"{name:10} {len(mine):5} {counts[0]:10} {counts[1]:10} {counts[2]:8} {late:12}")
    cancelled = [j for j in jobs if j.state == JOB_CANCELED]
    print(f"cancellations asked for: {sum(1 for j in jobs if j.cancel)}, taken: {len(cancelled)}, "
          f"came after the job had ended: {sum(1 for j in jobs if j.cancel_refused)}")
    for kind in ("document", "raster"):
        ends = {}
        for j in cancelled:
            if (j.kind == "raster") == (kind == "raster") and j.cancel_end:
                ends[j.cancel_end] = ends.get(j.cancel_end, 0) + 1
        print(f"cancelled {kind} jobs: " + (", ".join(f"{n} {end}" for end, n in sorted(ends.items())) or "none"))
    print(f"scheduler descriptors: {sum(fds_before.values())} before, {sum(fds_after.values())} after")


def main():
    args = parse_args()
    prepare_run(SOURCE_DIR)
    problems = run_soak(args)
    for problem in problems:
        print(f"FAIL: {problem}")
    print("soak: " + ("passed" if not problems else f"{len(problems)} problems"))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
