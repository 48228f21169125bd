#!/usr/bin/env python3
# Real print jobs through a private CUPS scheduler: the installed driver, both filter
# paths, direct mode, cancellation, failing modules, and cupsfilter.
#
# Run by CTest, one test case per run: cups_e2e.py CupsEndToEnd.test_document_path
# The paths come from the environment that tests/cups/CMakeLists.txt sets.
# QV_KEEP_CUPSD=1 keeps the private scheduler's directory for a look afterwards.
import os
import re
import shutil
import signal
import subprocess
import sys
import struct
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scheduler import (JOB_ABORTED, JOB_CANCELED, JOB_COMPLETED, JOB_STOPPED, PrivateScheduler,
                       make_serverbin, raster_only_ppd, read_text, run, wait_for)

BUILD_DIR = os.environ.get("QV_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("QV_SOURCE_DIR", "")
STAGE = os.environ.get("QV_STAGE", "")
CMAKE = os.environ.get("QV_CMAKE", "cmake")
FILTER_DIR = os.environ.get("QV_CUPS_FILTER_DIR", "")
MODEL_DIR = os.environ.get("QV_CUPS_MODEL_DIR", "")
MODULE_DIR = os.environ.get("QV_MODULE_DIR", "")

PPD_NAME = "qvlaser.ppd"
# The model name that lpinfo -m lists and lpadmin -m takes: the path under the model directory.
MODEL_NAME = f"{os.path.basename(MODEL_DIR)}/{PPD_NAME}"
FILTERS = ("qvpdfdrv", "qvrastdrv")
FILTER_COMPLAINTS = ("insecure permissions", "Unable to start filter", "Unable to execute")
A4 = (595, 842)


def staged(path):
    return STAGE + path


def staged_filters():
    return {name: staged(os.path.join(FILTER_DIR, name)) for name in FILTERS}


def staged_model_root():
    return staged(os.path.dirname(MODEL_DIR))


def installed_ppd():
    return staged(os.path.join(MODEL_DIR, PPD_NAME))


def make_document(directory, pages=3):
    """A PDF made by Ghostscript from generated PostScript: on A4, page k carries one black
    box, 200 x 100 pt, its left edge 100 pt further right on each page. The box is drawn
    as many small squares, so that even after pdftopdf has compressed it the document
    crosses the print module's pipes in several blocks. Returns the path and each page's
    box (left, bottom, right, top) in points."""
    boxes = [(72 + 100 * k, 500, 272 + 100 * k, 600) for k in range(pages)]
    ps = ["%!PS-Adobe-3.0", f"%%Pages: {pages}", "<</PageSize[595 842]>>setpagedevice"]
    for k, (x0, y0, x1, y1) in enumerate(boxes):
        ps.append(f"%%Page: {k + 1} {k + 1}")
        ps += [f"{x} {y} 4 4 rectfill" for x in range(x0, x1, 4) for y in range(y0, y1, 4)]
        ps.append("showpage")
    ps.append("%%EOF")
    source, pdf = os.path.join(directory, "doc.ps"), os.path.join(directory, "doc.pdf")
    with open(source, "w") as f:
        f.write("\n".join(ps) + "\n")
    run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-dCompressPages=false",
         "-sDEVICE=pdfwrite", f"-sOutputFile={pdf}", source])
    os.chmod(pdf, 0o644)
    return pdf, boxes


