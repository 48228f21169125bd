#!/usr/bin/env python3
# The demo's print through a real scheduler: a private cupsd with a queue on the driver's
# PPD (raster path) takes a PDF with lp through pdftopdf, Ghostscript and qvrastdrv to the
# reference raster module, which leaves each page as a PNG. Needs root.
# Usage: demo_print.py BUILD_DIR DOCUMENT.pdf OUTPUT_DIR
import os
import shutil
import sys
import tempfile
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(top, "tests", "cups"))
from scheduler import JOB_COMPLETED, JOB_STATE_NAMES, PrivateScheduler, raster_only_ppd  # noqa: E402


def main():
    build, document, out = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work, \
            PrivateScheduler({"qvrastdrv": os.path.join(build, "raster_filter", "qvrastdrv")},
                             env={"QVREF_RASTER_DIR": "{out}"}) as s:
        os.chmod(work, 0o755)
        ppd = raster_only_ppd(os.path.join(top, "ppd", "qvlaser.ppd"), os.path.join(work, "qvlaser.ppd"))
        s.add_queue("qvlaser", ppd=ppd)
        start = time.monotonic()
        job = s.submit("qvlaser", document, "-t", "qvfilters demo", "-o", "PageSize=Letter")
        state = s.wait_job(job)["job-state"][0]
        elapsed = time.monotonic() - start
        for name in sorted(os.listdir(s.out)):
            if name.endswith(".png") or name == "transcript.txt":
                shutil.copyfile(s.path(name), os.path.join(out, name))
        with open(s.error_log, errors="replace") as f:
            chain = [line.split("Started filter ")[1].rsplit("/", 1)[1].split()[0]
                     for line in f if "Started filter" in line]

    with open(os.path.join(out, "transcript.txt")) as f:
        lines = [line.split() for line in f]
    bands = [fields for fields in lines if fields[:2] == ["CMD", "2"]]
    pages = [fields for fields in lines if fields[0] == "PAGE"]
    errors = sum(1 for fields in lines if fields[0] == "ERR")
    print(f"job {job}: {JOB_STATE_NAMES[state]} in {elapsed:.2f} s through {' -> '.join(chain)}")
    print(f"pages {len(pages)}, bands {len(bands)}, band bytes {sum(int(b[4]) for b in bands)}")
    for page in pages:
        print(f"  {page[3]} ({page[2]})")
    if errors:
        print(f"the module found {errors} faults: see the ERR lines of the transcript")
    return 0 if state == JOB_COMPLETED and errors == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
