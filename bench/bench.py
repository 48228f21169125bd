#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
"""Benchmarks qvrastdrv and qvpdfdrv against their floors and CUPS's rastertopwg, and the
Printer Application against the filters.

Builds the filters, the floors and the benchmark's read-and-discard modules in Release
(in a build directory of its own, whose module directory holds those modules), makes
the inputs, runs every case and its floor in turn (A B A B ...), and prints the medians
of the per-round ratios, with median times and MB/s beside them, peak resident memory
of small and large jobs, the throughput of four raster jobs at once, and a large PDF and a
multi-page raster job through the Printer Application against the same work through the
filters, and jobs as users see them, from the client's submit to the module's last byte,
through a classic queue of a private scheduler against the Printer Application (both when
the application is built).

    python3 bench/bench.py [--rounds N] [--build-dir DIR] [--tiny] [--only PART] [--keep-inputs]

--tiny runs everything once or twice on small inputs (the CTest smoke run). The inputs
(about 5 GB at full size) are removed at the end unless --keep-inputs is given; a later
run with --keep-inputs reuses what it finds.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
# The tests' private servers and document writer (tests/support/).
sys.path.insert(0, str(REPO / "tests/support"))
from pages import pdf_pages  # noqa: E402
from pdfgen import write_pdf  # noqa: E402

PEER = "/usr/lib/cups/filter/rastertopwg"
MIB = 1 << 20

# Real pages: the demo's document and PDFs that cups-filters ships (text, a colour test
# page, a form, a banner), together six pages.
DEMO_DOCUMENT = REPO / "scripts/demo_document.ps"
DEBIAN_PDFS = ["/usr/share/cups/data/default-testpage.pdf", "/usr/share/cups/data/form_english.pdf",
               "/usr/share/cups/data/classified.pdf"]
# (name, PageSize, QVColorMode) of the real-page cases.
REAL_CASES = [("A4 grey", "A4", "Gray"), ("A4 RGB", "A4", "Color"),
              ("Letter grey", "Letter", "Gray"), ("Letter RGB", "Letter", "Color")]

# (pages of the synthetic raster cases, the real-page cases and their documents, document
# MiB, memory runs: raster pages and document MiB, rounds of the concurrency run and of
# the Printer Application cases). The full sizes take about 8 minutes on a quiet 2-core
# machine and stay well within 20 on a busy one.
FULL = dict(pages=6, real=REAL_CASES, real_docs=[DEMO_DOCUMENT] + DEBIAN_PDFS, doc_mib=256,
            mem_pages=(1, 20), mem_doc_mib=(16, 1024), conc_rounds=5, app_rounds=7,
            user_pdf_pages=(20, 200), user_rounds=(5, 3), user_jobs=100, user_clients=4,
            long_jobs=(5000, 500), long_runs=3, held_jobs=1000, held_runs=3)
TINY = dict(pages=1, real=REAL_CASES[:1], real_docs=DEBIAN_PDFS[:1], doc_mib=4,
            mem_pages=(1, 2), mem_doc_mib=(1, 4), conc_rounds=1, app_rounds=1,
            user_pdf_pages=(2, 3), user_rounds=(1, 1), user_jobs=4, user_clients=2,
            long_jobs=(200, 50), long_runs=1, held_jobs=100, held_runs=1)


def log(text):
    print(text, file=sys.stderr, flush=True)


def build(build_dir):
    tree = build_dir / "cmake"
    modules = build_dir / "modules"
    subprocess.run(["cmake", "-S", str(REPO), "-B", str(tree), "-DCMAKE_BUILD_TYPE=Release",
                    "-DQV_BENCH=ON", "-DQV_BUILD_TESTS=OFF", f"-DQV_MODULE_DIR={modules}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(tree), "-j2", "--target", "qvbench"],
                   check=True, stdout=subprocess.DEVNULL)
    return dict(
        papp=tree / "printer_app/qvlaser-printer-app",
        qvrastdrv=tree / "raster_filter/qvrastdrv",
        qvpdfdrv=tree / "document_filter/qvpdfdrv",
        rasterwrite=tree / "testing/raster_writer/qvrasterwrite",
        floor_raster=tree / "bench/qvbench_floor_raster",
        floor_module=tree / "bench/qvbench_floor_module",
        floor_copy=tree / "bench/qvbench_floor_copy",
        peak_rss=tree / "bench/qvbench_peak_rss",
    )


def make_raster(prog, path, pages, width, height, colors, page_size, fmt="cups"):
    if not path.exists():
        subprocess.run([str(prog), "--pages", str(pages), "--width", str(width), "--height",
                        str(height), "--colors", str(colors), "--page-size", page_size,
                        "--format", fmt, str(path)], check=True)
    return path


def make_document(path, mib):
    if not path.exists() or path.stat().st_size != mib * MIB:
        block = os.urandom(MIB)
        with open(path, "wb") as out:
            for _ in range(mib):
                out.write(block)
    return path


def real_pdf(inputs, sizes):
    """The real-page documents as one PDF."""
    pdf = inputs / f"real-{len(sizes['real_docs'])}-documents.pdf"
    if not pdf.exists():
        subprocess.run(["gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=pdfwrite",
                        f"-sOutputFile={pdf}"] + [str(d) for d in sizes["real_docs"]], check=True)
    return pdf


def make_real_rasters(inputs, sizes):
    """The real-page documents as one PDF, turned into CUPS raster for each case as a
    print job on the driver's PPD turns them: pdftopdf, then Ghostscript (gstoraster),
    run by cupsfilter. Returns [(case name, raster path)]."""
    pdf = real_pdf(inputs, sizes)
    rasters = []
    for name, paper, colour in sizes["real"]:
        path = inputs / f"{pdf.stem}-{paper}-{colour}.ras"
        if not path.exists():
            with open(path, "wb") as out:
                subprocess.run(["cupsfilter", "-p", str(REPO / "ppd/qvlaser.ppd"), "-m",
                                "application/vnd.cups-raster", "-o", f"PageSize={paper}",
                                "-o", f"QVColorMode={colour}", str(pdf)],
                               stdout=out, stderr=subprocess.DEVNULL, check=True)
        rasters.append((f"real pages, {name}", path))
    return rasters


class Run:
    """One program run as the spooler would start it: input from a file argument or
    from a pipe fed by cat, standard output into /dev/null or into a pipe drained by
    cat."""

    def __init__(self, argv, pipe_from=None, drain=False, env=None):
        self.argv = [str(a) for a in argv]
        self.pipe_from = pipe_from
        self.drain = drain
        self.env = env

    def start(self):
        producer = drain = None
        stdin = subprocess.DEVNULL
        stdout = subprocess.DEVNULL
        if self.pipe_from is not None:
            producer = subprocess.Popen(["cat", str(self.pipe_from)], stdout=subprocess.PIPE)
            stdin = producer.stdout
        if self.drain:
            drain = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
            stdout = drain.stdin
        env = dict(os.environ, **(self.env or {}))
        proc = subprocess.Popen(self.argv, stdin=stdin, stdout=stdout,
                                stderr=subprocess.DEVNULL, env=env)
        for end in (producer and producer.stdout, drain and drain.stdin):
            if end:
                end.close()
        return proc, producer, drain

    def finish(self, started):
        proc, producer, drain = started
        for p in (proc, producer, drain):
            if p:
                p.wait()
        if proc.returncode != 0:
            raise SystemExit(f"{' '.join(self.argv)}: exit status {proc.returncode}")

    def once(self):
        """Wall time in seconds; with QVBENCH_END_STAMP in its environment, up to the moment
        the module took the last of the job."""
        stamp = (self.env or {}).get("QVBENCH_END_STAMP")
        begin = monotonic()
        self.finish(self.start())
        return (end_stamp(stamp) if stamp else monotonic()) - begin

    def peak_rss(self, launcher, result):
        """Peak resident memory in KiB, through the launcher."""
        argv = self.argv
        self.argv = [str(launcher), str(result)] + argv
        try:
            self.once()
        finally:
            self.argv = argv
        return int(Path(result).read_text())


def monotonic():
    """The clock the benchmark's modules stamp the end of a job with, in seconds."""
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) / 1e9


