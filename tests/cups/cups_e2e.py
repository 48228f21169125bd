#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# Real print jobs through a private CUPS scheduler: the installed driver, both filter
# paths, direct mode, cancellation, failing modules, and cupsfilter.
#
# Run by CTest, one test case per run: cups_e2e.py CupsEndToEnd.test_document_path
# The paths come from the environment that tests/cups/CMakeLists.txt sets.
# QV_KEEP_CUPSD=1 keeps the private scheduler's directory for a look afterwards.
import os
import shutil
import signal
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from cases import SchedulerTestCase, main  # noqa: E402
from harness import run  # noqa: E402
from pages import pdf_pages  # noqa: E402
from pdfgen import A4, make_document  # noqa: E402
from scheduler import JOB_ABORTED, JOB_CANCELED, JOB_COMPLETED, JOB_STOPPED, make_serverbin  # noqa: E402
from staged import (BUILD_DIR, FILTER_DIR, FILTERS, MODEL_DIR, MODEL_NAME, MODULE_DIR, PPD_NAME,  # noqa: E402
                    SOURCE_DIR, STAGE, driver_keywords, installed_ppd, raster_ppd, staged_filters)
from transcript import document_stream_problem, print_commands, raster_commands, read_lines  # noqa: E402

CMAKE = os.environ.get("QV_CMAKE", "cmake")


