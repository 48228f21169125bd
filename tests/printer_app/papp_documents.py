#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# What one document may cost, and the pages that real documents count: a hostile page tree
# (one page listed two million times in a compressed object stream) is refused within its
# bounds and leaves the server free; large documents select pages in linear time; and a
# corpus of real PDF and PostScript documents from Debian's packages counts, through the
# classic filters and through the Printer Application, whole and with page-ranges, the
# pages that qpdf counts.
#
# Run by CTest, one test case per run: papp_documents.py HostileDocuments.test_repeated_page_tree
# The paths come from the environment that tests/printer_app/CMakeLists.txt sets.
import binascii
import gzip
import os
import re
import shutil
import sys
import tempfile
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from harness import run, wait_for  # noqa: E402
from pdfgen import write_objects  # noqa: E402
from papp import JOB_ABORTED, JOB_CANCELED, JOB_COMPLETED, JOB_PROCESSING, PrinterApp  # noqa: E402
from scheduler import PrivateScheduler, prepare_run  # noqa: E402
from staged import BUILD_DIR, MODEL_NAME, SOURCE_DIR, staged_filters, staged_model_root  # noqa: E402

ENDED = (JOB_ABORTED, JOB_CANCELED, JOB_COMPLETED)
GIB = 1 << 30

# Real documents that Debian's packages ship (scripts/setup.sh installs them): name, path,
# and the page ranges printed besides the whole document (None: whole only).
CORPUS = (
    ("GS9_Color_Management.pdf", "/usr/share/doc/ghostscript/GS9_Color_Management.pdf", (2, 4)),
    ("valgrind_manual.pdf", "/usr/share/doc/valgrind/valgrind_manual.pdf.gz", (390, 500)),
    ("man-db-manual.ps", "/usr/share/doc/man-db/man-db-manual.ps.gz", (2, 3)),
    ("bzip2-manual.ps", "/usr/share/doc/bzip2/manual.ps.gz", None),
    # The same hyperlinked manual with its objects in compressed object streams, as qpdf
    # writes them: pdftopdf keeps its original pages there.
    ("GS9_Color_Management-objstm.pdf", "/usr/share/doc/ghostscript/GS9_Color_Management.pdf", (40, 41)),
)


def qpdf_pages(path):
    return int(run(["qpdf", "--show-npages", path]))


def work_dir(prefix):
    """A directory under the build folder that the scheduler's filter user can read."""
    parent = os.path.join(BUILD_DIR or tempfile.gettempdir(), "tests", "printer_app", "documents")
    os.makedirs(parent, exist_ok=True)
    os.chmod(parent, 0o755)
    path = tempfile.mkdtemp(prefix=prefix, dir=parent)
    os.chmod(path, 0o755)
    return path


def write_tree_pdf(path, kids):
    """A PDF whose page tree's root lists `kids`: page numbers into a set of max(kids)
    distinct one-line pages (a number repeated lists that page again). Uncompressed."""
    pages = max(kids)
    first = 3  # page k is object first + 2k, its content the next
    objects = {1: b"<< /Type /Catalog /Pages 2 0 R >>",
               2: b"<< /Type /Pages /Count %d /Kids [%s] >>" % (
                   len(kids), b" ".join(b"%d 0 R" % (first + 2 * (k - 1)) for k in kids))}
    for k in range(pages):
        text = b"BT /F1 12 Tf 72 700 Td (Page %d) Tj ET" % (k + 1)
        objects[first + 2 * k] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents %d 0 R "
                                  b"/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica"
                                  b" >> >> >> >>" % (first + 2 * k + 1))
        objects[first + 2 * k + 1] = b"<< /Length %d >>\nstream\n%s\nendstream" % (len(text), text)
    return write_objects(path, objects, version=b"1.5")


def inflating_pdf(path, size):
    """Two pages, the first drawn by a stream whose data (ASCIIHex over Flate) inflates to
    `size` zero bytes."""
    deflate = zlib.compressobj(1)
    chunk = bytes(1 << 24)
    data = b"".join(deflate.compress(chunk) for _ in range(size >> 24)) + deflate.flush()
    hexed = binascii.hexlify(data) + b">"
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Count 2 /Kids [3 0 R 5 0 R] >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>",
               b"<< /Length %d /Filter [/ASCIIHexDecode /FlateDecode] >>\nstream\n%s\nendstream" % (len(hexed), hexed),
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"]
    write_objects(path, dict(enumerate(objects, 1)), version=b"1.4")
    os.chmod(path, 0o644)
    return path


