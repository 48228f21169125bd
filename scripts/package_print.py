#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# Prints through the installed packages. A private cupsd that uses the system's filter
# and data directories finds the packaged PPD with lpinfo -m and prints a real PDF on both
# paths to file devices; the packaged Printer Application, started as a private server,
# prints the same PDF and then passes the load test of tests/support/stress.py. The
# reference modules stand in for the vendor's: cupsd and the server run in mount namespaces
# of their own in which the modules are laid over /usr/bin, so nothing outside sees them.
# Needs root; part of scripts/check_packages.sh.
# Usage: package_print.py REFERENCE_MODULE_DIR
import os
import shlex
import sys
import tempfile

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(top, "tests", "support"))
from pages import pdf_pages  # noqa: E402
from papp import PrinterApp  # noqa: E402
from scheduler import JOB_COMPLETED, JOB_STATE_NAMES, PrivateScheduler, raster_only_ppd  # noqa: E402
from stress import Failed as StressFailed, stress  # noqa: E402
from transcript import command_codes, document_stream_problem, print_commands, raster_commands, read_lines  # noqa: E402

MODEL = "qvfilters/qvlaser.ppd"
INSTALLED_PPD = "/usr/share/cups/model/" + MODEL
FILTER_DIR = "/usr/lib/cups/filter"
# A PDF that Debian ships (cups-filters, which the package depends on).
DOCUMENT = "/usr/share/cups/data/default-testpage.pdf"
# Lays the module directory over /usr/bin for cupsd and everything it starts.
OVERLAY = 'mount -t overlay qvref -o "lowerdir=$1:/usr/bin" /usr/bin && shift && exec "$@"'
PRINTER_APP = "/usr/bin/qvlaser-printer-app"


def in_namespace(modules):
    """The command prefix that runs a program with the modules laid over /usr/bin."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", OVERLAY, "sh", modules]


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


def started_filters(log, job):
    """The programs the scheduler started for the job, as it logged them."""
    return [line.split("Started filter ")[1].split()[0] for line in log.splitlines()
            if f"[Job {job}] Started filter " in line]


def print_job(s, queue, options=()):
    job = s.submit(queue, DOCUMENT, *options)
    state = s.wait_job(job)["job-state"][0]
    check(state == JOB_COMPLETED, f"job {job} on {queue} ended {JOB_STATE_NAMES[state]}:\n{s.log_tail()}")
    return job, started_filters(s.log(), job)


def document_path(s):
    device = s.add_queue("qvdoc", model=MODEL)
    job, chain = print_job(s, "qvdoc", ("-o", "Duplex=DuplexNoTumble"))
    check(f"{FILTER_DIR}/qvpdfdrv" in chain, f"qvpdfdrv of the package did not run: {chain}")
    commands = print_commands(s.path("print.tr"))
    codes = command_codes(commands)
    problem = document_stream_problem(codes)
    check(not problem, f"print module commands: {problem}")
    attributes = commands[0][1].rstrip(b"\0").decode()
    check("Duplex=DuplexNoTumble;" in attributes, f"attribute string {attributes}")
    with open(device, "rb") as f:
        printed = f.read()
    check(printed.startswith(b"%PDF") and len(printed) == sum(n for _, _, n in commands),
          "the device did not get the document that crossed the data pipe")
    print(f"document path: job {job} through {' -> '.join(os.path.basename(p) for p in chain)}; "
          f"{len(codes) - 4} blocks, {len(printed)} bytes of PDF on the device")


def raster_path(s, work):
    s.add_queue("qvraster", ppd=raster_only_ppd(INSTALLED_PPD, os.path.join(work, "raster.ppd")))
    job, chain = print_job(s, "qvraster", ("-o", "PageSize=Letter"))
    check(f"{FILTER_DIR}/qvrastdrv" in chain, f"qvrastdrv of the package did not run: {chain}")
    transcript = s.path("transcript.txt")
    errors = [line for line in read_lines(transcript) if line.startswith(("ERR", "END")) and line != "END 3"]
    check(not errors, f"the raster module found faults: {errors}")
    codes = command_codes(raster_commands(transcript))
    pages = [line for line in read_lines(transcript) if line.startswith("PAGE ")]
    check(codes[0] == 1 and codes[-1] == 3 and set(codes[1:-1]) == {2}, f"raster module commands {codes}")
    check(len(pages) == pdf_pages(DOCUMENT), f"pages {pages}")
    print(f"raster path: job {job} through {' -> '.join(os.path.basename(p) for p in chain)}; "
          f"{len(codes) - 2} bands, {len(pages)} page(s) {pages[0].split()[2]}")


def printer_app(modules, work):
    """The packaged Printer Application, with its packaged PPD, prints the PDF."""
    launcher = os.path.join(work, "qvlaser-printer-app")
    with open(launcher, "w") as f:
        f.write(f'#!/bin/sh\nexec {shlex.join(in_namespace(modules) + [PRINTER_APP])} "$@"\n')
    os.chmod(launcher, 0o755)
    with PrinterApp(env={"QVREF_TRANSCRIPT": "{out}/print.tr"}, app=launcher) as app:
        job = app.print_file(DOCUMENT, "application/pdf")
        state = app.wait_job(job)["job-state"][0]
        check(state == JOB_COMPLETED, f"Printer Application job {job} ended {JOB_STATE_NAMES[state]}:\n{app.log_tail()}")
        codes = command_codes(print_commands(app.path("print.tr")))
        problem = document_stream_problem(codes)
        check(not problem, f"print module commands: {problem}")
        devices = app.device_files()
        check(len(devices) == 1 and open(devices[0], "rb").read(4) == b"%PDF", f"device files {devices}")
        print(f"printer application: job {job} through {PRINTER_APP} to the print module; "
              f"{len(codes) - 4} blocks, {os.path.getsize(devices[0])} bytes of PDF on the device")
    try:
        print(f"printer application under load: {stress(launcher)}")
    except StressFailed as e:
        raise Failed(f"the Printer Application under load: {e}") from None


def main():
    modules = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)
        printer_app(modules, work)
        env = {"QVREF_TRANSCRIPT": "{out}/print.tr", "QVREF_RASTER_DIR": "{out}"}
        with PrivateScheduler({}, env=env, system_dirs=True, launcher=in_namespace(modules)) as s:
            models = s.client("lpinfo", "-m")
            check(any(line.split()[:1] == [MODEL] for line in models.splitlines()),
                  f"lpinfo -m does not list {MODEL}")
            print(f"lpinfo -m: {next(l for l in models.splitlines() if l.startswith(MODEL))}")
            document_path(s)
            raster_path(s, work)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failed as e:
        print(f"package print: {e}", file=sys.stderr)
        sys.exit(1)
