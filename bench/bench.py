#!/usr/bin/env python3
"""Benchmarks qvrastdrv and qvpdfdrv against their floors and CUPS's rastertopwg, and the
Printer Application against the filters.

Builds the filters, the floors and the benchmark's read-and-discard modules in Release
(in a build directory of its own, whose module directory holds those modules), makes
the inputs, runs every case and its floor in turn (A B A B ...), and prints the medians
of the per-round ratios, with median times and MB/s beside them, peak resident memory
of small and large jobs, the throughput of four raster jobs at once, and a large PDF and a
multi-page raster job through the Printer Application against the same work through the
filters (when the application is built).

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
            mem_pages=(1, 20), mem_doc_mib=(16, 1024), conc_rounds=5, app_rounds=7)
TINY = dict(pages=1, real=REAL_CASES[:1], real_docs=DEBIAN_PDFS[:1], doc_mib=4,
            mem_pages=(1, 2), mem_doc_mib=(1, 4), conc_rounds=1, app_rounds=1)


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


def make_real_rasters(inputs, sizes):
    """The real-page documents as one PDF, turned into CUPS raster for each case as a
    print job on the driver's PPD turns them: pdftopdf, then Ghostscript (gstoraster),
    run by cupsfilter. Returns [(case name, raster path)]."""
    pdf = inputs / "real.pdf"
    if not pdf.exists():
        subprocess.run(["gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=pdfwrite",
                        f"-sOutputFile={pdf}"] + [str(d) for d in sizes["real_docs"]], check=True)
    rasters = []
    for name, paper, colour in sizes["real"]:
        path = inputs / f"real-{paper}-{colour}.ras"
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
        """Wall time in seconds."""
        begin = time.perf_counter()
        self.finish(self.start())
        return time.perf_counter() - begin

    def peak_rss(self, launcher, result):
        """Peak resident memory in KiB, through the launcher."""
        argv = self.argv
        self.argv = [str(launcher), str(result)] + argv
        try:
            self.once()
        finally:
            self.argv = argv
        return int(Path(result).read_text())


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
    cases = [(name, raster, f"{pdf_pages(inputs / 'real.pdf')} p") for name, raster in real]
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


def pdf_pages(pdf):
    info = subprocess.run(["pdfinfo", str(pdf)], check=True, capture_output=True, text=True).stdout
    return int(next(line.split()[1] for line in info.splitlines() if line.startswith("Pages:")))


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


def make_pdf(path, mib):
    """A PDF of `mib` MiB: one stream of random bytes that nobody draws. The print module
    takes a document as it comes, so only its size counts."""
    head = b"%PDF-1.4\n1 0 obj\n<</Length " + str(mib * MIB).encode() + b">>\nstream\n"
    tail = b"\nendstream\nendobj\ntrailer\n<</Size 2>>\n%%EOF\n"
    if not path.exists() or path.stat().st_size != len(head) + mib * MIB + len(tail):
        block = os.urandom(MIB)
        with open(path, "wb") as out:
            out.write(head)
            for _ in range(mib):
                out.write(block)
            out.write(tail)
    return path


class AppJob:
    """One job through the Printer Application, timed from the start of its Print-Job
    request to its end: the upload and spooling belong to its cost."""

    def __init__(self, app, document, document_format):
        self.app, self.document, self.format = app, document, document_format

    def once(self):
        begin = time.perf_counter()
        job = self.app.print_file(str(self.document), self.format)
        attrs = self.app.wait_job(job, interval=0.002)
        elapsed = time.perf_counter() - begin
        if attrs["job-state"][0] != 9:
            raise SystemExit(f"printer application job {job}: {attrs}")
        return elapsed


def printer_app_cases(p, inputs, sizes, rounds):
    """A large PDF and a multi-page raster job through the Printer Application and through
    the filters, to the same read-and-discard modules: the ratio of their times."""
    sys.path.insert(0, str(REPO / "tests/printer_app"))
    from papp import PrinterApp
    pages = sizes["pages"]
    pdf = make_pdf(inputs / f"doc-{sizes['doc_mib']}.pdf", sizes["doc_mib"])
    cups = make_raster(p["rasterwrite"], inputs / f"grey-{pages}.ras", pages, 4958, 7016, 1, "595x842")
    pwg = make_raster(p["rasterwrite"], inputs / f"grey-{pages}.pwg", pages, 4958, 7016, 1, "595x842", "pwg")
    ppd = {"PPD": str(REPO / "ppd/qvlaser.ppd")}
    rows = []
    with PrinterApp(app=p["papp"], options=[f"ppd-file={REPO / 'ppd/qvlaser.ppd'}", "log-level=warn"]) as app:
        # The filters read a pipe, as they do behind the spooler's earlier filters, and the
        # raster filter a file too, as it does for a raster job submitted as such; the
        # application reads its client's connection.
        cases = [
            ("PDF; filter reads a pipe", f"{sizes['doc_mib']} MiB", pdf,
             Run(filter_args(p["qvpdfdrv"]), pipe_from=pdf, env=ppd), AppJob(app, pdf, "application/pdf")),
            ("raster A4 grey; filter reads a pipe", f"{pages} p", cups,
             Run(filter_args(p["qvrastdrv"]), pipe_from=cups), AppJob(app, pwg, "image/pwg-raster")),
            ("raster A4 grey; filter reads a file", f"{pages} p", cups,
             Run(filter_args(p["qvrastdrv"], cups)), AppJob(app, pwg, "image/pwg-raster")),
        ]
        for name, what, document, filt_run, app_run in cases:
            log(f"printer application, {name}: {rounds} rounds")
            filt, papp = interleaved([filt_run, app_run], rounds)
            size = document.stat().st_size
            ratio = ratios(papp, filt)
            rows.append([name, what, fmt(ratio), "≤ 1.10", "ok" if ratio <= 1.10 else "SLOWER",
                         ms(filt), ms(papp), f"{mbps(size, filt):.0f}", f"{mbps(size, papp):.0f}"])
    return rows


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
    parser.add_argument("--only", choices=["raster", "document", "memory", "concurrency", "printer-app"],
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
        ["printer-app"] if progs["papp"].exists() else [])
    rows, mem_rows, conc_rows, app_rows = [], [], [], []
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
        sections += [f"Printer Application against the filters, to the same modules, "
                     f"{args.rounds or sizes['app_rounds']} rounds, medians of the per-round ratios (the "
                     f"application's time runs from its Print-Job request to the job's end):",
                     table(["job", "input", "app / filters", "goal", "", "filters ms", "app ms",
                            "filters MB/s", "app MB/s"], app_rows)]
    report = "\n\n".join(sections)
    print(report)
    (build_dir / "report.md").write_text(report + "\n")
    log(f"measured in {time.perf_counter() - begin:.0f} s; report in {build_dir / 'report.md'}")
    if failure:
        raise failure


if __name__ == "__main__":
    main()