def packed_tree_pdf(path, repeats):
    """A PDF whose catalog and page tree root live in a compressed object stream (with an
    xref stream), the root listing its one page `repeats` times: 20 million take libqpdf
    1.5 GB to read, from a file of half a megabyte."""
    packed = [b"<< /Type /Catalog /Pages 2 0 R >>",
              b"<< /Type /Pages /Count %d /Kids [%s] >>" % (repeats, b" ".join([b"3 0 R"] * repeats))]
    table, body = b"", b""
    for number, text in enumerate(packed, 1):
        table += b"%d %d " % (number, len(body))
        body += text + b"\n"
    data = zlib.compress(table + body, 1)
    out = bytearray(b"%PDF-1.5\n")
    page = len(out)
    out += b"3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>\nendobj\n"
    stream = len(out)
    out += (b"4 0 obj\n<< /Type /ObjStm /N 2 /First %d /Filter /FlateDecode /Length %d >>\nstream\n"
            % (len(table), len(data)) + data + b"\nendstream\nendobj\n")
    xref = len(out)
    rows = [(0, 0, 0xFFFF), (2, 4, 0), (2, 4, 1), (1, page, 0), (1, stream, 0), (1, xref, 0)]
    entries = b"".join(bytes([kind]) + field.to_bytes(4, "big") + extra.to_bytes(2, "big")
                       for kind, field, extra in rows)
    out += (b"5 0 obj\n<< /Type /XRef /Size 6 /W [1 4 2] /Root 1 0 R /Length %d >>\nstream\n" % len(entries)
            + entries + b"\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n" % xref)
    with open(path, "wb") as f:
        f.write(out)
    os.chmod(path, 0o644)
    return path


def compressed(source, target):
    """The document with its objects in compressed object streams, as qpdf writes them."""
    run(["qpdf", "--object-streams=generate", source, target])
    os.chmod(target, 0o644)
    return target


def rss(pid, which="VmHWM"):
    """The process's peak (VmHWM) or present (VmRSS) resident set, in bytes."""
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(rf"^{which}:\s+(\d+) kB", f.read(), re.M).group(1)) * 1024


