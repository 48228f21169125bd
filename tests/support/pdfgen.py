# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# The one writer of the PDFs that the tests, the benchmark and the scripts print: pages of
# any size whose content is written here (text, a box of small squares, a numbered band),
# and the parts that page counting must see through (a title, XMP metadata, an incremental
# update, a large stream that nobody draws).
import os

A4, LETTER, FOUR_BY_SIX = (595, 842), (612, 792), (288, 432)
MIB = 1 << 20
# What a title and XMP metadata may say without being a page.
PAGE_DECOY = b"/Type /Page /Type /Page"
# The objects before the pages: the catalog, the page tree, the font and the metadata.
_FIRST_PAGE = 5


def page_box(k):
    """The box (left, bottom, right, top; points) that a "box" drawing puts on page k (from
    0): 200 x 100 pt, its left edge 100 pt further right on each page."""
    return (72 + 100 * k, 500, 272 + 100 * k, 600)


def _content(drawing, k, size, colour, text):
    width, length = size
    if drawing == "box":
        # Many small squares rather than one rectangle: even compressed, the document then
        # crosses the print module's pipes in several blocks.
        x0, y0, x1, y1 = page_box(k)
        return b"0 g\n" + b"".join(b"%d %d 4 4 re f\n" % (x, y) for x in range(x0, x1, 4) for y in range(y0, y1, 4))
    if drawing == "band":
        fill = (b"%.1f %.1f 0.5 rg" % (0.9 - 0.3 * (k % 3), 0.2 + 0.3 * (k % 3)) if colour
                else b"%.1f g" % (0.3 + 0.2 * (k % 3)))
        return fill + b" 36 %d %d %d re f 0 g BT /F1 24 Tf 36 %d Td (Page %d) Tj ET" % (
            length // 3, width - 72, length // 3, length - 72, k + 1)
    return b"BT /F1 24 Tf 72 700 Td %s Tj ET" % text


def write_pdf(path, pages=1, *, size=A4, drawing="text", colour=False, contents=(), info=None, metadata=None,
              rewrite_pages=False, filler_mib=0, reuse=False):
    """Writes a PDF of `pages` pages of `size` points (uncompressed) to path and returns the path.

    drawing: "text", each page's text operand from `contents` or "(Page n)"; "box", the
    black box of page_box(k); "band", a grey band (a colour ramp with colour) and the page
    number. info: a document title (bytes); metadata: an XMP stream (bytes); rewrite_pages:
    an incremental update that writes every page object again; filler_mib: a stream of that
    many MiB of random bytes that no page draws (the document's size without work to
    render it); reuse: keep a file already at path."""
    if reuse and os.path.exists(path):
        return path
    with open(path, "wb") as f:
        f.write(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")

        def section(objects, trailer):
            offsets = {}
            for number, body in objects.items():
                offsets[number] = f.tell()
                f.write(b"%d 0 obj\n" % number)
                body() if callable(body) else f.write(body)
                f.write(b"\nendobj\n")
            xref = f.tell()
            f.write(b"xref\n" + (b"0 1\n0000000000 65535 f \n" if 1 in objects else b""))
            for number in sorted(offsets):
                f.write(b"%d 1\n%010d 00000 n \n" % (number, offsets[number]))
            f.write(b"trailer\n<< %s >>\nstartxref\n%d\n%%%%EOF\n" % (trailer, xref))
            return xref

        def stream(data):
            return b"<< /Length %d >>\nstream\n%s\nendstream" % (len(data), data)

        def filler():
            block = os.urandom(MIB)
            f.write(b"<< /Length %d >>\nstream\n" % (filler_mib * MIB))
            for _ in range(filler_mib):
                f.write(block)
            f.write(b"\nendstream")

        kids = b" ".join(b"%d 0 R" % (_FIRST_PAGE + 2 * k) for k in range(pages))
        objects = {1: b"<< /Type /Catalog /Pages 2 0 R" + (b" /Metadata 4 0 R" if metadata else b"") + b" >>",
                   2: b"<< /Type /Pages /Count %d /Kids [%s] >>" % (pages, kids),
                   3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}
        if metadata:
            objects[4] = b"<< /Type /Metadata /Subtype /XML " + stream(metadata)[3:]

        def page(k, box):
            return (b"<< /Type /Page /Parent 2 0 R /MediaBox %s /Resources << /Font << /F1 3 0 R >> >> "
                    b"/Contents %d 0 R >>" % (box, _FIRST_PAGE + 2 * k + 1))
        for k in range(pages):
            objects[_FIRST_PAGE + 2 * k] = page(k, b"[0 0 %d %d]" % size)
            text = contents[k] if k < len(contents) else b"(Page %d)" % (k + 1)
            objects[_FIRST_PAGE + 2 * k + 1] = stream(_content(drawing, k, size, colour, text))
        count = _FIRST_PAGE + 2 * pages
        if info:
            objects[count] = b"<< /Title (%s) >>" % info
            count += 1
        info_ref = b" /Info %d 0 R" % (count - 1) if info else b""
        if filler_mib:
            objects[count] = filler
            count += 1
        xref = section(objects, b"/Size %d /Root 1 0 R%s" % (count, info_ref))
        if rewrite_pages:
            section({_FIRST_PAGE + 2 * k: page(k, b"[0 0 %d.0 %d.0]" % size) for k in range(pages)},
                    b"/Size %d /Root 1 0 R%s /Prev %d" % (count, info_ref, xref))
    os.chmod(path, 0o644)  # the scheduler's filters read it as their own user
    return path


def write_objects(path, objects, version=b"1.7"):
    """Writes the numbered `objects` (bodies as bytes, numbered 1 to n, object 1 the
    catalog) as one uncompressed PDF with a plain cross-reference table; returns the path.
    For tests whose documents need a structure write_pdf does not make."""
    out = bytearray(b"%%PDF-%s\n" % version)
    offsets = []
    for number in sorted(objects):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (number, objects[number])
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)
    return path


def make_document(directory, pages=3):
    """doc.pdf in the directory: on A4, page k carries the black box page_box(k). Returns
    the path and each page's box (left, bottom, right, top) in points."""
    return (write_pdf(os.path.join(directory, "doc.pdf"), pages, drawing="box"),
            [page_box(k) for k in range(pages)])


def decoy_title_pdf(directory):
    """One page whose title and XMP metadata read like page dictionaries."""
    xmp = (b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
           b'<rdf:Description xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>' + PAGE_DECOY +
           b'</dc:title></rdf:Description></rdf:RDF></x:xmpmeta>')
    return write_pdf(os.path.join(directory, "title.pdf"), 1, info=PAGE_DECOY, metadata=xmp)
