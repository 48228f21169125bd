#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# The demo's print through a real scheduler: a private cupsd with two queues on the
# driver's PPD takes a PDF with lp. The document queue sends it through pdftopdf and
# qvpdfdrv to the reference print module, which records the attribute string and the
# commands; the raster queue (the PPD without its qvpdfdrv line) through pdftopdf,
# Ghostscript and qvrastdrv to the reference raster module, which leaves each page as a
# PNG. Needs root.
# Usage: demo_print.py BUILD_DIR DOCUMENT.pdf OUTPUT_DIR
#   OUTPUT_DIR/document/: transcript.txt (print module), printed.pdf (what the device got)
#   OUTPUT_DIR/raster/: transcript.txt (raster module), page-NNN.png
import os
import shutil
import sys
import tempfile
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(top, "tests", "support"))
from scheduler import JOB_COMPLETED, JOB_STATE_NAMES, PrivateScheduler, raster_only_ppd  # noqa: E402
from demo_show import show_print, show_raster  # noqa: E402


def print_one(s, queue, document, out, collect, show):
    """Prints the document on the queue, lets collect(out) copy what the module left into
    out, and shows it; returns whether the job completed and the module saw all of it."""
    start = time.monotonic()
    job = s.submit(queue, document, "-t", "qvfilters demo", "-o", "PageSize=Letter")
    state = s.wait_job(job)["job-state"][0]
    elapsed = time.monotonic() - start
    os.makedirs(out, exist_ok=True)
    collect(out)
    with open(s.error_log, errors="replace") as f:
        chain = [line.split("Started filter ")[1].rsplit("/", 1)[1].split()[0]
                 for line in f if f"[Job {job}] Started filter" in line]
    print(f"{queue}: job {job} {JOB_STATE_NAMES[state]} in {elapsed:.2f} s through {' -> '.join(chain)}")
    lines, whole = show(os.path.join(out, "transcript.txt"))
    print("\n".join("  " + line for line in lines))
    return state == JOB_COMPLETED and whole


def main():
    build, document, out = sys.argv[1:4]
    filters = {"qvpdfdrv": os.path.join(build, "document_filter", "qvpdfdrv"),
               "qvrastdrv": os.path.join(build, "raster_filter", "qvrastdrv")}
    env = {"QVREF_TRANSCRIPT": "{out}/print.tr", "QVREF_RASTER_DIR": "{out}"}
    with tempfile.TemporaryDirectory() as work, PrivateScheduler(filters, env=env) as s:
        os.chmod(work, 0o755)
        ppd = os.path.join(top, "ppd", "qvlaser.ppd")
        device = s.add_queue("qvdocument", ppd=ppd)
        s.add_queue("qvraster", ppd=raster_only_ppd(ppd, os.path.join(work, "qvlaser-raster.ppd")))

        def document_files(target):
            shutil.copyfile(s.path("print.tr"), os.path.join(target, "transcript.txt"))
            shutil.copyfile(device, os.path.join(target, "printed.pdf"))

        def raster_files(target):
            for name in os.listdir(s.out):
                if name.endswith(".png") or name == "transcript.txt":
                    shutil.copyfile(s.path(name), os.path.join(target, name))

        ok = print_one(s, "qvdocument", document, os.path.join(out, "document"), document_files, show_print)
        ok = print_one(s, "qvraster", document, os.path.join(out, "raster"), raster_files, show_raster) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