class HostileDocuments(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.work = work_dir("hostile-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def print_and_end(self, app, document, job_attrs):
        """Prints the document; a job still going after 60 s is cancelled and must end
        within 10 s. Returns its attributes and whether it had to be cancelled."""
        job = app.print_file(document, "application/pdf", job_attrs)
        try:
            return app.wait_job(job, timeout=60), False
        except Exception:
            app.cancel(job)
            return app.wait_job(job, ENDED, timeout=10), True

    # One page listed two million times in a compressed object stream (an 18 KB document):
    # refused before libqpdf expands it, whole and with page-ranges, within 60 s and with the
    # server's memory under 1 GiB; a tree with a page listed twice, within the page limit, is
    # refused too; a legitimate document beyond the server's max-pages is refused and says
    # so; the next job prints.
    def test_repeated_page_tree(self):
        plain = write_tree_pdf(os.path.join(self.work, "repeated.plain.pdf"), [1] * 2000000)
        hostile = compressed(plain, os.path.join(self.work, "repeated.pdf"))
        os.unlink(plain)
        self.assertLess(os.path.getsize(hostile), 64 * 1024)
        twice = write_tree_pdf(os.path.join(self.work, "twice.pdf"), [1, 2, 3, 2])
        long_doc = compressed(write_tree_pdf(os.path.join(self.work, "long.plain.pdf"), list(range(1, 31))),
                              os.path.join(self.work, "long.pdf"))
        fine = write_tree_pdf(os.path.join(self.work, "fine.pdf"), [1, 2, 3])
        whole, first = [], [("rangeOfInteger", "page-ranges", (1, 1))]
        cases = (
            # document, job attributes, what the job's message says
            (hostile, whole, "more than 20 pages"),
            (hostile, first, "more than 20 pages"),
            (twice, whole, "lists object 5 0 more than once"),
            (twice, first, "lists object 5 0 more than once"),
            (long_doc, whole, "more than 20 pages (the server's max-pages)"),
        )
        with PrinterApp(options=("max-pages=20",)) as app:
            for document, job_attrs, message in cases:
                with self.subTest(document=os.path.basename(document), attributes=job_attrs):
                    started = time.monotonic()
                    attrs, cancelled = self.print_and_end(app, document, job_attrs)
                    self.assertFalse(cancelled, f"still processing after 60 s: {attrs}")
                    self.assertLess(time.monotonic() - started, 60)
                    self.assertEqual(attrs["job-state"], [JOB_ABORTED], attrs)
                    self.assertIn("document-format-error", attrs.get("job-state-reasons", []), attrs)
                    self.assertIn(message, " ".join(attrs.get("job-state-message", [])), attrs)
                    self.assertLess(rss(app._server.pid), GIB)
                    attrs = app.wait_job(app.print_file(fine, "application/pdf", first))
                    self.assertEqual((attrs["job-state"], attrs.get("job-impressions-completed")),
                                     ([JOB_COMPLETED], [1]), attrs)
        # With the default bound (10000 pages) the hostile document is refused the same way.
        with PrinterApp() as app:
            attrs, cancelled = self.print_and_end(app, hostile, first)
            self.assertFalse(cancelled, attrs)
            self.assertIn("more than 10000 pages", " ".join(attrs.get("job-state-message", [])), attrs)
            self.assertLess(rss(app._server.pid), GIB)
            # What libqpdf took goes back to the system (the sanitizers keep freed memory).
            if os.environ.get("QV_SANITIZE", "OFF") == "OFF":
                self.assertLess(rss(app._server.pid, "VmRSS"), 128 << 20)

    # libqpdf reads a document in a process of its own, where limits and a cancel reach it:
    # a page tree that takes it 1.5 GB (20 million references from half a megabyte) is
    # refused when it reaches its memory limit, ended when it reaches its time limit
    # (module-timeout) and ended at once by Cancel-Job; the server's memory stays its own,
    # and the next job prints.
    def test_document_reading_is_bounded(self):
        heavy = packed_tree_pdf(os.path.join(self.work, "heavy.pdf"), 20000000)
        fine = write_tree_pdf(os.path.join(self.work, "fine.pdf"), [1, 2, 3])
        sanitized = os.environ.get("QV_SANITIZE", "OFF") != "OFF"  # no address space limit there
        for options, cancel, state, message in (
                ((), False, JOB_ABORTED, "needs more than 768 MiB to be read"),
                (("module-timeout=1",), False, JOB_ABORTED, "took longer than 1 s (module-timeout)"),
                ((), True, JOB_CANCELED, "")):
            if sanitized and not cancel and not options:
                continue
            with self.subTest(options=options, cancel=cancel), PrinterApp(options=options) as app:
                started = time.monotonic()
                job = app.print_file(heavy, "application/pdf")
                if cancel:
                    app.wait_job(job, (JOB_PROCESSING,), timeout=30)
                    started = time.monotonic()
                    app.cancel(job)
                attrs = app.wait_job(job, ENDED, timeout=10 if cancel else 60)
                self.assertLess(time.monotonic() - started, 10 if cancel else 60)
                self.assertEqual(attrs["job-state"], [state], attrs)
                self.assertIn(message, " ".join(attrs.get("job-state-message", [""])), attrs)
                if state == JOB_ABORTED:
                    self.assertIn("document-format-error", attrs.get("job-state-reasons", []), attrs)
                self.assertLess(rss(app._server.pid), 256 << 20)
                wait_for("the reading process to end", lambda: not app.job_processes(), 10)
                attrs = app.wait_job(app.print_file(fine, "application/pdf"))
                self.assertEqual((attrs["job-state"], attrs.get("job-impressions-completed")),
                                 ([JOB_COMPLETED], [3]), attrs)

    # page-ranges costs time in proportion to the document's own bytes: on the largest
    # document the server takes not a search of the page tree for each page left out (one
    # page of 10000 takes no longer, generously, than 9998 of them, which the module gets
    # too), and a stream that would inflate to 1 GiB is copied as it is (its page selected
    # takes no longer than the whole document sent). A cancel reaches the job while its
    # pages are prepared or sent: it ends within 10 s, and the next job prints.
    def test_ranges_of_a_large_document(self):
        pages = 10000
        big = compressed(write_tree_pdf(os.path.join(self.work, "big.plain.pdf"), list(range(1, pages + 1))),
                         os.path.join(self.work, "big.pdf"))
        inflating = inflating_pdf(os.path.join(self.work, "inflating.pdf"), 1 << 30)
        fine = write_tree_pdf(os.path.join(self.work, "fine.pdf"), [1, 2, 3])
        with PrinterApp() as app:
            took = {}
            for document, first, last in ((big, 2, pages - 1), (big, 1, 1), (big, pages, pages),
                                          (inflating, 1, 2), (inflating, 1, 1)):
                started = time.monotonic()
                attrs = app.wait_job(app.print_file(document, "application/pdf",
                                                    [("rangeOfInteger", "page-ranges", (first, last))]), timeout=60)
                took[(os.path.basename(document), first, last)] = time.monotonic() - started
                self.assertEqual((attrs["job-state"], attrs.get("job-impressions-completed")),
                                 ([JOB_COMPLETED], [last - first + 1]), attrs)
            most = took[("big.pdf", 2, pages - 1)]
            self.assertLess(max(took[("big.pdf", 1, 1)], took[("big.pdf", pages, pages)]), 3 * most + 0.5, took)
            self.assertLess(took[("inflating.pdf", 1, 1)], 3 * took[("inflating.pdf", 1, 2)] + 0.5, took)
            job = app.print_file(big, "application/pdf", [("rangeOfInteger", "page-ranges", (2, pages - 1))])
            app.cancel(job)
            attrs = app.wait_job(job, ENDED, timeout=10)
            self.assertEqual(attrs["job-state"], [JOB_CANCELED], attrs)
            attrs = app.wait_job(app.print_file(fine, "application/pdf"))
            self.assertEqual((attrs["job-state"], attrs.get("job-impressions-completed")),
                             ([JOB_COMPLETED], [3]), attrs)
            print("seconds for page-ranges:", {k: round(v, 2) for k, v in took.items()})


def corpus_document(name, source, directory):
    """The corpus document as a file the servers can read: a .gz decompressed into the
    build folder."""
    target = os.path.join(directory, name)
    if source.endswith(".gz"):
        with gzip.open(source, "rb") as f, open(target, "wb") as out:
            shutil.copyfileobj(f, out)
    else:
        shutil.copy(source, target)
    os.chmod(target, 0o644)
    return target


class RealDocuments(unittest.TestCase):
    """The pages counted for real documents, on both paths. A PDF's pages are qpdf's count;
    a PostScript document's are the pages of the PDF that Ghostscript's ps2pdf makes of it
    (what the classic chain prints from, and what a client sends the Printer Application,
    which takes PDF)."""
    maxDiff = None

    def setUp(self):
        missing = [source for _, source, _ in CORPUS if not os.path.exists(source)]
        if missing:
            self.skipTest(f"not installed (scripts/setup.sh installs them): {missing}")
        self.work = work_dir("corpus-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.documents = []
        for name, source, ranges in CORPUS:
            path = corpus_document(name, source, self.work)
            if "-objstm" in name:
                path = compressed(path, path.replace("-objstm", "-packed"))
            pdf = path
            if name.endswith(".ps"):
                pdf = os.path.join(self.work, name[:-3] + ".pdf")
                run(["ps2pdf", "-dSAFER", path, pdf])
                os.chmod(pdf, 0o644)
            self.documents.append((name, path, pdf, qpdf_pages(pdf), ranges))

    @staticmethod
    def expected(pages, ranges):
        if ranges is None:
            return pages
        return max(0, min(ranges[1], pages) - ranges[0] + 1)

    def jobs(self):
        for name, path, pdf, pages, ranges in self.documents:
            yield name, path, pdf, None, pages
            if ranges is not None:
                yield name, path, pdf, ranges, self.expected(pages, ranges)

    def test_page_counts(self):
        classic = {}
        started = time.monotonic()
        with PrivateScheduler(staged_filters(), model_dir=staged_model_root()) as s:
            s.add_queue("qvdoc", model=MODEL_NAME)
            for name, path, _, ranges, want in self.jobs():
                options = ("-o", f"page-ranges={ranges[0]}-{ranges[1]}") if ranges else ()
                job = s.submit("qvdoc", path, *options)
                attrs = s.wait_job(job, timeout=240)
                logged = [l for l in s.page_log().splitlines() if l.startswith("qvdoc ") and f" {job} [" in l]
                total = re.search(r"\] total (\d+) ", logged[0]).group(1) if len(logged) == 1 else logged
                classic[(name, ranges)] = (attrs["job-state"][0], attrs.get("job-impressions-completed", [0])[0],
                                           total)
        classic_s = time.monotonic() - started
        app_counts = {}
        started = time.monotonic()
        with PrinterApp() as app:
            for name, _, pdf, ranges, want in self.jobs():
                job_attrs = [("rangeOfInteger", "page-ranges", ranges)] if ranges else []
                attrs = app.wait_job(app.print_file(pdf, "application/pdf", job_attrs), timeout=240)
                app_counts[(name, ranges)] = (attrs["job-state"][0], attrs.get("job-impressions-completed", [0])[0])
        app_s = time.monotonic() - started
        want_classic = {(name, ranges): (JOB_COMPLETED, want, str(want)) for name, _, _, ranges, want in self.jobs()}
        want_app = {(name, ranges): (JOB_COMPLETED, want) for name, _, _, ranges, want in self.jobs()}
        self.assertEqual(classic, want_classic)
        self.assertEqual(app_counts, want_app)
        print(f"classic path {classic_s:.1f} s, Printer Application {app_s:.1f} s: {want_app}")


def main():
    if any(arg.startswith("RealDocuments") for arg in sys.argv[1:]):
        prepare_run(SOURCE_DIR)
    unittest.main(module="__main__", verbosity=2)


if __name__ == "__main__":
    main()
