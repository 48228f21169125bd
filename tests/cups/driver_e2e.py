#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# The driver as users and administrators meet it under a private scheduler: copies and
# number-up made once, the print dialog's colour and quality choices, pages counted,
# messages that name what is wrong, the copy limit and the device ID.
#
# Run by CTest, one test case per run: driver_e2e.py DriverEndToEnd.test_copies_document
# The paths come from the environment that tests/cups/CMakeLists.txt sets.
import math
import os
import re
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from cases import SchedulerTestCase, main  # noqa: E402
from harness import clear, run  # noqa: E402
from pages import pdf_pages  # noqa: E402
from pdfgen import decoy_title_pdf, make_document  # noqa: E402
from scheduler import JOB_ABORTED, JOB_CANCELED, JOB_COMPLETED, JOB_STOPPED, PrivateScheduler  # noqa: E402
from staged import FILTERS, MODEL_NAME, installed_ppd, raster_ppd, staged_filters, staged_model_root  # noqa: E402
from transcript import attribute_entries, print_commands, raster_commands, read_lines  # noqa: E402

# Filters built with a module directory that holds a print module that cannot be executed
# and no raster module (tests/cups/CMakeLists.txt).
NOMODULE_FILTER_DIR = os.environ.get("QV_NOMODULE_FILTER_DIR", "")
NOMODULE_DIR = os.environ.get("QV_NOMODULE_DIR", "")

# A4 at 600 dpi as qvrastdrv sends it.
PAGE_WIDTH = 4958