def end_stamp(path):
    """The moment a module wrote into `path` (and the file removed for the next run)."""
    try:
        moment = int(Path(path).read_text()) / 1e9
    except (OSError, ValueError) as e:
        raise SystemExit(f"no end of job stamped in {path}: {e}") from None
    os.unlink(path)
    return moment


def wait_for_stamp(path):
    """Until the module has stamped the end, the job is left alone: asking the server for
    its state would take the processor from the job on a small machine."""
    deadline = time.monotonic() + 600
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.002)


def filter_args(prog, path=None):
    return [prog, "1", "bench", "bench", "1", ""] + ([path] if path else [])


def interleaved(runs, rounds):
    """Times every run of `runs` once per round, in turn, after one untimed warm-up."""
    for run in runs:
        run.once()
    times = [[] for _ in runs]
    for _ in range(rounds):
        for i, run in enumerate(runs):
            times[i].append(run.once())
    return times


def ratios(a, b):
    return statistics.median(x / y for x, y in zip(a, b))


def mbps(nbytes, seconds):
    return nbytes / MIB / statistics.median(seconds)


def raster_cases(p, inputs, sizes, rounds, rows):
    pages = sizes["pages"]
    a4 = "595x842"
    real = make_real_rasters(inputs, sizes)
    cases = [(name, raster, f"{pdf_pages(real_pdf(inputs, sizes))} p") for name, raster in real]
    cases += [(name, raster, f"{pages} p") for name, raster in [
        ("raster A4 grey", make_raster(p["rasterwrite"], inputs / f"grey-{pages}.ras", pages,
                                       4958, 7016, 1, a4)),
        ("raster A4 RGB", make_raster(p["rasterwrite"], inputs / f"rgb-{pages}.ras", pages,
                                      4958, 7016, 3, a4)),
        # Narrower and shorter than its Letter page: every band is widened and centred.
        ("raster Letter fitted", make_raster(p["rasterwrite"], inputs / f"letter-{pages}.ras",
                                             pages, 5000, 6500, 3, "612x792")),
    ]]
    for name, raster, what in cases:
        log(f"{name}: {rounds} rounds")
        filt, floor, peer = interleaved([
            Run(filter_args(p["qvrastdrv"], raster)),
            Run([p["floor_raster"], raster]),
            Run(filter_args(PEER, raster), drain=True),
        ], rounds)
        size = raster.stat().st_size
        rows.append([name, what, fmt(ratios(filt, floor)), "≤ 1.10",
                     fmt(ratios(filt, peer)), "< 1.0", ms(filt), ms(floor), ms(peer),
                     f"{mbps(size, filt):.0f}", f"{mbps(size, floor):.0f}",
                     f"{mbps(size, peer):.0f}"])