def png_ink_box(path):
    """The smallest box (left, top, right, bottom; pixels, inclusive) around every pixel
    that is not white in an 8-bit grey or RGB PNG whose rows are unfiltered, as the
    reference raster module writes them; None for a blank page."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat = 8, zlib.decompressobj()
    width = height = channels = 0
    rows, pixels, box = 0, bytearray(), None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            channels = {0: 1, 2: 3}[colour]
            assert depth == 8
        elif kind == b"IDAT":
            pixels += idat.decompress(body)
            stride, done = 1 + width * channels, 0
            white = b"\xff" * (stride - 1)
            while len(pixels) - done >= stride:
                assert pixels[done] == 0, "filtered row"
                row = bytes(pixels[done + 1:done + stride])
                done += stride
                if row != white:
                    left = len(row) - len(row.lstrip(b"\xff"))
                    l, r = left // channels, (len(row.rstrip(b"\xff")) - 1) // channels
                    box = (l, rows, r, rows) if box is None else (min(box[0], l), box[1], max(box[2], r), rows)
                rows += 1
            del pixels[:done]
    assert rows == height, f"{path}: {rows} rows of {height}"
    return box


class CupsEndToEnd(SchedulerTestCase):
    # Install: the rules put the filters and the PPD where the scheduler looks, with the
    # owner and mode it demands, and the uninstall script takes them away again.
    # This test also lays out the staged install that the other tests use.
    def test_install(self):
        trial = os.path.join(self.work, "trial")
        manifest = self.install_into(trial)
        for name in FILTERS:
            st = os.stat(trial + os.path.join(FILTER_DIR, name))
            self.assertEqual((st.st_uid, st.st_mode & 0o7777), (0, 0o755), name)
        st = os.stat(trial + os.path.join(MODEL_DIR, PPD_NAME))
        self.assertEqual(st.st_mode & 0o7777, 0o644)
        # cupstestppd also looks for the filters that the PPD names, under the root given.
        run(["cupstestppd", "-R", trial, trial + os.path.join(MODEL_DIR, PPD_NAME)])

        run(["sh", os.path.join(SOURCE_DIR, "scripts", "uninstall.sh"), BUILD_DIR],
            env=dict(os.environ, DESTDIR=trial))
        self.assertEqual([f for f in manifest if os.path.lexists(trial + f)], [])
        # The project's own directories go too (the PPD's, the headers', ...): what is left
        # of the fresh tree are the directories that other software shares.
        shared = {"usr", "local", "bin", "lib", "include", "share", "pkgconfig", "cups", "filter", "model"}
        left = [os.path.relpath(d, trial) for d, _, _ in os.walk(trial) if os.path.basename(d) not in shared]
        self.assertEqual(left, ["."])

        shutil.rmtree(STAGE, ignore_errors=True)
        self.install_into(STAGE)
        with self.scheduler() as s:
            self.assertIn(MODEL_NAME, s.client("lpinfo", "-m").split())
            s.add_queue("qvlaser", model=MODEL_NAME)
            self.assert_clean_end(s)

    def install_into(self, destdir):
        run([CMAKE, "--install", BUILD_DIR], env=dict(os.environ, DESTDIR=destdir))
        with open(os.path.join(BUILD_DIR, "install_manifest.txt")) as f:
            return f.read().splitlines()

    # Document path: pdftopdf, then qvpdfdrv and the print module, to the device file.
    def test_document_path(self):
        pdf, _ = make_document(self.work)
        with self.scheduler(QVREF_TRANSCRIPT="{out}/print.tr", QVREF_OUTPUT_COPY="{out}/print.copy") as s:
            device = s.add_queue("qvdoc", model=MODEL_NAME)
            job = s.submit("qvdoc", pdf, "-U", "alice", "-t", "Quarterly report",
                           "-o", "PageSize=Letter", "-o", "Duplex=DuplexNoTumble", "-o", "Collate=true")
            self.assert_job_state(s.wait_job(job), [JOB_COMPLETED], s)
            self.assert_clean_end(s)

            commands = print_commands(s.path("print.tr"))
            self.assertEqual(document_stream_problem(commands), "")
            attrs = commands[0][1].rstrip(b"\0").decode()
            keywords = "".join(driver_keywords(installed_ppd()))
            self.assertTrue(attrs.startswith(keywords), attrs)
            for entry in ("PageSize=Letter;", "Duplex=DuplexNoTumble;", "MediaType=Plain;", "QVCollate=true;",
                          "QVUsrName=alice;QVJobUser=alice;QVPDEUserName=alice;QVHomeUser=alice;"
                          "QVDocName=Quarterly report;QVCopies=1;"):
                self.assertIn(entry, attrs)

            # The module writes the document to the filter's output: the device gets
            # exactly the bytes that crossed the data pipe, and they are the document.
            with open(device, "rb") as f:
                printed = f.read()
            with open(s.path("print.copy"), "rb") as f:
                self.assertEqual(printed, f.read())
            self.assertEqual(len(printed), sum(data for _, _, data in commands))
            self.assertTrue(printed.startswith(b"%PDF"))
            self.assertEqual(pdf_pages(device), 3)

    # Direct mode: without a print module the filter copies its input to the device. The
    # job is submitted as the type that qvpdfdrv takes, so no filter runs before it and
    # the device must hold the submitted file byte for byte.
    def test_direct_mode(self):
        pdf, _ = make_document(self.work)
        with self.scheduler(QVREF_PROBE_EXIT="44", QVREF_TRANSCRIPT="{out}/print.tr") as s:
            device = s.add_queue("qvdoc", model=MODEL_NAME)
            job = s.submit("qvdoc", pdf, "-o", "document-format=application/vnd.cups-pdf")
            self.assert_job_state(s.wait_job(job), [JOB_COMPLETED], s)
            self.assert_clean_end(s)
            with open(pdf, "rb") as a, open(device, "rb") as b:
                self.assertTrue(a.read() == b.read(), "the device file differs from the document")
            # Only the probe ran: no argument after the program name, no command.
            self.assertEqual([l.split()[:2] for l in read_lines(s.path("print.tr")) if not l.startswith("END")],
                             [["ARGV", "0"]])

    # A print module that answers a failure stops the job with the filter's message.
    def test_module_failure(self):
        pdf, _ = make_document(self.work)
        with self.scheduler(QVREF_RESULT="3:-1") as s:
            s.add_queue("qvdoc", model=MODEL_NAME)
            job = s.submit("qvdoc", pdf)
            attrs = s.wait_job(job)
            self.assert_job_state(attrs, [JOB_STOPPED, JOB_ABORTED], s)
            self.assertIn("job-completed-with-errors", attrs["job-state-reasons"])
            self.assertIn(f"[Job {job}] qvpkSetJobAttr", s.log())
            self.assert_clean_end(s)

    # A print module that dies in the middle of the document: the filter's next write
    # meets a closed pipe. Death by SIGPIPE would count as success with the scheduler;
    # the filter must end with status 255 instead.
    def test_print_module_dies(self):
        pdf, _ = make_document(self.work)
        with self.scheduler(QVREF_EXIT_AFTER="4", QVREF_TRANSCRIPT="{out}/print.tr") as s:
            s.add_queue("qvdoc", model=MODEL_NAME)
            job = s.submit("qvdoc", pdf)
            attrs = s.wait_job(job)
            self.assert_job_state(attrs, [JOB_STOPPED, JOB_ABORTED], s)
            self.assert_clean_end(s)
            self.assertEqual(read_lines(s.path("print.tr"))[-1], "END exit-after")
            log = s.log()
            self.assertIn(f"[Job {job}] qvpdfdrv write error,", log)
            self.assertRegex(log, rf"\[Job {job}\] PID \d+ \(\S+/qvpdfdrv\) stopped with status 255")

    # Raster path: pdftopdf and Ghostscript make CUPS raster, qvrastdrv fits each page
    # into A4 at 600 dpi and hands it band by band to the raster module.
    def test_raster_path(self):
        pdf, boxes = make_document(self.work)
        with self.scheduler(QVREF_RASTER_DIR="{out}") as s:
            s.add_queue("qvraster", ppd=raster_ppd(self.work))
            job = s.submit("qvraster", pdf, "-n", "2", "-U", "bob", "-t", "Raster report")
            self.assert_job_state(s.wait_job(job), [JOB_COMPLETED], s)
            self.assert_clean_end(s)

            transcript = s.path("transcript.txt")
            lines = read_lines(transcript)
            self.assertEqual([l for l in lines if l.startswith("ERR")], [])
            self.assertEqual(lines[-1], "END 3")
            self.assertEqual(lines[4:6], ["ARGV 4 bob", "ARGV 5 Raster\\x20report"])
            commands = raster_commands(transcript)
            self.assertEqual(commands[0], (1, "2", 0))  # the copies arrive in the raster header
            self.assertEqual(commands[-1], (3, "", 0))
            bands = commands[1:-1]
            # A4 at 600 dpi: 4958 x 7017 dots in 28 bands of 256 lines, the last of 105.
            page_width, page_height, band_count = 4958, 7017, 28
            self.assertEqual(len(bands), 3 * band_count)
            for i, (code, info, data) in enumerate(bands):
                height = 256 if i % band_count < band_count - 1 else page_height - 256 * (band_count - 1)
                self.assertEqual((code, info, data), (
                    2, f"cupsWidth={page_width};cupsHeight={page_height};cupsBytesPerLine={3 * page_width};"
                       f"totalBandNum={band_count};nowBandPos={i % band_count};bandheight={height}",
                    height * 3 * page_width))
            pages = [l.split() for l in lines if l.startswith("PAGE")]
            self.assertEqual(pages, [["PAGE", str(n), f"{page_width}x{page_height}", f"page-{n:03d}.png"]
                                     for n in (1, 2, 3)])

            # Ghostscript renders only the printable area; the filter centres it on the
            # page, so the ink lands where the PDF has it (the margins are even).
            dots = 600 / 72
            for n, (x0, y0, x1, y1) in enumerate(boxes, 1):
                want = (x0 * dots, (A4[1] - y1) * dots, x1 * dots, (A4[1] - y0) * dots)
                got = png_ink_box(s.path(f"page-{n:03d}.png"))
                self.assertIsNotNone(got, f"page {n} is blank")
                for g, w in zip(got, want):
                    self.assertAlmostEqual(g, w, delta=4, msg=f"page {n}: ink at {got}, PDF box at {want}")

    # Cancel while the raster module is slow: the scheduler sends SIGTERM to the filter
    # (and, as root, to its process group with the module, which ignores it); the module
    # learns of it through command 4, then 3, and nothing is left running.
    def test_cancel(self):
        pdf, _ = make_document(self.work)
        with self.scheduler(QVREF_RASTER_DIR="{out}", QVREF_RASTER_DELAY_MS="300") as s:
            s.add_queue("qvraster", ppd=raster_ppd(self.work))
            job = s.submit("qvraster", pdf)
            transcript = s.path("transcript.txt")
            s.wait_while_processing(job, "the first band", lambda: 2 in (c for c, _, _ in raster_commands(transcript)))
            s.client("cancel", str(job))
            self.assert_job_state(s.wait_job(job), [JOB_CANCELED], s)
            self.assert_clean_end(s)

            lines = read_lines(transcript)
            self.assertEqual([l for l in lines if l.startswith("ERR")], [])
            self.assertEqual(lines[-1], "END 3")
            codes = [c for c, _, _ in raster_commands(transcript)]
            first_cancel = codes.index(4)
            self.assertLess(codes.count(2), 3 * 28, "every band went out")
            self.assertIn(codes[first_cancel:], ([4, 3], [4, 4, 3]))
            self.assertNotIn("crashed", s.log())

    # A raster module that dies in the middle of a job (killed while it holds a band):
    # the filter's write meets a closed pipe and it must end with status 255 rather
    # than die by SIGPIPE, which the scheduler would count as success.
    def test_raster_module_dies(self):
        pdf, _ = make_document(self.work)
        with self.scheduler(QVREF_RASTER_DIR="{out}", QVREF_RASTER_STALL_AFTER="1",
                            QVREF_RASTER_STALL_FILE="{out}/never") as s:
            s.add_queue("qvraster", ppd=raster_ppd(self.work))
            job = s.submit("qvraster", pdf)
            s.wait_while_processing(job, "the module to stall", lambda: "STALL 1" in read_lines(s.path("transcript.txt")))
            module = os.path.join(MODULE_DIR, "qvrsdrvzdl4")
            pids = [p for p in s.job_processes() if os.path.realpath(f"/proc/{p}/exe") == module]
            self.assertEqual(len(pids), 1, s.job_processes())
            os.kill(pids[0], signal.SIGKILL)
            attrs = s.wait_job(job)
            self.assert_job_state(attrs, [JOB_STOPPED, JOB_ABORTED], s)
            self.assert_clean_end(s)
            self.assertRegex(s.log(), rf"\[Job {job}\] PID \d+ \(\S+/qvrastdrv\) stopped with status 255")

    # cupsfilter runs the whole chain of a PPD without a scheduler: "-m printer/<name> -e"
    # takes it through the PPD's filters, and a cups-files.conf of our own names the
    # ServerBin that holds them.
    def test_cupsfilter(self):
        pdf, _ = make_document(self.work)
        make_serverbin(os.path.join(self.work, "bin"), staged_filters())
        conf = os.path.join(self.work, "cups-files.conf")
        with open(conf, "w") as f:
            f.write(f"ServerBin {self.work}/bin\n")
        for ppd, last, output_is_pdf in ((installed_ppd(), "qvpdfdrv", True),
                                         (raster_ppd(self.work), "qvrastdrv", False)):
            with self.subTest(filter=last):
                proc = subprocess.run(["cupsfilter", "-c", conf, "-p", ppd, "-m", "printer/qvlaser", "-e", pdf],
                                      capture_output=True, timeout=120)
                log = proc.stderr.decode(errors="replace")
                self.assertEqual(proc.returncode, 0, log)
                self.assertRegex(log, rf"INFO: {last} \(PID \d+\) exited with no errors")
                if output_is_pdf:
                    # The print module passes the document on to the filter's output.
                    out = os.path.join(self.work, "out.pdf")
                    with open(out, "wb") as f:
                        f.write(proc.stdout)
                    self.assertEqual(pdf_pages(out), 3)
                else:
                    self.assertIn("INFO: Rendering completed", log)


if __name__ == "__main__":
    main()
