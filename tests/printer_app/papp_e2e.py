#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# The Printer Application end to end: CUPS's IPP conformance files, a private CUPS scheduler
# with a driverless queue on the application, the same jobs through the classic filters,
# cancellation, failing modules and the state file.
#
# Run by CTest, one test case per run: papp_e2e.py PrinterAppEndToEnd.test_ipp_everywhere
# The paths come from the environment that tests/printer_app/CMakeLists.txt sets.
# QV_KEEP_PAPP=1 and QV_KEEP_CUPSD=1 keep the servers' directories for a look afterwards.
import collections
import glob
import grp
import http.client
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import cases  # noqa: E402
import web  # noqa: E402
from harness import clear, run  # noqa: E402
from pages import pdf_pages  # noqa: E402
from papp import (CANCEL_JOB, CREATE_JOB, CREATE_PRINTER, DELETE_PRINTER, GET_JOB_ATTRIBUTES, GET_JOBS,  # noqa: E402
                  JOB_TAG, PRINTER, SEND_DOCUMENT, SET_PRINTER_ATTRIBUTES, PrinterApp, ipp_message,
                  loopback_only_network, merged)
from pdfgen import A4, FOUR_BY_SIX, LETTER, decoy_title_pdf, make_document, write_pdf  # noqa: E402
from rasterdoc import write_raster  # noqa: E402
from scheduler import (JOB_ABORTED, JOB_CANCELED, JOB_COMPLETED, PrivateScheduler, UnixHTTPConnection,  # noqa: E402
                       end_server, wait_for)
from staged import MODEL_NAME, MODULE_DIR, driver_keywords, installed_ppd, staged_filters, staged_model_root  # noqa: E402
from transcript import (attribute_entries, document_stream_problem, documents_printed, print_commands,  # noqa: E402
                        raster_codes, raster_lines, read_lines)

# The application built with a module directory that holds a print module that cannot be
# executed and no raster module (tests/printer_app/CMakeLists.txt).
NOMODULE_APP = os.environ.get("QV_NOMODULE_PRINTER_APP", "")
NOMODULE_DIR = os.environ.get("QV_NOMODULE_DIR", "")
# Where tests leave what a person looks at afterwards (the web pages' screenshots).
TEST_OUTPUT = os.environ.get("QV_TEST_OUTPUT", "")
IPPTOOL_DIR = "/usr/share/cups/ipptool"
SOURCE_DIR = os.environ.get("QV_SOURCE_DIR", os.path.join(HERE, "..", ".."))

# The identity entries of the job attribute string: the job's user and title.
IDENTITY_KEYS = ("QVUsrName", "QVJobUser", "QVPDEUserName", "QVHomeUser", "QVDocName")

# Tests of CUPS's conformance files that no application on PAPPL 1.3.1 passes, by name (the
# files include one another), with the expectations they miss and the reason. A run must fail
# exactly those of them that it runs, on exactly those expectations.
EXPECTED_FAILURES = {
    "PWG 5100.14 section 5.1/5.2 - Required Operations and Attributes": (
        {"EXPECTED: overrides-supported"},
        "PAPPL 1.3.1 has no page overrides and does not report overrides-supported"),
}


def png_image(width, height, rows=None):
    """An 8-bit RGB PNG of that size; rows: the image data (filtered scanlines) to compress,
    by default a gradient that fills the header's size."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    if rows is None:
        rows = b"".join(b"\0" + bytes((x * 7 + y * 13) % 256 for x in range(width * 3)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


# PWG raster types of ipp-everywhere.test, as Ghostscript's pwgraster device makes them:
# colour space and bits per colour.
PWG_TYPES = {"black_1": (3, 1), "sgray_8": (18, 8), "srgb_8": (19, 8), "srgb_16": (19, 16), "cmyk_8": (6, 8)}


def ipptool_documents(directory, resolutions, types):
    """The documents that CUPS's conformance files send, made here (Debian ships none): the
    PDFs, PostScript and JPEG files of ipp-1.1.test, and the PWG raster samples of
    ipp-everywhere.test for the resolutions and raster types the printer supports. ipptool
    refuses a file that names a missing document, even one its test would skip, so every
    other sample is an empty file: the printer's attributes skip those tests."""
    pdfs = {"document-a4": (A4, 3, False), "document-letter": (LETTER, 3, False), "onepage-a4": (A4, 1, False),
            "onepage-letter": (LETTER, 1, False), "color.jpg-4x6": (FOUR_BY_SIX, 1, True),
            "gray.jpg-4x6": (FOUR_BY_SIX, 1, False)}
    for name, (size, pages, colour) in pdfs.items():
        write_pdf(os.path.join(directory, name + ".pdf"), pages, size=size, drawing="band", colour=colour)
    for name in ("document-a4", "document-letter"):
        run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=ps2write",
             f"-sOutputFile={os.path.join(directory, name + '.ps')}", os.path.join(directory, name + ".pdf")])
    for name, device in (("color", "jpeg"), ("gray", "jpeggray")):
        run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", f"-sDEVICE={device}", "-r100",
             f"-sOutputFile={os.path.join(directory, name + '.jpg')}",
             os.path.join(directory, f"{name}.jpg-4x6.pdf")])
    for dpi in resolutions:
        for kind in types:
            if kind not in PWG_TYPES:
                continue
            space, bits = PWG_TYPES[kind]
            dashed = kind.replace("_", "-")
            folder = os.path.join(directory, f"pwg-raster-samples-{dpi}dpi", dashed)
            os.makedirs(folder, exist_ok=True)
            for name in pdfs:
                run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pwgraster", f"-r{dpi}",
                     f"-dcupsColorSpace={space}", f"-dcupsBitsPerColor={bits}",
                     "-sOutputFile=" + os.path.join(folder, f"{name}-{dashed}-{dpi}dpi.pwg"),
                     os.path.join(directory, name + ".pdf")])
    for test_file in glob.glob(os.path.join(directory, "*.test")):
        with open(test_file) as f:
            for sample in re.findall(r"^\s*FILE\s+(pwg-raster-samples-\S+)$", f.read(), re.M):
                path = os.path.join(directory, sample)
                if not os.path.exists(path):
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    open(path, "w").close()


def ipptool_failures(output):
    """From an ipptool -t report: the names of the tests that ran, and for each failed test
    the set of expectations it missed."""
    ran, failed, current = set(), {}, None
    for line in output.splitlines():
        m = re.match(r"^\s+(.*?)\s+\[(PASS|FAIL|SKIP)\]$", line)
        if m:
            current = None
            if m.group(2) != "SKIP":
                ran.add(m.group(1))
            if m.group(2) == "FAIL":
                current = failed.setdefault(m.group(1), set())
        elif current is not None and line.strip().startswith("EXPECTED:"):
            current.add(line.strip())
    return ran, failed


def send_cut_document(app, job_id, document, document_format, keep, chunked):
    """Send-Document as a client whose connection drops: the request announces the whole
    document (its Content-Length, or chunks that would end with the last one), but only
    the first `keep` bytes of the document go out before the client stops sending."""
    path = f"/ipp/print/{PRINTER}"
    message = ipp_message(SEND_DOCUMENT, 1, app.printer_uri(), [
        ("integer", "job-id", job_id), ("boolean", "last-document", True),
        ("mimeMediaType", "document-format", document_format)])
    with open(document, "rb") as f:
        data = f.read()
    head = f"POST {path} HTTP/1.1\r\nHost: localhost:{app.port}\r\nContent-Type: application/ipp\r\n"
    if chunked:
        body = message + data
        stream = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 4096]), body[i:i + 4096])
                          for i in range(0, len(body), 4096))
        sent = head.encode() + b"Transfer-Encoding: chunked\r\n\r\n" + stream[:len(message) + keep]
    else:
        sent = head.encode() + f"Content-Length: {len(message) + len(data)}\r\n\r\n".encode() + message + data[:keep]
    with socket.create_connection(("localhost", app.port), timeout=120) as conn:
        conn.sendall(sent)
        conn.shutdown(socket.SHUT_WR)
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass


class AppTestCase(cases.WorkDirTestCase):
    WORK_PREFIX = "qv-papp-e2e-"

    def app(self, **env):
        return PrinterApp(env)

    def assert_clean_end(self, app):
        """Nothing of the jobs is left running."""
        wait_for("the jobs' processes to end", lambda: not app.job_processes(), 30)

    def assert_reasons(self, attrs, state, reason, app):
        self.assertEqual(attrs["job-state"][0], state, f"{attrs}\n{app.log_tail()}")
        self.assertIn(reason, attrs.get("job-state-reasons", []), attrs)