def document_cases(p, inputs, sizes, rounds, rows):
    doc = make_document(inputs / f"doc-{sizes['doc_mib']}.bin", sizes["doc_mib"])
    ppd = {"PPD": str(REPO / "ppd/qvlaser.ppd")}
    direct = dict(ppd, QVBENCH_PROBE_EXIT="44")
    cases = [
        ("document module, file", Run(filter_args(p["qvpdfdrv"], doc), env=ppd),
         Run(filter_args(p["floor_module"], doc))),
        ("document module, pipe", Run(filter_args(p["qvpdfdrv"]), pipe_from=doc, env=ppd),
         Run(filter_args(p["floor_module"]), pipe_from=doc)),
        ("document direct, file", Run(filter_args(p["qvpdfdrv"], doc), drain=True, env=direct),
         Run(filter_args(p["floor_copy"], doc), drain=True)),
        ("document direct, pipe", Run(filter_args(p["qvpdfdrv"]), pipe_from=doc, drain=True,
                                      env=direct),
         Run(filter_args(p["floor_copy"]), pipe_from=doc, drain=True)),
    ]
    for name, filt_run, floor_run in cases:
        log(f"{name}: {rounds} rounds")
        filt, floor = interleaved([filt_run, floor_run], rounds)
        size = doc.stat().st_size
        # Throughput ratio: the filter's MB/s over the floor's.
        rows.append([name, f"{sizes['doc_mib']} MiB", fmt(ratios(floor, filt)), "≥ 0.90", "", "",
                     ms(filt), ms(floor), "", f"{mbps(size, filt):.0f}",
                     f"{mbps(size, floor):.0f}", ""])


class AppJob:
    """One job through the Printer Application, timed like the filters to the moment the
    module took the last of it. The client reaches the server over TCP or (local) on its
    domain socket. `since` is "request" (from the start of the Print-Job request: the
    upload belongs to the time) or "answer" (from the Print-Job answer: the application
    holds the whole document, as a filter does when it starts)."""

    def __init__(self, app, document, document_format, stamp, since, local=False):
        self.app, self.document, self.format = app, document, document_format
        self.stamp, self.since, self.local = stamp, since, local

    def once(self):
        begin = monotonic()
        job = self.app.print_file(str(self.document), self.format, local=self.local)
        if self.since == "answer":
            begin = monotonic()
        wait_for_stamp(self.stamp)
        attrs = self.app.wait_job(job, interval=0.01)
        if attrs["job-state"][0] != 9:
            raise SystemExit(f"printer application job {job}: {attrs}")
        return end_stamp(self.stamp) - begin


