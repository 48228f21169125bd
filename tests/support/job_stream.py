# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# A long stream of one-page jobs to one Printer Application: several clients that keep a
# bounded number of jobs waiting, and a watcher that sees them end through Get-Jobs and
# notes when given counts of them had ended. The long-run test and the benchmark share it.
import http.client
import threading
import time
from dataclasses import dataclass, field

from papp import GET_JOBS, JOB_TAG, AppError


@dataclass
class JobStream:
    """What a stream of jobs came to."""
    accepted: dict = field(default_factory=dict)  # job id: job name
    refused: list = field(default_factory=list)   # "name: reason"
    ended: dict = field(default_factory=dict)     # job id: job-state, as Get-Jobs saw it
    problems: list = field(default_factory=list)  # why the watcher gave up
    marks: dict = field(default_factory=dict)     # ended count: monotonic time it was reached
    started: float = 0.0                          # monotonic time of the first submit

    def per_minute(self, first, last):
        """Jobs per minute between the moments `first` and `last` jobs had ended (0 for the
        start); 0.0 where one of them was never reached."""
        begin = self.started if first == 0 else self.marks.get(first)
        end = self.marks.get(last)
        if begin is None or end is None or end <= begin:
            return 0.0
        return 60 * (last - first) / (end - begin)


def stream_jobs(app, document, total, marks, clients=4, backlog=40, printer="qv", on_poll=None, wait_s=600):
    """Prints `document` `total` times, each job named long-NNNN (a directory device makes
    one file per name). `marks` are the ended counts whose moments are noted; `on_poll`,
    if given, is called with the ended count after every poll of Get-Jobs."""
    result = JobStream()
    counter = iter(range(total))
    lock = threading.Lock()
    done = threading.Event()

    def watch():
        while not done.is_set():
            try:
                _, groups = app.ipp(GET_JOBS, "/ipp/print/" + printer, [
                    ("keyword", "which-jobs", "completed"),
                    ("keyword", "requested-attributes", ["job-id", "job-state"])], local=True)
            except (OSError, http.client.HTTPException, AppError) as e:
                result.problems.append(f"Get-Jobs failed: {e}")
                done.set()
                return
            for tag, attrs in groups:
                if tag == JOB_TAG and "job-id" in attrs:
                    result.ended.setdefault(attrs["job-id"][0], attrs["job-state"][0])
            n = len(result.ended)
            for mark in marks:
                if n >= mark:
                    result.marks.setdefault(mark, time.monotonic())
            if on_poll is not None:
                on_poll(n)
            if n >= total:
                done.set()
            time.sleep(0.03)

    def client():
        while not result.problems:
            with lock:
                k = next(counter, None)
            if k is None:
                return
            while len(result.accepted) - len(result.ended) > backlog and not done.is_set():
                time.sleep(0.005)
            name = f"long-{k:04d}"
            try:
                result.accepted[app.print_file(str(document), "application/pdf", job_name=name)] = name
            except (OSError, AppError) as e:
                result.refused.append(f"{name}: {e}")

    watcher = threading.Thread(target=watch, daemon=True)
    result.started = time.monotonic()
    watcher.start()
    threads = [threading.Thread(target=client, daemon=True) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(2 * wait_s)
    done.wait(wait_s)
    done.set()
    watcher.join(10)
    return result