def write_pdf(path, pages, contents=(), info=None, metadata=None, rewrite_pages=False):
    """A hand-made PDF of `pages` A4 pages for counting tests: each page's content stream
    (uncompressed) from `contents`, a document information dictionary `info` and an XMP
    `metadata` stream (bytes) when given, and, with rewrite_pages, an incremental update
    that writes every page object again. Returns the path."""
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")

    def section(objects, trailer):
        offsets = {}
        for number, body in objects.items():
            offsets[number] = len(out)
            out.extend(b"%d 0 obj\n%s\nendobj\n" % (number, body))
        xref = len(out)
        out.extend(b"xref\n" + (b"0 1\n0000000000 65535 f \n" if 1 in objects else b""))
        for number in sorted(offsets):
            out.extend(b"%d 1\n%010d 00000 n \n" % (number, offsets[number]))
        out.extend(b"trailer\n<< %s >>\nstartxref\n%d\n%%%%EOF\n" % (trailer, xref))
        return xref

    def stream(data):
        return b"<< /Length %d >>\nstream\n%s\nendstream" % (len(data), data)

    first_page = 5
    kids = b" ".join(b"%d 0 R" % (first_page + 2 * k) for k in range(pages))
    objects = {1: b"<< /Type /Catalog /Pages 2 0 R" + (b" /Metadata 4 0 R" if metadata else b"") + b" >>",
               2: b"<< /Type /Pages /Count %d /Kids [%s] >>" % (pages, kids),
               3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}
    if metadata:
        objects[4] = b"<< /Type /Metadata /Subtype /XML " + stream(metadata)[3:]

    def page(k, box):
        return (b"<< /Type /Page /Parent 2 0 R /MediaBox %s /Resources << /Font << /F1 3 0 R >> >> "
                b"/Contents %d 0 R >>" % (box, first_page + 2 * k + 1))
    for k in range(pages):
        objects[first_page + 2 * k] = page(k, b"[0 0 595 842]")
        text = contents[k] if k < len(contents) else b"(Page %d)" % (k + 1)
        objects[first_page + 2 * k + 1] = stream(b"BT /F1 24 Tf 72 700 Td %s Tj ET" % text)
    size = first_page + 2 * pages
    if info:
        objects[size] = b"<< /Title (%s) >>" % info
        size += 1
    info_ref = b" /Info %d 0 R" % (size - 1) if info else b""
    xref = section(objects, b"/Size %d /Root 1 0 R%s" % (size, info_ref))
    if rewrite_pages:
        section({first_page + 2 * k: page(k, b"[0 0 595.0 842.0]") for k in range(pages)},
                b"/Size %d /Root 1 0 R%s /Prev %d" % (size, info_ref, xref))
    with open(path, "wb") as f:
        f.write(out)
    os.chmod(path, 0o644)
    return path


# What a title and XMP metadata may say without being a page.
PAGE_DECOY = b"/Type /Page /Type /Page"


def decoy_title_pdf(directory):
    """One page whose title and XMP metadata read like page dictionaries."""
    xmp = (b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
           b'<rdf:Description xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>' + PAGE_DECOY +
           b'</dc:title></rdf:Description></rdf:RDF></x:xmpmeta>')
    return write_pdf(os.path.join(directory, "title.pdf"), 1, info=PAGE_DECOY, metadata=xmp)


def pdf_pages(path):
    out = run(["pdfinfo", path])
    return int(re.search(r"^Pages:\s+(\d+)", out, re.M).group(1))


def unescape(field):
    """A transcript payload back to bytes: '-' is empty, \\xHH a byte, \\\\ a backslash."""
    if field == "-":
        return b""
    return re.sub(rb"\\(x[0-9a-fA-F]{2}|\\)",
                  lambda m: b"\\" if m.group(1) == b"\\" else bytes([int(m.group(1)[1:], 16)]),
                  field.encode())


def read_lines(path):
    return read_text(path).splitlines()


def clear(*paths):
    for path in paths:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def print_commands(transcript):
    """The print module's transcript as (code, payload, data bytes) per command."""
    commands = []
    for line in read_lines(transcript):
        if line.startswith("CMD "):
            _, code, _, payload, data = line.split(" ")
            commands.append((int(code), unescape(payload), int(data)))
    return commands


def attribute_entries(transcript):
    """The job attribute string of the print module's first command, a command 3, as a
    list of (key, value)."""
    commands = print_commands(transcript)
    assert commands and commands[0][0] == 3, commands
    text = commands[0][1].rstrip(b"\0").decode()
    return [tuple(entry.split("=", 1)) for entry in text.split(";") if entry]