def printer_app_cases(p, inputs, sizes, rounds):
    """A large PDF and a multi-page raster job through the Printer Application and through
    the filters, the same document to the same read-and-discard modules: the ratio of
    their times, each up to the moment the module took the last of the job."""
    from papp import PrinterApp
    pages = sizes["pages"]
    # One page and a stream nobody draws: the print module takes a document as it comes, so
    # only its size counts; the Printer Application reads its page tree.
    pdf = write_pdf(inputs / f"doc-{sizes['doc_mib']}.pdf", 1, filler_mib=sizes["doc_mib"], reuse=True)
    pwg = make_raster(p["rasterwrite"], inputs / f"grey-{pages}.pwg", pages, 4958, 7016, 1, "595x842", "pwg")
    stamp = str(inputs / "end-stamp")
    filt_env = {"QVBENCH_END_STAMP": stamp}
    ppd = dict(filt_env, PPD=str(REPO / "ppd/qvlaser.ppd"))
    doc_size, raster_size = f"{sizes['doc_mib']} MiB", f"{pages} p"
    rows = []
    with PrinterApp(app=p["papp"], env=filt_env,
                    options=[f"ppd-file={REPO / 'ppd/qvlaser.ppd'}", "log-level=warn"]) as app:
        # The goal compares the driver's work from the same start. PAPPL spools a PDF whole
        # before its job starts, as the scheduler does before the first filter: the
        # application's time runs from the Print-Job answer, and the filter reads the
        # document from a file. PAPPL prints a raster as it arrives: its time runs from the
        # request of a client on the local socket, as the filter's from the start of a
        # pipe or a file. The rows outside the goal put TCP between client and server, and
        # the PDF's upload into the application's time.
        cases = [
            ("PDF from the document in hand; filter reads the file", doc_size, pdf, True,
             Run(filter_args(p["qvpdfdrv"], pdf), env=ppd),
             AppJob(app, pdf, "application/pdf", stamp, "answer")),
            ("PWG raster A4 grey, local socket; filter reads a pipe", raster_size, pwg, True,
             Run(filter_args(p["qvrastdrv"]), pipe_from=pwg, env=filt_env),
             AppJob(app, pwg, "image/pwg-raster", stamp, "request", local=True)),
            ("PWG raster A4 grey, local socket; filter reads the file", raster_size, pwg, True,
             Run(filter_args(p["qvrastdrv"], pwg), env=filt_env),
             AppJob(app, pwg, "image/pwg-raster", stamp, "request", local=True)),
            ("PWG raster A4 grey over TCP; filter reads a pipe", raster_size, pwg, False,
             Run(filter_args(p["qvrastdrv"]), pipe_from=pwg, env=filt_env),
             AppJob(app, pwg, "image/pwg-raster", stamp, "request")),
            ("PDF with its upload over TCP; filter reads a pipe", doc_size, pdf, False,
             Run(filter_args(p["qvpdfdrv"]), pipe_from=pdf, env=ppd),
             AppJob(app, pdf, "application/pdf", stamp, "request")),
        ]
        for name, what, document, goal, filt_run, app_run in cases:
            log(f"printer application, {name}: {rounds} rounds")
            filt, papp = interleaved([filt_run, app_run], rounds)
            size = document.stat().st_size
            ratio = ratios(papp, filt)
            verdict = ("ok" if ratio <= 1.10 else "SLOWER") if goal else "(transport)"
            rows.append([name, what, fmt(ratio), "≤ 1.10" if goal else "", verdict,
                         ms(filt), ms(papp), f"{mbps(size, filt):.0f}", f"{mbps(size, papp):.0f}"])
    return rows


def pwg_pages(pdf, path, colour):
    """The pages of `pdf` as an IPP client sends them: A4 PWG raster at 600 dpi, 8-bit grey
    or sRGB, made by Ghostscript."""
    if not path.exists():
        subprocess.run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pwgraster", "-r600",
                        "-sPAPERSIZE=a4", "-dFIXEDMEDIA", "-dPDFFitPage", f"-dcupsColorSpace={19 if colour else 18}",
                        "-dcupsBitsPerColor=8", f"-sOutputFile={path}", str(pdf)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


class QueueJob:
    """One job through a classic queue of a private scheduler, as a user prints it: from
    the start of lp to the moment the module took the last of the job."""

    def __init__(self, scheduler, queue, document, stamp, options=()):
        self.scheduler, self.queue, self.document = scheduler, queue, document
        self.stamp, self.options = stamp, list(options)

    def once(self):
        begin = monotonic()
        job = self.scheduler.submit(self.queue, str(self.document), *self.options)
        wait_for_stamp(self.stamp)
        attrs = self.scheduler.wait_job(job, timeout=600)
        if attrs["job-state"][0] != 9:
            raise SystemExit(f"classic queue job {job}: {attrs}\n{self.scheduler.log_tail()}")
        return end_stamp(self.stamp) - begin


