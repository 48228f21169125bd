#!/bin/sh
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# Prints a real three-page document (scripts/demo_document.ps) through both filters, with
# the reference modules in the module directory recording what reaches them:
#  1. qvrastdrv run by hand, as the spooler runs it, on CUPS raster that Ghostscript
#     rendered at 600 dpi: the raster module leaves every page as a PNG;
#  2. qvpdfdrv run by hand on the document as a PDF, with the driver's PPD: the print
#     module records the job attribute string and the commands, and passes the document
#     on to the filter's output;
#  3. the same PDF printed with lp through a private CUPS scheduler on both paths
#     (scripts/demo_print.py).
# Everything lands in ./out/; the last lines say which directory holds what.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build="$top/build-demo"
out="$top/out"
jobs=$(nproc 2>/dev/null || echo 2)

echo "Building the filters and the reference modules in build-demo/ ..."
mkdir -p "$build"
log="$build/demo-build.log"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
  -DQV_MODULE_DIR="$build/modules" >"$log" 2>&1 || { cat "$log"; exit 1; }
cmake --build "$build" -j "$jobs" --target qvrastdrv qvrsdrvzdl4 qvpdfdrv qvpkmodulezdl4r >>"$log" 2>&1 ||
  { tail -40 "$log"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
# indented COMMAND...: runs it, shows its output indented, and keeps its exit status.
indented() {
  rc=0
  "$@" >"$work/lines" 2>&1 || rc=$?
  sed 's/^/   /' "$work/lines"
  return "$rc"
}
rm -rf "$out"
mkdir -p "$out/raster" "$out/document"

echo
echo "1. Raster filter. Rendering the document to CUPS raster at 600 dpi with Ghostscript ..."
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=cups -r600 -dcupsColorSpace=1 -dcupsBitsPerColor=8 \
  -sOutputFile="$work/job.ras" scripts/demo_document.ps 2>"$work/gs.log" || { cat "$work/gs.log"; exit 1; }
echo "   running qvrastdrv on it as the spooler would (job user title copies options, raster on stdin) ..."
start=$(date +%s.%N)
status=0
QVREF_RASTER_DIR="$out/raster" "$build/raster_filter/qvrastdrv" 1 "$(id -un)" "qvrastdrv demo" 1 "" \
  <"$work/job.ras" || status=$?
end=$(date +%s.%N)
echo "   qvrastdrv exit status $status; $(wc -c <"$work/job.ras") bytes of raster in" \
  "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }') s"
indented python3 scripts/demo_show.py raster "$out/raster/transcript.txt" || status=1
[ "$status" -eq 0 ] || exit 1

echo
echo "2. Document filter. Running qvpdfdrv on the document as a PDF, with the driver's PPD ..."
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$work/document.pdf" scripts/demo_document.ps
cp "$work/document.pdf" "$out/document/document.pdf"
PPD="$top/ppd/qvlaser.ppd" QVREF_TRANSCRIPT="$out/document/transcript.txt" \
  "$build/document_filter/qvpdfdrv" 1 "$(id -un)" "qvpdfdrv demo" 2 "PageSize=Letter Duplex=DuplexNoTumble" \
  "$work/document.pdf" >"$out/document/printed.pdf" 2>"$work/messages" || status=$?
echo "   qvpdfdrv exit status $status (options: 2 copies, PageSize=Letter Duplex=DuplexNoTumble);" \
  "its messages to the spooler:" $(cat "$work/messages")
indented python3 scripts/demo_show.py print "$out/document/transcript.txt" || status=1
cmp -s "$work/document.pdf" "$out/document/printed.pdf" ||
  { echo "   the module passed on other bytes than the document"; status=1; }
[ "$status" -eq 0 ] || exit 1

echo
echo "3. Printing the same PDF with lp through a private CUPS scheduler ..."
indented python3 scripts/demo_print.py "$build" "$work/document.pdf" "$out/scheduler"

cat <<EOF

What is where:
  out/raster/              by hand, raster path: page-001.png ... (the pages as the raster
                           module received them) and transcript.txt (its commands and bands)
  out/document/            by hand, document path: transcript.txt (the print module's record:
                           command 3 holds the job attribute string), document.pdf (the input)
                           and printed.pdf (what the filter's output got: the same bytes)
  out/scheduler/document/  through cupsd, pdftopdf -> qvpdfdrv: transcript.txt, printed.pdf
  out/scheduler/raster/    through cupsd, pdftopdf -> gstoraster -> qvrastdrv: page-001.png ...,
                           transcript.txt
The transcript formats: testing/print_module/README.md, testing/raster_module/README.md.
EOF