class DriverEndToEnd(SchedulerTestCase):
    def run_document(self, s, queue, document, options):
        """Prints on the document path; returns (sheets, module attributes). The reference
        module passes the document on as it gets it, and the printer makes QVCopies of it."""
        clear(s.path("print.tr"), s.path(f"{queue}.out"))
        job = s.submit(queue, document, *options)
        self.assert_job_state(s.wait_job(job), [JOB_COMPLETED], s)
        attrs = dict(attribute_entries(s.path("print.tr")))  # the last entry of a key wins
        return pdf_pages(s.path(f"{queue}.out")) * int(attrs["QVCopies"]), attrs

    def run_raster(self, s, queue, document, options):
        """Prints on the raster path; returns (sheets, the band info strings). The raster
        module gets each page once and the copy count in command 1."""
        transcript = s.path("transcript.txt")
        clear(transcript)
        job = s.submit(queue, document, *options)
        self.assert_job_state(s.wait_job(job), [JOB_COMPLETED], s)
        commands = raster_commands(transcript)
        self.assertEqual(commands[0][0], 1)
        pages = sum(1 for line in read_lines(transcript) if line.startswith("PAGE "))
        return pages * int(commands[0][1]), [info for code, info, _ in commands if code == 2]

    # Copies and number-up reach paper once: pdftopdf passes one copy on (the PPD says the
    # printer copies, and collates), the module is told the count, and the module is told
    # the layout pdftopdf has already imposed.
    COPY_CASES = (
        # options, sheets per page of the document (number-up: per pair of pages)
        ((), 1),
        (("-n", "1", "-o", "Collate=true"), 1),
        (("-n", "3"), 3),
        (("-n", "3", "-o", "Collate=true"), 3),
        (("-n", "3", "-o", "multiple-document-handling=separate-documents-collated-copies"), 3),
        (("-o", "number-up=2"), 1),
        (("-n", "2", "-o", "number-up=2", "-o", "Collate=true"), 2),
    )

    def copies_cases(self, run_path, pages):
        document, _ = make_document(self.work, pages=pages)
        for options, per_page in self.COPY_CASES:
            with self.subTest(options=" ".join(options)):
                up = 2 if "number-up=2" in options else 1
                sheets, detail = run_path(document, options)
                self.assertEqual(sheets, per_page * math.ceil(pages / up), detail)
                yield options, detail

    def test_copies_document(self):
        with self.scheduler(QVREF_TRANSCRIPT="{out}/print.tr") as s:
            s.add_queue("qvdoc", model=MODEL_NAME)
            for options, attrs in self.copies_cases(lambda d, o: self.run_document(s, "qvdoc", d, o), pages=5):
                self.assertEqual(attrs["number-up"], "1")
                self.assertEqual(attrs.get("QVCollate"), "true" if "Collate=true" in options else None)
            self.assert_clean_end(s)

    def test_copies_raster(self):
        with self.scheduler(QVREF_RASTER_DIR="{out}", QVREF_RASTER_IMAGES="0") as s:
            s.add_queue("qvraster", ppd=raster_ppd(self.work))
            for _ in self.copies_cases(lambda d, o: self.run_raster(s, "qvraster", d, o), pages=3):
                pass
            self.assert_clean_end(s)

    # The print dialog's colour and quality choices select the PPD's choices: the grey
    # colour mode (an 8-bit grey raster on the raster path) and toner saving for draft.
    def test_colour_and_quality(self):
        document, _ = make_document(self.work, pages=1)
        cases = (
            # options, QVColorMode, QVTonerSaving, bytes per pixel of the raster
            ((), "Color", "False", 3),
            (("-o", "print-color-mode=monochrome"), "Gray", "False", 1),
            (("-o", "print-color-mode=color"), "Color", "False", 3),
            (("-o", "print-color-mode=auto"), "Color", "False", 3),
            (("-o", "print-quality=3"), "Color", "True", 3),
            (("-o", "print-quality=3", "-o", "print-color-mode=monochrome"), "Gray", "True", 1),
            (("-o", "print-quality=5", "-o", "print-color-mode=monochrome"), "Gray", "False", 1),
            (("-o", "print-color-mode=monochrome", "-o", "QVColorMode=Color"), "Color", "False", 3),
        )
        with self.scheduler(QVREF_TRANSCRIPT="{out}/print.tr", QVREF_RASTER_DIR="{out}",
                            QVREF_RASTER_IMAGES="0") as s:
            s.add_queue("qvdoc", model=MODEL_NAME)
            s.add_queue("qvraster", ppd=raster_ppd(self.work))
            printer = run(["ipptool", "-tv", f"ipp://{urllib.parse.quote(s.socket, safe='')}/printers/qvdoc",
                           "get-printer-attributes.test"])
            self.assertIn("print-color-mode-supported (1setOf keyword) = monochrome,color\n", printer)
            self.assertIn("print-quality-supported (1setOf enum) = draft,normal,high\n", printer)
            for options, mode, saving, depth in cases:
                with self.subTest(options=" ".join(options)):
                    _, attrs = self.run_document(s, "qvdoc", document, options)
                    self.assertEqual((attrs["QVColorMode"], attrs["QVTonerSaving"]), (mode, saving))
                    _, bands = self.run_raster(s, "qvraster", document, options)
                    self.assertIn(f"cupsBytesPerLine={depth * PAGE_WIDTH};", bands[0])
            self.assert_clean_end(s)

    # The README's options table: each `lp -o` form it gives selects its PPD choice, and the
    # forms it warns of select nothing.
    def test_options_table(self):
        document, _ = make_document(self.work, pages=1)
        cases = (
            (("-o", "media=na_letter_8.5x11in"), {"PageSize": "Letter"}),
            (("-o", "media=thick"), {"MediaType": "Thick"}),
            (("-o", "media=tray-2"), {"InputSlot": "Tray2"}),
            (("-o", "media=iso_a5_148x210mm,tray-2"), {"PageSize": "A5", "InputSlot": "Tray2"}),
            (("-o", "media-source=tray-2"), {"InputSlot": "Auto"}),
            (("-o", "InputSlot=Tray2"), {"InputSlot": "Tray2"}),
            (("-o", "sides=two-sided-long-edge"), {"Duplex": "DuplexNoTumble"}),
            (("-o", "BindEdge=Right"), {"BindEdge": "Right"}),
            (("-o", "output-bin=face-up"), {"OutputBin": "FaceUp"}),
            (("-n", "2", "-o", "Collate=True"), {"QVCollate": "true", "QVCopies": "2"}),
            (("-o", "print-color-mode=monochrome"), {"QVColorMode": "Gray"}),
            (("-o", "print-quality=3"), {"QVTonerSaving": "True"}),
            (("-o", "print-quality=draft"), {"QVTonerSaving": "False"}),
            (("-o", "number-up=2"), {"number-up": "1"}),  # pdftopdf imposed the pages
        )
        with self.scheduler(QVREF_TRANSCRIPT="{out}/print.tr") as s:
            s.add_queue("qvdoc", model=MODEL_NAME)
            for options, want in cases:
                with self.subTest(options=" ".join(options)):
                    _, attrs = self.run_document(s, "qvdoc", document, options)
                    self.assertEqual({k: attrs.get(k) for k in want}, want)
            self.assert_clean_end(s)

    # A 20-page job with two copies counts 40 impressions, in the job and in the page log,
    # on both paths (the raster path's count is qvrastdrv's "PAGE:" lines).
    def test_pages_counted(self):
        document, _ = make_document(self.work, pages=20)
        with self.scheduler(QVREF_TRANSCRIPT="{out}/print.tr", QVREF_RASTER_DIR="{out}",
                            QVREF_RASTER_IMAGES="0") as s:
            s.add_queue("qvdoc", model=MODEL_NAME)
            s.add_queue("qvraster", ppd=raster_ppd(self.work))
            for queue in ("qvdoc", "qvraster"):
                with self.subTest(queue=queue):
                    job = s.submit(queue, document, "-n", "2")
                    attrs = s.wait_job(job)
                    self.assert_job_state(attrs, [JOB_COMPLETED], s)
                    self.assertEqual(attrs.get("job-impressions-completed"), [40], s.log_tail())
                    logged = [l for l in s.page_log().splitlines() if l.startswith(f"{queue} ") and f" {job} [" in l]
                    self.assertEqual(len(logged), 1, s.page_log())
                    self.assertRegex(logged[0], r"\] total 40 ")
            self.assert_clean_end(s)

    # A title and XMP metadata that read like page dictionaries are no pages: a one-page
    # PDF with "/Type /Page" in both counts one page, in the job and in the page log, and
    # reaches the printer as pdftopdf made it.
    def test_title_is_no_page(self):
        document = decoy_title_pdf(self.work)
        with self.scheduler(QVREF_TRANSCRIPT="{out}/print.tr") as s:
            s.add_queue("qvdoc", model=MODEL_NAME)
            job = s.submit("qvdoc", document)
            attrs = s.wait_job(job)
            self.assert_job_state(attrs, [JOB_COMPLETED], s)
            self.assertEqual(attrs.get("job-impressions-completed"), [1], s.log_tail())
            logged = [l for l in s.page_log().splitlines() if l.startswith("qvdoc ") and f" {job} [" in l]
            self.assertEqual(len(logged), 1, s.page_log())
            self.assertRegex(logged[0], r"\] total 1 ")
            self.assertEqual(pdf_pages(s.path("qvdoc.out")), 1)
            self.assert_clean_end(s)

    # Modules that cannot be run: the messages name the module's path and the reason, in
    # the error log and in what lpstat shows. The print module there is no program, so
    # documents go to the printer unchanged; the raster module is missing, so raster
    # jobs fail.
    def nomodule_scheduler(self):
        filters = {name: os.path.join(NOMODULE_FILTER_DIR, name) for name in FILTERS}
        return PrivateScheduler(filters, model_dir=staged_model_root())

    def test_print_module_cannot_run(self):
        document, _ = make_document(self.work)
        module = os.path.join(NOMODULE_DIR, "qvpkmodulezdl4r")
        with self.nomodule_scheduler() as s:
            device = s.add_queue("qvdoc", model=MODEL_NAME)
            job = s.submit("qvdoc", document)
            self.assert_job_state(s.wait_job(job), [JOB_COMPLETED], s)
            self.assertEqual(pdf_pages(device), 3)
            text = f"print module {module} cannot be run (not executable): sending the document to the printer unchanged"
            warnings = [l for l in s.log().splitlines() if f"[Job {job}]" in l and "print module" in l]
            self.assertEqual([l.split(f"[Job {job}] ", 1)[1] for l in warnings if l.startswith("W ")], [text],
                             s.log_tail())
            self.assert_clean_end(s)

    def test_raster_module_cannot_run(self):
        document, _ = make_document(self.work, pages=1)
        module = os.path.join(NOMODULE_DIR, "qvrsdrvzdl4")
        with self.nomodule_scheduler() as s:
            s.add_queue("qvraster", ppd=raster_ppd(self.work))
            job = s.submit("qvraster", document)
            attrs = s.wait_job(job)
            self.assert_job_state(attrs, [JOB_STOPPED, JOB_ABORTED], s)
            text = f"raster module {module} cannot be run: not found"
            self.assertIn(f"E ", "".join(l[:2] for l in s.log().splitlines() if l.endswith(f"[Job {job}] {text}")),
                          s.log_tail())
            self.assertIn(text, s.client("lpstat", "-p", "qvraster", "-l"))
            self.assertRegex(s.log(), rf"\[Job {job}\] PID \d+ \(\S+/qvrastdrv\) stopped with status 255")
            self.assert_clean_end(s)

    # A cancel while the filter waits for the module to take a block ends the job as
    # cancelled, with no error from the filter and nothing about it in the printer's state.
    def test_cancel_during_block(self):
        document, _ = make_document(self.work)
        with self.scheduler(QVREF_TRANSCRIPT="{out}/print.tr", QVREF_STALL_AFTER="3",
                            QVREF_STALL_FILE="{out}/go") as s:
            s.add_queue("qvdoc", model=MODEL_NAME)
            job = s.submit("qvdoc", document)
            s.wait_while_processing(job, "the first block", lambda: [c for c, _, _ in print_commands(
                s.path("print.tr"))][:3] == [3, 1, 7])
            s.client("cancel", str(job))
            with open(s.path("go"), "w"):
                pass
            self.assert_job_state(s.wait_job(job), [JOB_CANCELED], s)
            self.assert_clean_end(s)
            job_lines = [l for l in s.log().splitlines() if f"[Job {job}]" in l]
            self.assertEqual([l for l in job_lines if l.startswith("E ")], [], "\n".join(job_lines))
            self.assertNotIn("write error", s.client("lpstat", "-p", "qvdoc", "-l"))
            self.assertRegex(s.log(), rf"\[Job {job}\] PID \d+ \(\S+/qvpdfdrv\) exited with no errors")

    # The copy limit and the device ID: the PPD declares the printer's 999 copies, which a
    # scheduler set up as the README says (MaxCopies) enforces, and lpinfo finds the driver
    # for a detected printer by its IEEE 1284 device ID.
    def test_copy_limit_and_device_id(self):
        with open(installed_ppd(), encoding="latin-1") as f:
            ppd = f.read()
        self.assertEqual(re.search(r'^\*cupsMaxCopies: (\d+)$', ppd, re.M).group(1),
                         re.search(r'^\*QVMaxCopies: "(\d+)"$', ppd, re.M).group(1))
        document, _ = make_document(self.work, pages=1)
        with PrivateScheduler(staged_filters(), model_dir=staged_model_root(),
                              conf="MaxCopies 999") as s:
            s.add_queue("qvdoc", model=MODEL_NAME)
            refused = subprocess.run(["lp", "-h", s.socket, "-d", "qvdoc", "-n", "5000", document],
                                     capture_output=True, text=True, timeout=60)
            self.assertNotEqual(refused.returncode, 0, refused.stdout)
            self.assertIn("copies", refused.stderr.lower())
            s.submit("qvdoc", document, "-n", "999", "-H", "hold")

            models = s.client("lpinfo", "-l", "-m").split("Model:")
            ours = [m for m in models if f"name = {MODEL_NAME}\n" in m]
            self.assertEqual(len(ours), 1, models)
            self.assertIn("device-id = MFG:QV;MDL:QV Laser 4200;CMD:ZDL4;", ours[0])
            matched = s.client("lpinfo", "--device-id", "MFG:QV;MDL:QV Laser 4200;", "-m")
            self.assertIn(MODEL_NAME, matched)


if __name__ == "__main__":
    main()