def app_job_states(app):
    """{job-id: job-state} of every job the Printer Application remembers."""
    from papp import GET_JOBS, JOB_TAG
    status, groups = app.ipp(GET_JOBS, "/ipp/print/" + app_printer(), [
        ("keyword", "which-jobs", "all"), ("keyword", "requested-attributes", ["job-id", "job-state"])])
    return {attrs["job-id"][0]: attrs["job-state"][0] for tag, attrs in groups
            if tag == JOB_TAG and "job-id" in attrs}


def app_printer():
    from papp import PRINTER
    return PRINTER


def burst(submit, states, count, clients, stamp):
    """`count` one-page jobs, back to back from one client or spread over `clients` at
    once, each sent as soon as the client's last one was accepted. Returns jobs per minute
    (completed jobs over the time from the first submit to the module's end of the last)
    and the number of jobs that failed: refused, lost, or ended other than completed. The
    jobs' states are read every quarter second from the start, so that a server that dies
    on the way still counts what it completed before; it does not stop the benchmark."""
    import threading
    accepted, refused, known = [], [], {}
    stamp_path = Path(stamp)
    stamp_path.unlink(missing_ok=True)
    submitting = threading.Event()
    submitting.set()

    def client(n):
        for _ in range(n):
            try:
                accepted.append(submit())
            except Exception as e:  # a refusal or a server that went away
                refused.append(e)

    def monitor():
        deadline = time.monotonic() + 60 + 3 * count
        while time.monotonic() < deadline:
            try:
                known.update(states())
            except Exception:  # the server is gone: what has not ended never will
                if not submitting.is_set():
                    return
            if not submitting.is_set() and all(known.get(job, 0) >= 7 for job in accepted):
                return
            time.sleep(0.25)
    begin = monotonic()
    threads = [threading.Thread(target=client, args=(count // clients + (i < count % clients),))
               for i in range(clients)]
    watcher = threading.Thread(target=monitor)
    watcher.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    submitting.clear()
    watcher.join()
    completed = sum(1 for job in accepted if known.get(job) == 9)
    if refused or completed < count:
        log(f"  {len(refused)} refused{f' (first: {refused[0]})' if refused else ''}, "
            f"{count - len(refused) - completed} accepted but not completed")
    end = monotonic()
    for _ in range(50):  # a module may be writing the stamp just now (a job run twice)
        try:
            end = int(stamp_path.read_text()) / 1e9
            break
        except FileNotFoundError:
            break
        except ValueError:
            time.sleep(0.01)
    rate = 60 * completed / (end - begin) if completed else 0.0
    return rate, count - completed


def user_cases(p, inputs, sizes, rows, bursts):
    """Jobs as users see them, from the client's submit to the moment the module took the
    last of the job: the classic queue (lp to a private scheduler; pdftopdf and qvpdfdrv,
    or for raster pdftopdf, gstoraster and qvrastdrv) against the Printer Application (an
    IPP client over TCP), both to the benchmark's read-and-discard modules."""
    from papp import PrinterApp
    from scheduler import PrivateScheduler, raster_only_ppd
    small, large = sizes["user_pdf_pages"]
    small_rounds, large_rounds = sizes["user_rounds"]
    docs = [(write_pdf(inputs / f"numbered-{n}.pdf", n, drawing="band", reuse=True), n, r)
            for n, r in ((small, small_rounds), (large, large_rounds))]
    onepage = write_pdf(inputs / "numbered-1.pdf", 1, drawing="band", reuse=True)
    pages = real_pdf(inputs, sizes)
    os.chmod(pages, 0o644)
    npages = pdf_pages(pages)
    rasters = [(f"{npages} A4 {name} pages", pwg_pages(pages, inputs / f"{pages.stem}-a4-{name}.pwg", colour), mode)
               for name, colour, mode in (("grey", False, "Gray"), ("RGB", True, "Color"))]
    ppd = REPO / "ppd/qvlaser.ppd"
    with PrivateScheduler({"qvpdfdrv": p["qvpdfdrv"], "qvrastdrv": p["qvrastdrv"]},
                          env={"QVBENCH_END_STAMP": "{out}/end-stamp"}, conf="LogLevel warn") as cups:
        cups_stamp = cups.path("end-stamp")
        cups.add_queue("qvdoc", ppd=str(ppd))
        cups.add_queue("qvras", ppd=raster_only_ppd(str(ppd), str(inputs / "raster-only.ppd")))
        app_stamp = str(inputs / "end-stamp")
        options = [f"ppd-file={ppd}", "log-level=warn"]
        with PrinterApp(app=p["papp"], env={"QVBENCH_END_STAMP": app_stamp}, options=options) as app:
            cases = [(f"{n}-page PDF", "document queue", doc, rounds, QueueJob(cups, "qvdoc", doc, cups_stamp),
                      AppJob(app, doc, "application/pdf", app_stamp, "request")) for doc, n, rounds in docs]
            cases += [(f"{what}: PDF to the classic queue, PWG raster to the application", "raster queue", pwg,
                       small_rounds,
                       QueueJob(cups, "qvras", pages, cups_stamp, ["-o", "PageSize=A4", "-o", f"QVColorMode={mode}"]),
                       AppJob(app, pwg, "image/pwg-raster", app_stamp, "request")) for what, pwg, mode in rasters]
            for name, queue, _, rounds, classic_run, app_run in cases:
                log(f"as users see it, {name}: {rounds} rounds")
                classic, papp = interleaved([classic_run, app_run], rounds)
                rows.append([name, queue, spread(classic), spread(papp), fmt(ratios(papp, classic))])
        count, clients = sizes["user_jobs"], sizes["user_clients"]
        for how, n in (("back to back", 1), (f"from {clients} clients at once", clients)):
            log(f"as users see it, {count} one-page jobs {how}")
            classic = burst(lambda: cups.submit("qvdoc", str(onepage)),
                            lambda: {j: a["job-state"][0] for j, a in cups.jobs().items()}, count, n, cups_stamp)
            # A server of its own for each: one that dies in the first leaves the second a
            # fair start.
            with PrinterApp(app=p["papp"], env={"QVBENCH_END_STAMP": app_stamp}, options=options) as app:
                papp = burst(lambda: app.print_file(str(onepage), "application/pdf"), lambda: app_job_states(app),
                             count, n, app_stamp)
            bursts.append([f"{count} one-page PDFs {how}", f"{classic[0]:.0f}", str(classic[1]),
                           f"{papp[0]:.0f}", str(papp[1])])


def long_run(app, document, total, window):
    """`total` one-page PDFs from 4 clients that keep at most 40 jobs waiting: jobs per
    minute of the first and of the last `window` completed, and the jobs not seen ending."""
    from job_stream import stream_jobs
    run = stream_jobs(app, document, total, (window, total - window, total), printer=app_printer())
    return run.per_minute(0, window), run.per_minute(total - window, total), total - len(run.ended)


def held_queue(app, document, count):
    """Seconds to queue `count` held one-page PDFs, and the median Print-Job time of the
    first and of the last hundred (or tenth)."""
    step = max(1, min(100, count // 10))
    times = []
    for k in range(count):
        began = time.monotonic()
        app.print_file(str(document), "application/pdf", job_name=f"held-{k}",
                       job_attrs=[("keyword", "job-hold-until", "indefinite")])
        times.append(time.monotonic() - began)
    return sum(times), statistics.median(times[:step]), statistics.median(times[-step:])


def durable_cases(p, inputs, sizes):
    """A long run on one server and a queue of held jobs, each run on a server of its own."""
    from papp import PrinterApp
    onepage = write_pdf(inputs / "numbered-1.pdf", 1, drawing="band", reuse=True)
    options = [f"ppd-file={REPO / 'ppd/qvlaser.ppd'}", "log-level=warn"]
    (total, window), runs = sizes["long_jobs"], sizes["long_runs"]
    first, last, failed = [], [], 0
    for run in range(runs):
        log(f"durability: {total} one-page jobs on one server, run {run + 1} of {runs}")
        with PrinterApp(app=p["papp"], options=options) as app:
            a, b, lost = long_run(app, onepage, total, window)
        first.append(a)
        last.append(b)
        failed += lost
    rows = [[f"{total} one-page PDFs from 4 clients, first {window}", "jobs/min", per_minute(first), ""],
            [f"… last {window}", "jobs/min", per_minute(last),
             fmt(statistics.median(b / a for a, b in zip(first, last) if a)) + " of the first"]]
    if failed:
        rows[-1][-1] += f"; {failed} jobs not seen completed"
    count, runs = sizes["held_jobs"], sizes["held_runs"]
    totals, heads, tails = [], [], []
    for run in range(runs):
        log(f"durability: {count} held jobs, run {run + 1} of {runs}")
        with PrinterApp(app=p["papp"], options=options) as app:
            t, h, e = held_queue(app, onepage, count)
            app._server.kill()  # held jobs would keep a SIGTERM waiting
        totals.append(t)
        heads.append(h)
        tails.append(e)
    rows += [[f"queueing {count} held PDFs", "s", seconds(totals), ""],
             ["… Print-Job, first hundred", "ms", spread_fine(heads), ""],
             ["… Print-Job, last hundred", "ms", spread_fine(tails),
              fmt(statistics.median(b / a for a, b in zip(heads, tails))) + " of the first"]]
    return rows


def spread_fine(times):
    """Median (min–max) in milliseconds, to a tenth."""
    return f"{1000 * statistics.median(times):.1f} ({1000 * min(times):.1f}–{1000 * max(times):.1f})"


def per_minute(rates):
    return f"{statistics.median(rates):.0f} ({min(rates):.0f}–{max(rates):.0f})"


def seconds(times):
    return f"{statistics.median(times):.1f} ({min(times):.1f}–{max(times):.1f})"


def spread(times):
    """Median (min–max) in milliseconds."""
    return f"{1000 * statistics.median(times):.0f} ({1000 * min(times):.0f}–{1000 * max(times):.0f})"


def memory(p, inputs, sizes):
    """Peak resident memory (KiB) of each filter for a small and a large job."""
    small_pages, large_pages = sizes["mem_pages"]
    small_mib, large_mib = sizes["mem_doc_mib"]
    ppd = {"PPD": str(REPO / "ppd/qvlaser.ppd")}
    direct = dict(ppd, QVBENCH_PROBE_EXIT="44")
    rasters = [make_raster(p["rasterwrite"], inputs / f"grey-{n}.ras", n, 4958, 7016, 1,
                           "595x842") for n in (small_pages, large_pages)]
    docs = [make_document(inputs / f"doc-{n}.bin", n) for n in (small_mib, large_mib)]
    cases = [
        ("qvrastdrv, A4 grey", f"{small_pages} / {large_pages} pages",
         [Run(filter_args(p["qvrastdrv"], r)) for r in rasters]),
        ("qvpdfdrv module mode", f"{small_mib} / {large_mib} MiB",
         [Run(filter_args(p["qvpdfdrv"], d), env=ppd) for d in docs]),
        ("qvpdfdrv direct mode", f"{small_mib} / {large_mib} MiB",
         [Run(filter_args(p["qvpdfdrv"], d), drain=True, env=direct) for d in docs]),
    ]
    rows = []
    result = inputs / "peak-rss.txt"
    for name, what, (small, large) in cases:
        log(f"memory: {name}")
        small_kib = max(small.peak_rss(p["peak_rss"], result) for _ in range(2))
        large_kib = large.peak_rss(p["peak_rss"], result)
        growth = large_kib - small_kib
        rows.append([name, what, f"{small_kib}", f"{large_kib}", f"{growth:+d}",
                     "ok" if growth <= 1024 else "GROWS"])
    return rows


def concurrency(p, inputs, sizes):
    """Four raster jobs at once against one: the ratio of total throughputs."""
    pages = sizes["pages"]
    raster = make_raster(p["rasterwrite"], inputs / f"grey-{pages}.ras", pages, 4958, 7016, 1,
                         "595x842")
    job = Run(filter_args(p["qvrastdrv"], raster))
    log(f"concurrency: {sizes['conc_rounds']} rounds")
    job.once()
    one, four = [], []
    for _ in range(sizes["conc_rounds"]):
        one.append(job.once())
        begin = time.perf_counter()
        started = [job.start() for _ in range(4)]
        for s in started:
            job.finish(s)
        four.append(time.perf_counter() - begin)
    size = raster.stat().st_size
    ratio = statistics.median(4 * a / b for a, b in zip(one, four))
    return [["1 job", ms(one), f"{mbps(size, one):.0f}", ""],
            ["4 jobs at once", ms(four), f"{4 * mbps(size, four):.0f}", fmt(ratio)]]


def fmt(x):
    return f"{x:.3f}"


def ms(times):
    return f"{1000 * statistics.median(times):.0f}"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=None, help="rounds per case (default 20)")
    parser.add_argument("--build-dir", type=Path, default=REPO / "build-perf")
    parser.add_argument("--tiny", action="store_true", help="small inputs, 2 rounds")
    parser.add_argument("--only", choices=["raster", "document", "memory", "concurrency", "printer-app", "users",
                                           "durable"],
                        action="append", help="run only these parts (repeatable)")
    parser.add_argument("--keep-inputs", action="store_true",
                        help="keep the generated inputs (about 5 GB) in BUILD_DIR/inputs for the next run")
    args = parser.parse_args()
    sizes = TINY if args.tiny else FULL
    rounds = args.rounds or (2 if args.tiny else 20)
    build_dir = args.build_dir.resolve()
    inputs = build_dir / "inputs"
    inputs.mkdir(parents=True, exist_ok=True)

    log(f"building in {build_dir}")
    progs = build(build_dir)
    begin = time.perf_counter()
    parts = args.only or ["raster", "document", "memory", "concurrency"] + (
        ["printer-app", "users", "durable"] if progs["papp"].exists() else [])
    rows, mem_rows, conc_rows, app_rows, user_rows, burst_rows, durable_rows = [], [], [], [], [], [], []
    failure = None
    try:
        if "raster" in parts:
            raster_cases(progs, inputs, sizes, rounds, rows)
        if "document" in parts:
            document_cases(progs, inputs, sizes, rounds, rows)
        mem_rows = memory(progs, inputs, sizes) if "memory" in parts else []
        conc_rows = concurrency(progs, inputs, sizes) if "concurrency" in parts else []
        if "printer-app" in parts:
            if not progs["papp"].exists():
                raise SystemExit(f"no printer application at {progs['papp']}")
            app_rows = printer_app_cases(progs, inputs, sizes, args.rounds or sizes["app_rounds"])
        if "users" in parts:
            if not progs["papp"].exists():
                raise SystemExit(f"no printer application at {progs['papp']}")
            user_cases(progs, inputs, sizes, user_rows, burst_rows)
        if "durable" in parts:
            if not progs["papp"].exists():
                raise SystemExit(f"no printer application at {progs['papp']}")
            durable_rows = durable_cases(progs, inputs, sizes)
    except (Exception, SystemExit) as e:  # what was measured before is still reported
        failure = e
    finally:
        used = sum(f.stat().st_size for f in inputs.iterdir()) / (1 << 30)
        if args.keep_inputs:
            log(f"inputs kept in {inputs} ({used:.1f} GiB)")
        else:
            shutil.rmtree(inputs, ignore_errors=True)
            log(f"inputs removed ({used:.1f} GiB; --keep-inputs keeps them)")

    sections = []
    if rows or mem_rows or conc_rows:
        sections.append(f"{rounds} rounds, medians; ratios are medians of the per-round ratios.")
    if rows:
        sections.append(table(["case", "input", "filter / floor", "goal", "filter / rastertopwg",
                               "goal", "filter ms", "floor ms", "rastertopwg ms", "filter MB/s",
                               "floor MB/s", "rastertopwg MB/s"], rows))
    if mem_rows:
        sections += ["Peak resident memory (wait4 ru_maxrss of the filter and the modules it "
                     "waited for, KiB):",
                     table(["filter", "jobs", "small", "large", "growth", "flat (≤ 1024)"],
                           mem_rows)]
    if conc_rows:
        sections += [f"Concurrency, qvrastdrv on A4 grey ({sizes['pages']} pages), "
                     f"{os.cpu_count()} cores:",
                     table(["", "wall ms", "total MB/s", "throughput / one job"], conc_rows)]
    if app_rows:
        sections += [f"Printer Application against the filters, the same documents to the same "
                     f"modules, {args.rounds or sizes['app_rounds']} rounds, medians of the per-round "
                     f"ratios. Every time runs to the moment the module took the last of the job; the "
                     f"application's from the Print-Job answer for a PDF (PAPPL spools it whole first, as "
                     f"the scheduler does) and from the request for a raster (PAPPL prints it as it "
                     f"arrives). The last two rows, outside the goal, add what TCP and the upload cost:",
                     table(["job", "input", "app / filters", "goal", "", "filters ms", "app ms",
                            "filters MB/s", "app MB/s"], app_rows)]
    if user_rows:
        sections += ["As users see it: from the client's submit (lp to a private scheduler; Print-Job over TCP "
                     "to the Printer Application) to the moment the module took the last of the job, "
                     "median (min–max) ms over the rounds taken in turn, and the median of the per-round ratios:",
                     table(["job", "classic queue", "classic ms", "app ms", "app / classic"], user_rows)]
    if burst_rows:
        sections += ["One-page jobs to one printer, each client sending its next as soon as the last was "
                     "accepted: completed jobs per minute up to the module's end of the last, and the jobs "
                     "that failed (refused, lost or not completed):",
                     table(["jobs", "classic jobs/min", "classic failed", "app jobs/min", "app failed"],
                           burst_rows)]
    if durable_rows:
        sections += [f"The Printer Application as a lasting service, {os.cpu_count()} cores, load "
                     f"{os.getloadavg()[0]:.1f}: one-page jobs to one printer on one server, clients keeping at "
                     f"most 40 jobs waiting, and held jobs queued by one client; median (min–max) over "
                     f"{sizes['long_runs']} and {sizes['held_runs']} runs:",
                     table(["case", "unit", "median (min–max)", "last / first"], durable_rows)]
    report = "\n\n".join(sections)
    print(report)
    (build_dir / "report.md").write_text(report + "\n")
    log(f"measured in {time.perf_counter() - begin:.0f} s; report in {build_dir / 'report.md'}")
    if failure:
        raise failure


if __name__ == "__main__":
    main()