class PrinterAppEndToEnd(AppTestCase):

    # CUPS's conformance files, run as ipptool -t against the printer, with the documents they
    # name made beside a copy of them. Every test passes but the ones listed above.
    def run_conformance(self, test_file):
        with self.app(QVREF_RASTER_IMAGES="0") as app:
            printer = app.printer_attributes("pwg-raster-document-resolution-supported",
                                             "pwg-raster-document-type-supported")
            resolutions = sorted({x for x, _ in printer.get("pwg-raster-document-resolution-supported", [])})
            tests = os.path.join(self.work, "ipptool")
            os.makedirs(tests)
            for name in ("ipp-1.1.test", "ipp-2.0.test", "ipp-everywhere.test"):
                shutil.copy(os.path.join(IPPTOOL_DIR, name), tests)
            ipptool_documents(tests, resolutions, printer.get("pwg-raster-document-type-supported", []))
            wait_for("printer-up-time above 0",
                     lambda: app.printer_attributes("printer-up-time").get("printer-up-time", [0])[0] > 0, 10)
            proc = subprocess.run(["ipptool", "-T", "60", "-t", "-I", "-f", "document-a4.pdf", app.printer_uri(),
                                   test_file], cwd=tests, capture_output=True, text=True, timeout=1500)
            ran, failed = ipptool_failures(proc.stdout)
            self.assertGreater(len(ran), 20, proc.stdout + proc.stderr)
            expected = {name: missed for name, (missed, _) in EXPECTED_FAILURES.items() if name in ran}
            self.assertEqual(failed, expected, proc.stdout[-20000:])
            self.assert_clean_end(app)

    def test_ipp_2_0(self):
        self.run_conformance("ipp-2.0.test")

    def test_ipp_everywhere(self):
        self.run_conformance("ipp-everywhere.test")

    # Cancel while the raster module is slow: the module learns of it through command 4
    # (then 3), the job ends canceled by the user, and nothing is left running.
    def test_cancel_raster(self):
        raster = write_raster(os.path.join(self.work, "job.pwg"), "pwg", 4958, 7016, 1, "595x842", pages=3)
        with self.app(QVREF_RASTER_DIR="{out}", QVREF_RASTER_IMAGES="0", QVREF_RASTER_DELAY_MS="300") as app:
            job, upload = app.start_job(raster, "image/pwg-raster")
            self.addCleanup(upload)
            transcript = app.path("transcript.txt")
            app.wait_while_processing(job, "the first band", lambda: any(
                l.startswith("CMD 2 ") for l in read_lines(transcript)))
            self.assertLess(app.cancel(job), 0x100)
            self.assert_reasons(app.wait_job(job), JOB_CANCELED, "job-canceled-by-user", app)
            self.assert_clean_end(app)
            lines = read_lines(transcript)
            self.assertEqual([l for l in lines if l.startswith("ERR")], [])
            self.assertEqual(lines[-1], "END 3")
            codes = raster_codes(raster_lines(transcript))
            self.assertLess(codes.count(2), 3 * 28, "every band went out")
            self.assertIn(codes[codes.index(4):], ([4, 3], [4, 4, 3]))

    # Cancel while the print module holds a block: the document ends there, without the end
    # of output, the module is told to go (240), and the job ends canceled by the user.
    def test_cancel_document(self):
        pdf, _ = make_document(self.work, pages=3)
        with self.app(QVREF_TRANSCRIPT="{out}/print.tr", QVREF_STALL_AFTER="3", QVREF_STALL_FILE="{out}/go") as app:
            job = app.print_file(pdf, "application/pdf")
            app.wait_while_processing(job, "the first block", lambda: [c for c, _, _ in print_commands(
                app.path("print.tr"))][:3] == [3, 1, 7])
            self.assertLess(app.cancel(job), 0x100)
            with open(app.path("go"), "w"):
                pass
            self.assert_reasons(app.wait_job(job), JOB_CANCELED, "job-canceled-by-user", app)
            self.assert_clean_end(app)
            codes = [c for c, _, _ in print_commands(app.path("print.tr"))]
            self.assertEqual(codes[-1], 240, codes)
            self.assertNotIn(2, codes)
            self.assertEqual(read_lines(app.path("print.tr"))[-1], "END 240")

    # Modules that die in the middle of a job: the job is aborted by the system and its
    # message names the module.
    def test_print_module_dies(self):
        pdf, _ = make_document(self.work, pages=3)
        with self.app(QVREF_TRANSCRIPT="{out}/print.tr", QVREF_EXIT_AFTER="4") as app:
            job = app.print_file(pdf, "application/pdf")
            attrs = app.wait_job(job)
            self.assert_reasons(attrs, JOB_ABORTED, "aborted-by-system", app)
            self.assertEqual(read_lines(app.path("print.tr"))[-1], "END exit-after")
            self.assertIn(os.path.join(MODULE_DIR, "qvpkmodulezdl4r"), attrs["job-state-message"][0])
            self.assert_clean_end(app)

    def test_raster_module_dies(self):
        raster = write_raster(os.path.join(self.work, "job.pwg"), "pwg", 4958, 7016, 1, "595x842", pages=2)
        with self.app(QVREF_RASTER_DIR="{out}", QVREF_RASTER_IMAGES="0", QVREF_RASTER_STALL_AFTER="1",
                      QVREF_RASTER_STALL_FILE="{out}/never") as app:
            job, upload = app.start_job(raster, "image/pwg-raster")
            self.addCleanup(upload)
            app.wait_while_processing(job, "the module to stall",
                                      lambda: "STALL 1" in read_lines(app.path("transcript.txt")))
            module = os.path.join(MODULE_DIR, "qvrsdrvzdl4")
            pids = [p for p in app.job_processes() if os.path.realpath(f"/proc/{p}/exe") == module]
            self.assertEqual(len(pids), 1, app.job_processes())
            os.kill(pids[0], signal.SIGKILL)
            attrs = app.wait_job(job)
            self.assert_reasons(attrs, JOB_ABORTED, "aborted-by-system", app)
            self.assertIn(module, attrs["job-state-message"][0])
            self.assert_clean_end(app)

    # A module that stops answering is ended once the job has waited module-timeout seconds
    # on it; the job is aborted with a message that says so, and the printer takes the next
    # job. The modules stall until a file exists, which the second job finds there.
    def test_module_stops_answering(self):
        pdf, _ = make_document(self.work, pages=2)
        raster = write_raster(os.path.join(self.work, "job.pwg"), "pwg", 1000, 3000, 1, "595x842")
        cases = (("print module", "qvpkmodulezdl4r", pdf, "application/pdf"),
                 ("raster module", "qvrsdrvzdl4", raster, "image/pwg-raster"))
        env = dict(QVREF_STALL_AFTER="4", QVREF_STALL_FILE="{out}/go", QVREF_RASTER_DIR="{out}",
                   QVREF_RASTER_IMAGES="0", QVREF_RASTER_STALL_AFTER="2", QVREF_RASTER_STALL_DEAF="1",
                   QVREF_RASTER_STALL_FILE="{out}/go")
        for what, module, document, document_format in cases:
            with self.subTest(what), PrinterApp(env, options=["module-timeout=3"]) as app:
                attrs = app.wait_job(app.print_file(document, document_format), timeout=60)
                self.assert_reasons(attrs, JOB_ABORTED, "aborted-by-system", app)
                message = attrs["job-state-message"][0]
                self.assertIn(f"{what} {os.path.join(MODULE_DIR, module)} stopped answering", message)
                self.assert_clean_end(app)
                with open(app.path("go"), "w"):
                    pass
                attrs = app.wait_job(app.print_file(document, document_format))
                self.assertEqual(attrs["job-state"][0], JOB_COMPLETED, f"{attrs}\n{app.log_tail()}")

    # A slow module that answers within the limit is never cut off, though its job takes
    # several times the limit: the print module answers each block 0.5 s late, the raster
    # module takes 0.5 s over each band.
    def test_slow_module_not_cut_off(self):
        pdf, _ = make_document(self.work, pages=2)
        raster = write_raster(os.path.join(self.work, "job.pwg"), "pwg", 1000, 3000, 1, "595x842")
        env = dict(QVREF_TRANSCRIPT="{out}/print.tr", QVREF_ANSWER_DELAY="7:500", QVREF_RASTER_DIR="{out}",
                   QVREF_RASTER_IMAGES="0", QVREF_RASTER_DELAY_MS="500")
        with PrinterApp(env, options=["module-timeout=3"]) as app:
            for document, document_format in ((pdf, "application/pdf"), (raster, "image/pwg-raster")):
                job = app.print_file(document, document_format)
                attrs = app.wait_job(job, timeout=120)
                self.assertEqual(attrs["job-state"][0], JOB_COMPLETED, f"{attrs}\n{app.log_tail()}")
            blocks = [c for c, _, _ in print_commands(app.path("print.tr"))].count(7)
            bands = raster_codes(raster_lines(app.path("transcript.txt"))).count(2)
            self.assertGreater(blocks * 0.5, 3, "the document is too short to outlast the limit")
            self.assertGreater(bands * 0.5, 3, "the raster is too short to outlast the limit")
            self.assertNotIn("stopped answering", app.log())

    # Direct mode: a print module that cannot be run sends the document to the device
    # unchanged; the job completes with a warning that names the module.
    def test_direct_mode(self):
        pdf, _ = make_document(self.work, pages=2)
        with self.app(QVREF_PROBE_EXIT="44") as app:
            attrs = app.wait_job(app.print_file(pdf, "application/pdf"))
            self.assert_reasons(attrs, JOB_COMPLETED, "job-completed-with-warnings", app)
            self.assertIn(os.path.join(MODULE_DIR, "qvpkmodulezdl4r"), attrs["job-state-message"][0])
            with open(pdf, "rb") as a, open(app.device_files()[-1], "rb") as b:
                self.assertTrue(a.read() == b.read(), "the device file differs from the document")

    # Modules that cannot be run, in an application built with a module directory whose
    # print module is no program and that has no raster module: a document goes to the
    # device unchanged with a warning, a raster job is aborted; both messages name the
    # module and why.
    def test_modules_cannot_run(self):
        pdf, _ = make_document(self.work, pages=2)
        raster = write_raster(os.path.join(self.work, "job.pwg"), "pwg", 1000, 800, 1, "595x842")
        with PrinterApp(app=NOMODULE_APP) as app:
            attrs = app.wait_job(app.print_file(pdf, "application/pdf"))
            self.assert_reasons(attrs, JOB_COMPLETED, "job-completed-with-warnings", app)
            module = re.escape(os.path.join(NOMODULE_DIR, "qvpkmodulezdl4r"))
            self.assertRegex(attrs["job-state-message"][0], rf"{module} cannot be run \(not executable")
            with open(pdf, "rb") as a, open(app.device_files()[-1], "rb") as b:
                self.assertTrue(a.read() == b.read(), "the device file differs from the document")
            attrs = app.wait_job(app.print_file(raster, "image/pwg-raster"))
            self.assert_reasons(attrs, JOB_ABORTED, "aborted-by-system", app)
            module = re.escape(os.path.join(NOMODULE_DIR, "qvrsdrvzdl4"))
            self.assertRegex(attrs["job-state-message"][0], rf"{module} cannot be run.*not found")
            self.assert_clean_end(app)

    # Pages are counted as they reach the module: a PDF's pages, each raster page, and a
    # JPEG, which PAPPL turns into one raster page for the raster module. The Apple raster
    # and the JPEG come over the server's domain socket, as from its own sub-commands.
    def test_pages_counted(self):
        pdf, _ = make_document(self.work, pages=4)
        raster = write_raster(os.path.join(self.work, "job.pwg"), "pwg", 1000, 800, 3, "612x792", pages=3)
        apple = write_raster(os.path.join(self.work, "job.urf"), "apple", 4958, 7016, 1, "595x842", pages=2)
        jpeg = os.path.join(self.work, "photo.jpg")
        run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=jpeg", "-r50", f"-sOutputFile={jpeg}",
             write_pdf(os.path.join(self.work, "photo.pdf"), 1, size=FOUR_BY_SIX, drawing="band", colour=True)])
        cases = ((pdf, "application/pdf", 4), (raster, "image/pwg-raster", 3), (apple, "image/urf", 2),
                 (jpeg, "image/jpeg", 1))
        with self.app(QVREF_TRANSCRIPT="{out}/print.tr", QVREF_RASTER_DIR="{out}", QVREF_RASTER_IMAGES="0") as app:
            for document, fmt, pages in cases:
                with self.subTest(format=fmt):
                    transcript = app.path("transcript.txt")
                    clear(transcript)
                    local = fmt in ("image/urf", "image/jpeg")
                    attrs = app.wait_job(app.print_file(document, fmt, local=local))
                    self.assert_reasons(attrs, JOB_COMPLETED, "job-completed-successfully", app)
                    self.assertEqual(attrs.get("job-impressions-completed"), [pages], attrs)
                    if fmt != "application/pdf":
                        lines = read_lines(transcript)
                        self.assertEqual(([l for l in lines if l.startswith("ERR")], lines[-1:]), ([], ["END 3"]))
                        self.assertEqual(len([l for l in lines if l.startswith("PAGE ")]), pages)

    # page-ranges is applied before the module sees the document: of three pages the module
    # gets the second alone, turned by orientation-requested where asked, and one impression
    # is counted per page and copy; of a raster, the pages in the range alone.
    def test_page_ranges(self):
        pdf, boxes = make_document(self.work, pages=3)
        cases = (
            # job attributes, pages the module gets, impressions, rotation of its pages
            ([("rangeOfInteger", "page-ranges", (2, 2))], 1, 1, 0),
            ([("rangeOfInteger", "page-ranges", (2, 9)), ("integer", "copies", 2)], 2, 4, 0),
            ([("rangeOfInteger", "page-ranges", (1, 1)), ("enum", "orientation-requested", 4)], 1, 1, 270),
        )
        with self.app(QVREF_TRANSCRIPT="{out}/print.tr", QVREF_OUTPUT_COPY="{out}/print.copy") as app:
            for job_attrs, pages, impressions, rotation in cases:
                with self.subTest(attributes=job_attrs):
                    clear(app.path("print.tr"), app.path("print.copy"))
                    attrs = app.wait_job(app.print_file(pdf, "application/pdf", job_attrs))
                    self.assert_reasons(attrs, JOB_COMPLETED, "job-completed-successfully", app)
                    self.assertEqual(attrs.get("job-impressions-completed"), [impressions], attrs)
                    taken = app.path("print.copy")
                    self.assertEqual(pdf_pages(taken), pages)
                    self.assertEqual(re.search(r"^Page rot:\s+(\d+)", run(["pdfinfo", taken]), re.M).group(1),
                                     str(rotation))
                    if rotation == 0:
                        # The module's first page is the document's second: its box.
                        bbox = subprocess.run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=bbox",
                                               "-dLastPage=1", taken], capture_output=True, text=True).stderr
                        found = re.search(r"^%%HiResBoundingBox: (\S+) (\S+) (\S+) (\S+)$", bbox, re.M)
                        for got, want in zip(found.groups(), boxes[1]):
                            self.assertAlmostEqual(float(got), want, delta=0.5, msg=bbox)
        # A streamed raster's pages outside the range are read and dropped.
        raster = write_raster(os.path.join(self.work, "job.pwg"), "pwg", 1000, 800, 1, "595x842", pages=3)
        with self.app(QVREF_RASTER_DIR="{out}", QVREF_RASTER_IMAGES="0") as app:
            attrs = app.wait_job(app.print_file(raster, "image/pwg-raster", [("rangeOfInteger", "page-ranges", (2, 2))]))
            self.assert_reasons(attrs, JOB_COMPLETED, "job-completed-successfully", app)
            self.assertEqual(attrs.get("job-impressions-completed"), [1], attrs)
            lines = read_lines(app.path("transcript.txt"))
            self.assertEqual(([l for l in lines if l.startswith("ERR")], lines[-1:]), ([], ["END 3"]))
            self.assertEqual(len([l for l in lines if l.startswith("PAGE ")]), 1)
            self.assert_clean_end(app)

    # Ranges that select nothing: refused at once when they are no range, the job aborted
    # with the reason when they lie beyond the document.
    def test_page_ranges_refused(self):
        pdf, _ = make_document(self.work, pages=3)
        with self.app() as app:
            self.assertEqual(app.print_file(pdf, "application/pdf", [("rangeOfInteger", "page-ranges", (3, 2))],
                                            expect_ok=False), 0x040B)  # client-error-attributes-or-values-not-supported
            attrs = app.wait_job(app.print_file(pdf, "application/pdf", [("rangeOfInteger", "page-ranges", (5, 6))]))
            self.assert_reasons(attrs, JOB_ABORTED, "document-format-error", app)
            self.assertIn("selects none of the document's 3 pages", attrs["job-state-message"][0])
            self.assert_clean_end(app)

    # Impressions are the pages of the document as printed, times the copies, however the
    # document's text reads: pages in a compressed object stream, "/Type /Page" in content
    # streams, in the title and XMP metadata, and page objects written again by an
    # incremental update. A file that is no PDF is refused.
    def test_pages_as_printed(self):
        three, _ = make_document(self.work, pages=3)
        packed = os.path.join(self.work, "packed.pdf")
        run(["qpdf", "--object-streams=generate", three, packed])
        cases = (
            ("object streams", packed, 2, 6),
            ("text in content streams",
             write_pdf(os.path.join(self.work, "content.pdf"), 2, contents=[b"(/Type /Page) Tj (/Type /Page)"] * 2),
             1, 2),
            ("title and XMP metadata", decoy_title_pdf(self.work), 1, 1),
            ("incremental update", write_pdf(os.path.join(self.work, "update.pdf"), 2, rewrite_pages=True), 1, 2),
        )
        with self.app(QVREF_TRANSCRIPT="{out}/print.tr", QVREF_OUTPUT_COPY="{out}/print.copy") as app:
            for name, document, copies, impressions in cases:
                with self.subTest(document=name):
                    clear(app.path("print.copy"))
                    attrs = app.wait_job(app.print_file(document, "application/pdf", [("integer", "copies", copies)]))
                    self.assert_reasons(attrs, JOB_COMPLETED, "job-completed-successfully", app)
                    self.assertEqual(attrs.get("job-impressions-completed"), [impressions], attrs)
                    with open(document, "rb") as a, open(app.path("print.copy"), "rb") as b:
                        self.assertTrue(a.read() == b.read(), "the module did not get the document as sent")
            broken = os.path.join(self.work, "broken.pdf")
            with open(broken, "wb") as f:
                f.write(b"%PDF-1.7\nnot a PDF at all\n")
            os.chmod(broken, 0o644)
            attrs = app.wait_job(app.print_file(broken, "application/pdf"))
            self.assert_reasons(attrs, JOB_ABORTED, "document-format-error", app)
            self.assertIn("not a PDF file that can be read", attrs["job-state-message"][0])
            self.assert_clean_end(app)

    # Raster in a colour space the printer does not list reaches the raster module in one it
    # does: blank black_8 and cmyk_8 pages arrive white, as grey and RGB. black_1, whose
    # lines PAPPL passes on under a header of its own, is refused with a reason before the
    # module gets a band.
    def test_raster_colour_spaces(self):
        blank = os.path.join(self.work, "blank.pdf")
        run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", f"-sOutputFile={blank}",
             "-c", "<</PageSize[595 842]>>setpagedevice showpage"])
        cases = (("black_8", 3, 8, 1), ("cmyk_8", 6, 8, 3), ("black_1", 3, 1, None))
        with self.app(QVREF_RASTER_DIR="{out}", QVREF_RASTER_IMAGES="0") as app:
            for name, space, bits, depth in cases:
                with self.subTest(type=name):
                    raster = os.path.join(self.work, f"{name}.pwg")
                    run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pwgraster", "-r600",
                         f"-dcupsColorSpace={space}", f"-dcupsBitsPerColor={bits}", f"-sOutputFile={raster}", blank])
                    os.chmod(raster, 0o644)
                    transcript = app.path("transcript.txt")
                    clear(transcript)
                    attrs = app.wait_job(app.print_file(raster, "image/pwg-raster"))
                    bands = [l.split() for l in raster_lines(transcript) if l.startswith("CMD 2 ")]
                    if depth is None:
                        self.assert_reasons(attrs, JOB_ABORTED, "document-format-error", app)
                        self.assertIn("fewer than 8 bits per pixel", attrs["job-state-message"][0])
                        self.assertEqual(bands, [])
                        continue
                    self.assert_reasons(attrs, JOB_COMPLETED, "job-completed-successfully", app)
                    self.assertEqual(len(bands), 28)
                    for band in bands:
                        self.assertIn(f"cupsWidth=4958;cupsHeight=7017;cupsBytesPerLine={4958 * depth};", band[3])
                        white = zlib.crc32(bytes([255]) * int(band[4]))
                        self.assertEqual(band[5], f"{white:08x}", "a band is not white")
            self.assert_clean_end(app)

    # IPP job attributes reach the print module as the PPD's choices, media-col as well as
    # media, and the module's output reaches the device.
    def test_job_attributes_mapped(self):
        pdf, _ = make_document(self.work, pages=2)
        letter = {"media-size": ("collection", {"x-dimension": ("integer", 21590), "y-dimension": ("integer", 27940)})}
        cases = (
            ((), {"PageSize": "A4", "Duplex": "None", "QVColorMode": "Color", "QVCopies": "1"}),
            ((("keyword", "media", "na_letter_8.5x11in"), ("keyword", "sides", "two-sided-short-edge"),
              ("keyword", "print-color-mode", "monochrome"), ("integer", "copies", 3)),
             {"PageSize": "Letter", "Duplex": "DuplexTumble", "QVColorMode": "Gray", "QVCopies": "3"}),
            ((("collection", "media-col", dict(letter, **{"media-source": ("keyword", "tray-2"),
                                                           "media-type": ("keyword", "stationery")})),),
             {"PageSize": "Letter", "InputSlot": "Tray2", "MediaType": "Plain"}),
            ((("keyword", "output-bin", "face-up"), ("keyword", "media", "iso_a5_148x210mm")),
             {"OutputBin": "FaceUp", "PageSize": "A5"}),
            # A size alone leaves the choice of tray to the printer, as media= does.
            ((("collection", "media-col", dict(letter)),), {"PageSize": "Letter", "InputSlot": "Auto"}),
            ((("collection", "media-col", {"media-size": ("collection", {
                "x-dimension": ("integer", 21000), "y-dimension": ("integer", 29700)})}),),
             {"PageSize": "A4", "InputSlot": "Auto"}),
            ((("keyword", "media", "iso_a4_210x297mm"),), {"PageSize": "A4", "InputSlot": "Auto"}),
            # PPD options no IPP attribute covers are vendor attributes.
            ((("keyword", "bind-edge", "top"),), {"BindEdge": "Top"}),
        )
        with self.app(QVREF_TRANSCRIPT="{out}/print.tr", QVREF_OUTPUT_COPY="{out}/print.copy") as app:
            for job_attrs, want in cases:
                with self.subTest(attributes=job_attrs):
                    clear(app.path("print.tr"), app.path("print.copy"))
                    job = app.print_file(pdf, "application/pdf", job_attrs, user="carol", job_name="Mapped")
                    self.assert_reasons(app.wait_job(job), JOB_COMPLETED, "job-completed-successfully", app)
                    entries = dict(attribute_entries(app.path("print.tr")))
                    self.assertEqual({k: entries.get(k) for k in want}, want, entries)
                    self.assertEqual((entries.get("QVJobUser"), entries.get("QVDocName")), ("carol", "Mapped"))
                    with open(app.path("print.copy"), "rb") as a, open(app.device_files()[-1], "rb") as b, \
                            open(pdf, "rb") as c:
                        taken = a.read()
                        self.assertTrue(taken == c.read(), "the module did not get the document as sent")
                        self.assertTrue(taken == b.read(), "the device did not get the module's output")
                    blocks = [data for code, _, data in print_commands(app.path("print.tr")) if code == 7]
                    self.assertEqual(blocks[:-1], [4096] * (len(blocks) - 1))

    # What the printer says of itself follows the PPD and the printer's real limits.
    def test_printer_attributes(self):
        with self.app() as app:
            attrs = app.printer_attributes()
            self.assertEqual(sorted(attrs["media-source-supported"]), ["auto", "manual", "tray-1", "tray-2"])
            self.assertEqual(attrs["media-col-default"][0]["media-source"], ["auto"])
            self.assertEqual(attrs["print-quality-supported"], [3, 4])  # the PPD has no distinct high quality
            self.assertEqual(attrs["multiple-document-handling-default"], ["separate-documents-uncollated-copies"])
            self.assertEqual((attrs["bind-edge-default"], attrs["bind-edge-supported"]),
                             (["left"], ["left", "right", "top"]))
            self.assertIn("bind-edge", attrs["job-creation-attributes-supported"])
            for name in ("pdf-k-octets-supported", "jpeg-k-octets-supported"):
                self.assertEqual(attrs[name], attrs["job-k-octets-supported"], name)
                self.assertGreater(attrs[name][0][1], 0, name)
            trays = {dict(kv.split("=") for kv in t.rstrip(";").split(";"))["name"]: t
                     for t in attrs["printer-output-tray"]}
            self.assertIn("pagedelivery=faceUp;", trays["face-up"])
            self.assertIn("pagedelivery=faceDown;", trays["face-down"])
            self.assertTrue(all("level=-2;" in s for s in attrs["printer-supply"]), attrs["printer-supply"])
            # Asked again: an answer must not leave anything behind for the next one.
            names = [app.printer_attribute_names() for _ in range(3)][-1]
            duplicated = [name for name, count in collections.Counter(names).items() if count > 1]
            self.assertEqual(duplicated, [])

    # Saving the Printing Defaults page as it is shown changes no default, whatever the
    # defaults are; every source is offered.
    def test_web_defaults_saved_unchanged(self):
        def defaults(app):
            attrs = app.printer_attributes()
            return {k: v for k, v in attrs.items() if k.endswith("-default") or k in ("media-ready", "media-col-ready")}
        cases = (("the PPD's defaults", ()),
                 ("manual feed, monochrome", (("collection", "media-col-default", {
                     "media-size": ("collection", {"x-dimension": ("integer", 21590), "y-dimension": ("integer", 27940)}),
                     "media-source": ("keyword", "manual")}), ("keyword", "print-color-mode-default", "monochrome"))))
        with self.app() as app:
            path = f"/{PRINTER}/printing"
            _, _, options = web.read_form(web.get(app.socket_path, path)[1])  # as root: administration
            self.assertEqual(options["media-source"], ["auto", "tray-1", "tray-2", "manual"])
            self.assertEqual(options["bind-edge"], ["left", "right", "top"])
            for name, settings in cases:
                with self.subTest(defaults=name):
                    if settings:
                        status, _ = app.ipp(SET_PRINTER_ATTRIBUTES, f"/ipp/print/{PRINTER}", printer_attrs=settings,
                                            local=True)
                        self.assertLess(status, 0x100)
                    before = defaults(app)
                    self.assertIn("Changes saved.", web.submit_page(app.socket_path, path))
                    self.assertEqual(defaults(app), before)

    # A vendor attribute chosen on the Printing Defaults page reaches the print module as
    # the PPD's choice.
    def test_web_vendor_default_reaches_module(self):
        pdf, _ = make_document(self.work, pages=1)
        with self.app(QVREF_TRANSCRIPT="{out}/print.tr") as app:
            self.assertIn("Changes saved.", web.submit_page(app.socket_path, f"/{PRINTER}/printing",
                                                            {"bind-edge": "right"}))
            self.assertEqual(app.printer_attributes("bind-edge-default")["bind-edge-default"], ["right"])
            self.assert_reasons(app.wait_job(app.print_file(pdf, "application/pdf")), JOB_COMPLETED,
                                "job-completed-successfully", app)
            self.assertEqual(dict(attribute_entries(app.path("print.tr")))["BindEdge"], "Right")

    # The pages a user opens first, as a browser draws them: each answers 200, names the
    # product, and Chromium's screenshot of it is more than a blank page. The screenshots
    # stay in the build tree's test output for a look.
    def test_web_pages_render(self):
        self.assertTrue(web.chromium(), "chromium is not installed (scripts/setup.sh installs it)")
        out = os.path.join(TEST_OUTPUT or self.work, "web")
        os.makedirs(out, exist_ok=True)
        pages = (("home", "/"), ("printer", f"/{PRINTER}/"), ("printing-defaults", f"/{PRINTER}/printing"),
                 ("media", f"/{PRINTER}/media"), ("supplies", f"/{PRINTER}/supplies"))
        with self.app() as app:
            for name, path in pages:
                with self.subTest(page=name):
                    # The pages that change something are an administrator's: root's on
                    # the domain socket; a browser on TCP without a password is refused.
                    admin = name in ("printing-defaults", "media")
                    status, body = web.get(app.socket_path, path)
                    self.assertEqual(status, 200, body[:500])
                    self.assertIn("QV Laser 4200", body)
                    if admin:
                        self.assertEqual(web.get(app.port, path)[0], 403)
                        continue
                    shot = os.path.join(out, f"{name}.png")
                    if os.path.exists(shot):
                        os.unlink(shot)
                    web.screenshot(f"http://localhost:{app.port}{path}", shot)
                    self.assertGreater(web.png_colours(shot), 8, f"{shot} is blank")
            # The icons served are the driver's own.
            with open(os.path.join(SOURCE_DIR, "printer_app", "icons", "icon-sm.png"), "rb") as f:
                icon = f.read()
            conn = http.client.HTTPConnection("localhost", app.port, timeout=30)
            conn.request("GET", "/navicon.png")
            self.assertTrue(conn.getresponse().read() == icon, "the header's icon is not the driver's")
            conn.close()
            _, supplies = web.get(app.port, f"/{PRINTER}/supplies")
            self.assertIn("Unknown", supplies)

    # A server that advertises itself: without a DNS-SD daemon it says so and goes on
    # serving, on the loopback addresses of the chosen port only.
    def test_listens_on_localhost_without_dns_sd(self):
        pdf, _ = make_document(self.work, pages=1)
        with PrinterApp({"QVREF_TRANSCRIPT": "{out}/print.tr"}, private=False) as app:
            addresses = app.listening_addresses()
            self.assertTrue(addresses)
            self.assertEqual([a for a in addresses if a not in ("127.0.0.1", "::1")], [])
            attrs = app.wait_job(app.print_file(pdf, "application/pdf"))
            self.assert_reasons(attrs, JOB_COMPLETED, "job-completed-successfully", app)
            if not os.path.exists("/run/avahi-daemon/socket"):
                self.assertIn("Unable to initialize DNS-SD", app.log())

    # Listing devices finds no DNS-SD service when no Avahi daemon runs: the devices
    # sub-command and the Add Printer page list what there is, and the server goes on
    # printing. In a network of its own, so that discovery reaches no other machine.
    def test_device_listing_without_dns_sd(self):
        if not loopback_only_network():
            self.skipTest("no network namespace of its own")
        pdf, _ = make_document(self.work, pages=1)
        with self.app(QVREF_TRANSCRIPT="{out}/print.tr") as app:
            proc = app.command("devices", check=False)
            self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
            conn = UnixHTTPConnection(app.socket_path, 120)  # Add Printer is root's, on the domain socket
            try:
                conn.request("GET", "/addprinter")
                response = conn.getresponse()
                page = response.read().decode(errors="replace")
            finally:
                conn.close()
            self.assertEqual(response.status, 200, page)
            self.assertIn("Add Printer", page)
            attrs = app.wait_job(app.print_file(pdf, "application/pdf"))
            self.assert_reasons(attrs, JOB_COMPLETED, "job-completed-successfully", app)

    # A damaged PNG ends its job as a document error, soon, and the printer goes on to the
    # next job: data cut in half, and a header larger than any image the server takes.
    # A whole one still prints.
    def test_broken_png(self):
        whole = png_image(100, 100)
        cases = (("data cut in half", whole[:len(whole) // 2], "document-format-error"),
                 ("60000x60000", png_image(60000, 60000, b"\0" * 1000), "document-unprintable-error"))
        pdf, _ = make_document(self.work, pages=1)
        with self.app(QVREF_TRANSCRIPT="{out}/print.tr", QVREF_RASTER_DIR="{out}", QVREF_RASTER_IMAGES="0") as app:
            for name, data, reason in cases:
                with self.subTest(png=name):
                    png = os.path.join(self.work, "broken.png")
                    with open(png, "wb") as f:
                        f.write(data)
                    attrs = app.wait_job(app.print_file(png, "image/png"), timeout=60)
                    self.assert_reasons(attrs, JOB_ABORTED, reason, app)
                    attrs = app.wait_job(app.print_file(pdf, "application/pdf"), timeout=60)
                    self.assert_reasons(attrs, JOB_COMPLETED, "job-completed-successfully", app)
            png = os.path.join(self.work, "whole.png")
            with open(png, "wb") as f:
                f.write(whole)
            attrs = app.wait_job(app.print_file(png, "image/png"), timeout=60)
            self.assert_reasons(attrs, JOB_COMPLETED, "job-completed-successfully", app)
            self.assert_clean_end(app)

    # Long job names: the job prints to a file whose name is cut to fit the directory, the
    # printer does not stop, and the name is kept to the 255 octets IPP allows (cut between
    # UTF-8 characters), so that every response that carries it is whole.
    def test_long_job_names(self):
        pdf, _ = make_document(self.work, pages=1)
        cases = (("300 bytes", "n" * 300, "n" * 255), ("UTF-8", "\u00e9" * 200, "\u00e9" * 127),
                 ("32 KiB", "k" * 32768, "k" * 255))
        with self.app(QVREF_TRANSCRIPT="{out}/print.tr") as app:
            for name, job_name, kept in cases:
                with self.subTest(job_name=name):
                    attrs = app.wait_job(app.print_file(pdf, "application/pdf", job_name=job_name), timeout=60)
                    self.assert_reasons(attrs, JOB_COMPLETED, "job-completed-successfully", app)
                    self.assertEqual(attrs["job-name"], [kept])
                    printer = app.printer_attributes("printer-state", "printer-state-reasons")
                    self.assertIn(printer["printer-state"][0], (3, 4), printer)
                    output = os.path.basename(app.device_files()[-1])
                    self.assertLessEqual(len(output.encode()), 255, output)
                    self.assertTrue(output.endswith(".prn"), output)

    # The state file: printers and their settings survive a restart, and still print.
    def test_state_survives_restart(self):
        pdf, _ = make_document(self.work, pages=1)
        kept = ("printer-name", "device-uri", "printer-make-and-model", "printer-location", "print-color-mode-default")
        with self.app(QVREF_TRANSCRIPT="{out}/print.tr") as app:
            second = os.path.join(app.dir, "second")
            os.makedirs(second)
            app.add_printer("second", f"file://{second}?ext=prn")
            status, _ = app.ipp(SET_PRINTER_ATTRIBUTES, f"/ipp/print/{PRINTER}", printer_attrs=[
                ("text", "printer-location", "Room 12"), ("keyword", "print-color-mode-default", "monochrome")],
                local=True)
            self.assertLess(status, 0x100)
            before = [app.printer_attributes(*kept, name=name) for name in (PRINTER, "second")]
            self.assertEqual(before[0]["print-color-mode-default"], ["monochrome"])
            self.assertEqual(before[0]["printer-location"], ["Room 12"])
            app.restart()
            self.assertEqual([app.printer_attributes(*kept, name=name) for name in (PRINTER, "second")], before)
            job = app.print_file(pdf, "application/pdf")
            self.assert_reasons(app.wait_job(job), JOB_COMPLETED, "job-completed-successfully", app)
            self.assertEqual(dict(attribute_entries(app.path("print.tr")))["QVColorMode"], "Gray")

    # A document whose upload stops short ends aborted for its format, never completed:
    # a PDF (spooled, never printed) and a PWG raster (printed as it arrives), announced by
    # Content-Length or sent in chunks without the last one. The printer prints on.
    def test_cut_uploads_abort(self):
        pdf, _ = make_document(self.work, pages=6)
        raster = write_raster(os.path.join(self.work, "job.pwg"), "pwg", 1000, 800, 1, "595x842", pages=2)
        cases = ((pdf, "application/pdf", 0.5, False), (pdf, "application/pdf", 0.5, True),
                 (raster, "image/pwg-raster", 0.75, False), (raster, "image/pwg-raster", 0.75, True))
        with self.app(QVREF_TRANSCRIPT="{out}/print.tr", QVREF_RASTER_DIR="{out}", QVREF_RASTER_IMAGES="0") as app:
            for document, fmt, part, chunked in cases:
                with self.subTest(format=fmt, chunked=chunked):
                    clear(app.path("print.tr"))
                    _, groups = app.ipp(CREATE_JOB, f"/ipp/print/{PRINTER}")
                    job = merged(groups, JOB_TAG)["job-id"][0]
                    send_cut_document(app, job, document, fmt, int(os.path.getsize(document) * part), chunked)
                    attrs = app.wait_job(job)
                    self.assert_reasons(attrs, JOB_ABORTED, "document-format-error", app)
                    if fmt == "application/pdf":
                        self.assertEqual(read_lines(app.path("print.tr")), [], "the print module was run")
            attrs = app.wait_job(app.print_file(pdf, "application/pdf"))
            self.assert_reasons(attrs, JOB_COMPLETED, "job-completed-successfully", app)
            self.assert_clean_end(app)

    # SIGTERM while the first of four jobs prints and the print module holds it: the server
    # puts that job back in the queue and ends at once. The next start prints the queue, oldest first
    # and the interrupted job from its start, and leaves nothing processing. A job canceled
    # before its document arrived is read back into the history.
    def test_restart_resumes_queue(self):
        pdf, _ = make_document(self.work, pages=1)
        with self.app(QVREF_TRANSCRIPT="{out}/print.tr", QVREF_STALL_AFTER="3", QVREF_STALL_FILE="{out}/go") as app:
            jobs = [app.print_file(pdf, "application/pdf", job_name=f"queued-{k}") for k in range(4)]
            _, groups = app.ipp(CREATE_JOB, f"/ipp/print/{PRINTER}")
            canceled = merged(groups, JOB_TAG)["job-id"][0]
            self.assertLess(app.cancel(canceled), 0x100)
            app.wait_while_processing(jobs[0], "the first block", lambda: [c for c, _, _ in print_commands(
                app.path("print.tr"))][:3] == [3, 1, 7])
            end_server(app._server, app.tag.encode(), term_grace=120)
            with open(app.path("go"), "w"):
                pass
            app.start()
            for job in jobs:
                app.wait_job(job, timeout=120)
            states = {job: app.job(job)["job-state"][0] for job in jobs}
            self.assertEqual(states, dict.fromkeys(jobs, JOB_COMPLETED), app.log_tail())
            self.assertEqual(app.job(canceled)["job-state"][0], JOB_CANCELED)
            _, groups = app.ipp(GET_JOBS, f"/ipp/print/{PRINTER}", [("keyword", "which-jobs", "not-completed")])
            self.assertEqual([a for t, a in groups if t == JOB_TAG], [], "jobs left not completed")
            self.assertEqual(documents_printed(app.path("print.tr")), ["queued-0"] + [f"queued-{k}" for k in range(4)])
            log = app.log()
            self.assertNotIn("Bad Job definition", log)
            self.assertNotIn("Unknown directive", log)
            self.assert_clean_end(app)


NOBODY = 65534  # the unprivileged user the requests below come from


def refused(result):
    """A request_as result that did not do what it asked: no connection, an HTTP refusal
    (401, 403) or an IPP error."""
    http_status, ipp_status, _ = result
    return http_status != 200 or ipp_status >= 0x400


def succeeded(result):
    return result[0] == 200 and result[1] < 0x100


class PrinterAppSecurity(AppTestCase):
    """A server run as root, as the README starts it, against requests from an unprivileged
    local user (nobody, no groups) over TCP and the domain socket, and the same requests
    from root and from a member of the admin group."""

    def create_printer(self, app, name, device, uid=NOBODY, local=False):
        return app.request_as(uid, uid, "/ipp/system", CREATE_PRINTER, operation_attrs=[
            ("keyword", "printer-service-type", "print"), ("uri", "smi55357-device-uri", device),
            ("keyword", "smi55357-driver", "qvlaser")], printer_attrs=[("name", "printer-name", name)], local=local)

    # file: devices live in the one directory the server was given, reached without links,
    # and never write into an existing file.
    def test_file_devices_stay_in_their_directory(self):
        pdf, _ = make_document(self.work, pages=1)
        secret = os.path.join(self.work, "secret")
        os.mkdir(secret, 0o700)
        with self.app(QVREF_TRANSCRIPT="{out}/print.tr") as app:
            for uid in (NOBODY, 0):
                for local in (False, True):
                    with self.subTest(uid=uid, local=local):
                        self.assertTrue(refused(self.create_printer(app, "out", f"file://{secret}?ext=sh", uid, local)))
            link = os.path.join(app.dir, "link")
            os.symlink(secret, link)
            existing = os.path.join(app.device_dir, "old.prn")
            with open(existing, "w") as f:
                f.write("someone's output\n")
            for device in (f"file://{link}", f"file://{link}/", f"file://{app.device_dir}/../..{secret}",
                           f"file://{app.device_dir}/%2E%2E/..{secret}", f"file://{existing}"):
                with self.subTest(device=device):
                    self.assertTrue(refused(self.create_printer(app, "out", device, 0, local=True)))
            # Inside the directory root adds one; a link put in its place later leads nowhere:
            # the job ends aborted with the reason (papp_local.py has the queue going on).
            inside = os.path.join(app.dir, "inside")
            os.mkdir(inside)
            self.assertTrue(succeeded(self.create_printer(app, "inside", f"file://{inside}?ext=prn", 0, local=True)))
            os.rename(inside, inside + ".old")
            os.symlink(secret, inside)
            job = app.print_file(pdf, "application/pdf", name="inside")
            ended = (JOB_ABORTED, JOB_CANCELED, JOB_COMPLETED)
            attrs = wait_for("the job to end", lambda: (a := app.job(job, name="inside"))["job-state"][0] in ended and a,
                             60)
            self.assertEqual(attrs["job-state"][0], JOB_ABORTED)
            self.assertIn("symbolic link", attrs["job-state-message"][0])
            self.assertEqual(os.listdir(secret), [])
            with open(existing) as f:
                self.assertEqual(f.read(), "someone's output\n")
        # Without the option no file: device is taken, not even from root.
        with PrinterApp(printer=False, options=["file-device-directory="]) as app:
            os.makedirs(app.device_dir, exist_ok=True)
            self.assertTrue(refused(self.create_printer(app, "out", f"file://{app.device_dir}", 0, local=True)))

    # Printers are administered by root and the admin group only, whatever the transport.
    def test_administration_needs_an_administrator(self):
        group = next(g for g in ("lpadmin", "adm", "staff", "users") if self.group_exists(g))
        gid = grp.getgrnam(group).gr_gid
        with PrinterApp(options=[f"admin-group={group}"]) as app:
            # PAPPL 1.3.1 reports printer-id 0 for a printer added since it started; after a
            # restart the printer has its own.
            app.restart()
            printer_id = app.printer_attributes("printer-id")["printer-id"][0]
            set_attrs = dict(path=f"/ipp/print/{PRINTER}", operation=SET_PRINTER_ATTRIBUTES,
                             printer_attrs=[("keyword", "print-color-mode-default", "monochrome")])
            delete = dict(path="/ipp/system", operation=DELETE_PRINTER,
                          operation_attrs=[("integer", "printer-id", printer_id)])
            for request in (set_attrs, delete):
                for uid, local in ((NOBODY, False), (NOBODY, True), (0, False)):  # TCP has no proof of root
                    with self.subTest(operation=request["operation"], uid=uid, local=local):
                        self.assertTrue(refused(app.request_as(uid, uid, local=local, **request)))
            self.assertEqual(app.request_as(NOBODY, NOBODY, "/logfile.txt")[0], 403)
            # The web pages' forms, with the session token any visitor gets from a page.
            for page, action in ((f"/{PRINTER}", "pause-printer"), (f"/{PRINTER}/delete", "delete-printer")):
                with self.subTest(page=page):
                    self.assertEqual(app.request_as(NOBODY, NOBODY, page, form={"action": action})[0], 403)
            self.assertEqual(app.printer_attributes("printer-state")["printer-state"], [3])  # idle
            self.assertTrue(succeeded(app.request_as(NOBODY, NOBODY, groups=[gid], local=True, **set_attrs)))
            self.assertEqual(app.printer_attributes("print-color-mode-default")["print-color-mode-default"],
                             ["monochrome"])
            self.assertTrue(succeeded(app.request_as(0, 0, local=True, **delete)))
            self.assertEqual(app.printer_attributes("printer-state"), {})

    @staticmethod
    def group_exists(name):
        try:
            return grp.getgrnam(name) is not None
        except KeyError:
            return False

    # A job proven to be root's (domain socket) is root's: nobody neither cancels it nor
    # reads its name, in IPP or on the web pages. A job known by its name alone is
    # cancelled by a request giving that name.
    def test_jobs_belong_to_their_owners(self):
        pdf, _ = make_document(self.work, pages=1)
        held = [("keyword", "job-hold-until", "indefinite")]
        name = "root-quarterly-salaries"
        with self.app(QVREF_TRANSCRIPT="{out}/print.tr") as app:
            job = app.print_file(pdf, "application/pdf", job_attrs=held, job_name=name, local=True)
            path = f"/ipp/print/{PRINTER}"
            which = [("integer", "job-id", job)]
            for user, local in (("root", False), ("nobody", False), ("root", True)):
                with self.subTest(user=user, local=local):
                    for operation in (CANCEL_JOB, GET_JOB_ATTRIBUTES):
                        self.assertTrue(refused(app.request_as(NOBODY, NOBODY, path, operation, which, user=user,
                                                               local=local)))
            http_status, ipp_status, groups = app.request_as(NOBODY, NOBODY, path, GET_JOBS, [
                ("keyword", "requested-attributes", ["job-id", "job-name", "job-originating-user-name"])],
                user="root")
            self.assertTrue(succeeded((http_status, ipp_status, groups)))
            self.assertEqual(merged(groups, JOB_TAG), {"job-id": [job]})
            for page in ("/logfile.txt", f"/{PRINTER}/jobs"):
                self.assertEqual(app.request_as(NOBODY, NOBODY, page)[0], 403, page)
            http_status, _, body = app.request_as(NOBODY, NOBODY, f"/{PRINTER}")
            self.assertEqual(http_status, 200)
            self.assertNotIn(name, body)
            self.assertIn(name, app.log())
            # Root, over the domain socket, sees and cancels it.
            status, groups = app.ipp(GET_JOBS, path, [("keyword", "requested-attributes", "job-name")], local=True)
            self.assertEqual(merged(groups, JOB_TAG).get("job-name"), [name])
            self.assertLess(app.ipp(CANCEL_JOB, path, which, local=True)[0], 0x100)
            # A job whose owner only gave a name over TCP.
            status, groups = app.ipp(0x0002, path, [("mimeMediaType", "document-format", "application/pdf")], held,
                                     document=pdf, user="nobody")
            theirs = merged(groups, JOB_TAG)["job-id"][0]
            self.assertTrue(succeeded(app.request_as(NOBODY, NOBODY, path, CANCEL_JOB, [("integer", "job-id", theirs)])))
            status, groups = app.ipp(GET_JOB_ATTRIBUTES, path, [("integer", "job-id", theirs)], local=True)
            self.assertEqual(merged(groups, JOB_TAG)["job-state"], [JOB_CANCELED])


class CupsClientEndToEnd(AppTestCase):
    """A private CUPS scheduler as the Printer Application's client: a driverless queue
    (lpadmin -m everywhere) on the application, and the classic filter queue beside it."""

    def scheduler(self, classic=False, **env):
        if classic:
            return PrivateScheduler(staged_filters(), env=env, model_dir=staged_model_root())
        return PrivateScheduler({}, env=env)

    def add_driverless_queue(self, s, app, name="qvapp"):
        s.client("lpadmin", "-p", name, "-E", "-v", app.printer_uri(), "-m", "everywhere")
        # The scheduler writes the queue's PPD a moment after lpadmin returns.
        wait_for("the driverless queue's PPD", lambda: os.path.exists(os.path.join(s.dir, "root", "ppd",
                                                                                   name + ".ppd")), 30)

    def app_job(self, app, title):
        """The application's job of that title, once it has ended (the scheduler reports a
        job completed even when the application aborted it)."""
        status, groups = app.ipp(GET_JOBS, f"/ipp/print/{PRINTER}", [
            ("keyword", "which-jobs", "all"), ("keyword", "requested-attributes", ["job-id", "job-name"])],
            local=True)  # as root, who sees every job's name
        ids = [g["job-id"][0] for t, g in groups if t == JOB_TAG and g.get("job-name") == [title]]
        self.assertEqual(len(ids), 1, groups)
        return app.wait_job(ids[0])

    # A real multi-page PDF from lp through the driverless queue: the print module gets the
    # driver's attribute string and the document in blocks, the device gets the module's
    # output, and the pages are counted.
    def test_cups_pdf(self):
        pdf, _ = make_document(self.work, pages=3)
        with self.app(QVREF_TRANSCRIPT="{out}/print.tr", QVREF_OUTPUT_COPY="{out}/print.copy") as app, \
                self.scheduler() as s:
            self.add_driverless_queue(s, app)
            job = s.submit("qvapp", pdf, "-U", "alice", "-t", "Quarterly report")
            s.wait_job(job)
            attrs = self.app_job(app, "Quarterly report")
            self.assert_reasons(attrs, JOB_COMPLETED, "job-completed-successfully", app)
            self.assertEqual(attrs.get("job-impressions-completed"), [3], attrs)
            self.assert_clean_end(app)

            commands = print_commands(app.path("print.tr"))
            self.assertEqual(document_stream_problem(commands), "")
            blocks = [data for code, _, data in commands if code == 7]
            self.assertEqual(blocks[:-1], [4096] * (len(blocks) - 1))
            text = commands[0][1].rstrip(b"\0").decode()
            self.assertTrue(text.startswith("".join(driver_keywords(installed_ppd()))), text)
            self.assertIn("QVUsrName=alice;QVJobUser=alice;QVPDEUserName=alice;QVHomeUser=alice;"
                          "QVDocName=Quarterly report;QVCopies=1;", text)
            device = app.device_files()[-1]
            with open(device, "rb") as a, open(app.path("print.copy"), "rb") as b:
                self.assertTrue(a.read() == b.read(), "the device did not get the module's output")
            self.assertEqual(pdf_pages(device), 3)

    # The print dialog's options reach the module as the PPD's choices: duplex, grey,
    # Letter and two copies made by the printer (the document arrives once).
    def test_cups_options(self):
        pdf, _ = make_document(self.work, pages=3)
        with self.app(QVREF_TRANSCRIPT="{out}/print.tr") as app, self.scheduler() as s:
            self.add_driverless_queue(s, app)
            job = s.submit("qvapp", pdf, "-t", "Options", "-o", "sides=two-sided-long-edge", "-o",
                           "print-color-mode=monochrome", "-o", "media=na_letter_8.5x11in", "-n", "2")
            s.wait_job(job)
            self.assert_reasons(self.app_job(app, "Options"), JOB_COMPLETED, "job-completed-successfully", app)
            entries = dict(attribute_entries(app.path("print.tr")))
            self.assertEqual({k: entries.get(k) for k in ("Duplex", "QVColorMode", "PageSize", "QVCopies")},
                             {"Duplex": "DuplexNoTumble", "QVColorMode": "Gray", "PageSize": "Letter",
                              "QVCopies": "2"}, entries)
            self.assertEqual(pdf_pages(app.device_files()[-1]), 3)

    # A PWG raster from lp through the driverless queue, sent as it is (the queue's PPD
    # would have the scheduler make a PDF of it): every page in 256-line bands of the A4
    # page at 600 dpi, the copies in command 1.
    def test_cups_pwg_raster(self):
        raster = write_raster(os.path.join(self.work, "job.pwg"), "pwg", 4958, 7016, 1, "595x842", pages=2)
        with self.app(QVREF_RASTER_DIR="{out}", QVREF_RASTER_IMAGES="0") as app, self.scheduler() as s:
            self.add_driverless_queue(s, app)
            job = s.submit("qvapp", raster, "-t", "Raster", "-o", "raw")
            s.wait_job(job)
            self.assert_reasons(self.app_job(app, "Raster"), JOB_COMPLETED, "job-completed-successfully", app)
            transcript = app.path("transcript.txt")
            lines = read_lines(transcript)
            self.assertEqual([l for l in lines if l.startswith("ERR")], [])
            self.assertEqual(lines[-1], "END 3")
            commands = [l.split() for l in raster_lines(transcript)]
            self.assertEqual(commands[0][1:4], ["1", "2", "1\\x00"])
            bands = commands[1:-1]
            self.assertEqual(len(bands), 2 * 28)
            for i, band in enumerate(bands):
                height = 256 if i % 28 < 27 else 105
                self.assertEqual(band[3], f"cupsWidth=4958;cupsHeight=7017;cupsBytesPerLine=4958;totalBandNum=28;"
                                          f"nowBandPos={i % 28};bandheight={height}\\x00")
                self.assertEqual(int(band[4]), height * 4958)
            self.assert_clean_end(app)

    # A queue on the PPD that cups-filters' driverless makes for the application: it asks
    # for Apple raster, so the scheduler renders a PDF and the application's raster path
    # takes it, page by page in bands, grey when asked for monochrome.
    def test_cups_driverless_raster(self):
        pdf, _ = make_document(self.work, pages=3)
        with self.app(QVREF_RASTER_DIR="{out}", QVREF_RASTER_IMAGES="0") as app, self.scheduler() as s:
            ppd = os.path.join(self.work, "driverless.ppd")
            with open(ppd, "w") as f:
                f.write(run(["/usr/lib/cups/driver/driverless", "cat", f"driverless:{app.printer_uri()}"]))
            self.assertIn('*cupsFilter2: "image/urf image/urf 0 -"', open(ppd).read())
            s.client("lpadmin", "-p", "qvurf", "-E", "-v", app.printer_uri(), "-P", ppd)
            job = s.submit("qvurf", pdf, "-t", "Driverless", "-o", "print-color-mode=monochrome")
            s.wait_job(job)
            attrs = self.app_job(app, "Driverless")
            self.assert_reasons(attrs, JOB_COMPLETED, "job-completed-successfully", app)
            self.assertEqual(attrs.get("job-impressions-completed"), [3], attrs)
            transcript = app.path("transcript.txt")
            lines = read_lines(transcript)
            self.assertEqual([l for l in lines if l.startswith("ERR")], [])
            self.assertEqual(lines[-1], "END 3")
            self.assertEqual(len([l for l in lines if l.startswith("PAGE ")]), 3)
            infos = [dict(kv.split("=") for kv in l.split()[3].replace("\\x00", "").split(";"))
                     for l in raster_lines(transcript) if l.startswith("CMD 2 ")]
            self.assertEqual([i["nowBandPos"] for i in infos].count("0"), 3)
            self.assertTrue(all(i["cupsBytesPerLine"] == i["cupsWidth"] for i in infos), infos[0])
            self.assert_clean_end(app)

    # The same PDF and options through the classic filter queue and through the Printer
    # Application give the print module the same attribute string, but for the job's user
    # and title, and for what the scheduler does not pass on to an IPP printer.
    def test_same_attributes_as_filters(self):
        pdf, _ = make_document(self.work, pages=3)
        option_sets = (
            # options, entries only the application's string has
            ((), ()),
            (("-o", "sides=two-sided-long-edge", "-o", "print-color-mode=monochrome", "-o", "media=na_letter_8.5x11in",
              "-n", "2", "-o", "Collate=false"), ()),
            (("-o", "media=iso_a5_148x210mm", "-o", "output-bin=face-up", "-o", "print-quality=3"), ()),
            (("-o", "sides=two-sided-short-edge", "-o", "media-source=tray-2", "-o", "Collate=true", "-n", "3"), ()),
            # The scheduler's ipp backend sends copies without Collate as collated copies, just
            # as it sends them with Collate=true: the application cannot tell them apart.
            (("-n", "2"), (("QVCollate", "true"),)),
        )
        with self.app(QVREF_TRANSCRIPT="{out}/print.tr") as app, \
                self.scheduler(classic=True, QVREF_TRANSCRIPT="{out}/print.tr") as s:
            s.add_queue("qvdoc", model=MODEL_NAME)
            self.add_driverless_queue(s, app)
            for n, (options, only_app) in enumerate(option_sets):
                with self.subTest(options=" ".join(options)):
                    results = []
                    for queue, transcript in (("qvdoc", s.path("print.tr")), ("qvapp", app.path("print.tr"))):
                        clear(transcript)
                        job = s.submit(queue, pdf, "-U", "dave", "-t", f"Same {n}", *options)
                        self.assertEqual(s.wait_job(job)["job-state"][0], JOB_COMPLETED, s.log_tail())
                        results.append(attribute_entries(transcript))
                    self.assert_reasons(self.app_job(app, f"Same {n}"), JOB_COMPLETED,
                                        "job-completed-successfully", app)
                    classic, papp = ([e for e in r if e[0] not in IDENTITY_KEYS] for r in results)
                    self.assertEqual([e for e in papp if e not in only_app], classic)
                    self.assertEqual([e for e in papp if e in only_app], list(only_app))

    # The same raster pages through the classic raster filter (a CUPS raster) and through the
    # Printer Application (the PWG raster an IPP client sends) give the raster module the same
    # commands and band bytes: a full A4 grey page, smaller RGB pages fitted into Letter, a
    # paper size the PPD does not list, and a raster taller than its paper.
    def test_same_bands_as_filters(self):
        cases = (("A4 grey", 4958, 7016, 1, "595x842", 1), ("Letter RGB fitted", 1000, 800, 3, "612x792", 2),
                 ("4x6 grey", 2300, 3500, 1, "288x432", 1), ("taller than Letter", 5100, 6700, 1, "612x792", 1))
        with self.app(QVREF_RASTER_DIR="{out}", QVREF_RASTER_IMAGES="0") as app, \
                self.scheduler(classic=True, QVREF_RASTER_DIR="{out}", QVREF_RASTER_IMAGES="0") as s:
            s.add_queue("qvdoc", model=MODEL_NAME)
            for name, width, height, colours, size, pages in cases:
                with self.subTest(case=name):
                    cups = write_raster(os.path.join(self.work, "page.ras"), "cups", width, height, colours, size,
                                        pages)
                    pwg = write_raster(os.path.join(self.work, "page.pwg"), "pwg", width, height, colours, size,
                                       pages)
                    clear(s.path("transcript.txt"), app.path("transcript.txt"))
                    job = s.submit("qvdoc", cups)
                    self.assertEqual(s.wait_job(job)["job-state"][0], JOB_COMPLETED, s.log_tail())
                    attrs = app.wait_job(app.print_file(pwg, "image/pwg-raster"))
                    self.assert_reasons(attrs, JOB_COMPLETED, "job-completed-successfully", app)
                    classic = raster_lines(s.path("transcript.txt"))
                    self.assertGreater(len(classic), 2)
                    self.assertEqual(raster_lines(app.path("transcript.txt")), classic)


def main():
    if any(arg.startswith("CupsClientEndToEnd") for arg in sys.argv[1:]):
        cases.main()  # the scheduler's own conditions
        return
    if os.geteuid() != 0:
        print("skipped: the Printer Application's tests run as root, as the scheduler's do")
        sys.exit(77)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    unittest.main(module="__main__", verbosity=2)


if __name__ == "__main__":
    main()