def driver_keywords(ppd):
    """The driver's keyword entries, in file order, as the PPD text holds them."""
    entries = []
    with open(ppd, encoding="latin-1") as f:
        for line in f:
            m = re.match(r'\*(QV\w+):\s*"([^"]*)"', line) or re.match(r"\*%QVUIValue:\s*(\w+)\(([^)]*)\)", line)
            if m and m.group(2):
                entries.append(f"{m.group(1)}={m.group(2)};")
    return entries


def raster_ppd(directory):
    return raster_only_ppd(installed_ppd(), os.path.join(directory, "qvlaser-raster.ppd"))


def raster_commands(transcript):
    """The raster module's transcript as (code, payload text, data bytes) per command."""
    commands = []
    for line in read_lines(transcript):
        if line.startswith("CMD "):
            _, code, _, payload, data, _ = line.split(" ")
            commands.append((int(code), unescape(payload).rstrip(b"\0").decode(), int(data)))
    return commands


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


class WorkDirTestCase(unittest.TestCase):
    """A test case with a directory of its own, self.work, for the documents it prints;
    the scheduler's filter user can read them there."""
    maxDiff = None
    WORK_PREFIX = "qv-cups-e2e-"

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix=self.WORK_PREFIX)
        os.chmod(self.work, 0o755)
        self.addCleanup(shutil.rmtree, self.work, True)


class CupsEndToEnd(WorkDirTestCase):
    def scheduler(self, **env):
        # The scheduler's filter user must reach the modules, or every job quietly
        # falls back to direct mode.
        path = MODULE_DIR
        while path != "/":
            self.assertTrue(os.stat(path).st_mode & 0o001, f"{path} is not searchable by others")
            path = os.path.dirname(path)
        for module in os.listdir(MODULE_DIR):
            self.assertEqual(os.stat(os.path.join(MODULE_DIR, module)).st_mode & 0o005, 0o005, module)
        return PrivateScheduler(staged_filters(), env=env, model_dir=staged_model_root())

    def assert_clean_end(self, s):
        """Nothing of the job is left running, and the scheduler took our filters."""
        wait_for("the job's processes to end", lambda: not s.job_processes(), 30)
        complaints = [l for l in s.log().splitlines() if any(c in l for c in FILTER_COMPLAINTS)]
        self.assertEqual(complaints, [])

    def assert_job_state(self, attrs, states, s):
        self.assertIn(attrs["job-state"][0], states, f"{attrs}\n{s.log_tail()}")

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
            codes = [c for c, _, _ in commands]
            self.assertEqual(codes[:2], [3, 1])
            self.assertEqual(codes[-2:], [2, 240])
            self.assertEqual(set(codes[2:-2]), {7})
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


def prepare_run():
    """Exits with 77 (skipped) where a private scheduler cannot work; makes a time-out in
    CTest, which ends the run with SIGTERM, unwind, so that the scheduler goes too."""
    if os.geteuid() != 0:
        # The scheduler demands root-owned filters and runs them as its own user.
        print("skipped: a private scheduler needs root")
        sys.exit(77)
    # The scheduler's filter user must reach the modules; a checkout below a private
    # folder (above the checkout itself) cannot give it that, whatever the build does.
    folder = os.path.dirname(os.path.abspath(SOURCE_DIR or "."))
    while folder != "/":
        if not os.stat(folder).st_mode & 0o001:
            print(f"skipped: {folder} is not searchable by others, so the filter user cannot reach the modules")
            sys.exit(77)
        folder = os.path.dirname(folder)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))


def main():
    """Runs the test cases named on the command line; skips where a scheduler cannot work."""
    prepare_run()
    unittest.main(module="__main__", verbosity=2)


if __name__ == "__main__":
    main()
