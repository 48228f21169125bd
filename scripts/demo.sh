#!/bin/sh
# Prints a real raster job through qvrastdrv: builds the filter with the reference raster
# module in its module directory, renders a three-page document with Ghostscript into
# CUPS raster at 600 dpi, runs the filter on it as the spooler does, and leaves every
# page the module received as a PNG image in ./out/; then prints the document as a PDF
# through a private CUPS scheduler (scripts/demo_print.py) into ./out/scheduler/.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build="$top/build-demo"
out="$top/out"
jobs=$(nproc 2>/dev/null || echo 2)

echo "Building qvrastdrv and the reference raster module in build-demo/ ..."
mkdir -p "$build"
log="$build/demo-build.log"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
  -DQV_MODULE_DIR="$build/modules" >"$log" 2>&1 || { cat "$log"; exit 1; }
cmake --build "$build" -j "$jobs" --target qvrastdrv qvrsdrvzdl4 >>"$log" 2>&1 || { tail -40 "$log"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
rm -rf "$out"
mkdir -p "$out"

# The document: text, a colour wheel and a grey ramp on Letter paper.
cat >"$work/document.ps" <<'EOF'
%!PS-Adobe-3.0
%%Pages: 3
<< /PageSize [612 792] >> setpagedevice
/title { /Helvetica-Bold findfont 36 scalefont setfont 72 700 moveto show } def
/body { /Times-Roman findfont 14 scalefont setfont } def
%%Page: 1 1
(qvrastdrv: page 1) title
body
0 1 20 { /i exch def 72 660 i 18 mul sub moveto (Line ) show i 10 string cvs show
  (: the raster filter cuts every page into bands of 256 lines.) show } for
0.1 0.3 0.8 setrgbcolor 72 150 468 60 rectfill
1 setgray /Helvetica-Bold findfont 28 scalefont setfont 100 170 moveto (600 dpi, 8-bit RGB) show
showpage
%%Page: 2 2
(Colour wheel) title
gsave 306 380 translate
0 10 350 { /a exch def a 360 div 1 1 sethsbcolor 0 0 moveto 0 0 220 a a 10 add arc closepath fill } for
grestore
showpage
%%Page: 3 3
(Grey ramp) title
0 1 15 { /i exch def i 15 div setgray 72 i 36 mul add 200 36 400 rectfill } for
0 setgray body 72 160 moveto (Sixteen steps from black to white.) show
showpage
%%EOF
EOF

echo "Rendering the document to CUPS raster at 600 dpi with Ghostscript ..."
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=cups -r600 -dcupsColorSpace=1 -dcupsBitsPerColor=8 \
  -sOutputFile="$work/job.ras" "$work/document.ps" 2>"$work/gs.log" || { cat "$work/gs.log"; exit 1; }

echo "Running qvrastdrv on it as the spooler would (job user title copies options, raster on stdin) ..."
start=$(date +%s.%N)
status=0
QVREF_RASTER_DIR="$out" "$build/raster_filter/qvrastdrv" 1 "$(id -un)" "qvrastdrv demo" 1 "" \
  <"$work/job.ras" || status=$?
end=$(date +%s.%N)

transcript="$out/transcript.txt"
awk -v status="$status" -v start="$start" -v end="$end" -v raster="$(wc -c <"$work/job.ras")" '
  $1 == "CMD" && $2 == 2 { bands++; bytes += $5 }
  $1 == "PAGE" { pages++; files = files "  " $4 " (" $3 ")\n" }
  $1 == "ERR" { errors++ }
  $1 == "END" { ending = $2 }
  END {
    printf "qvrastdrv exit status %d; the module saw %s\n", status, ending == "3" ? "a whole job" : "an unfinished job"
    printf "pages %d, bands %d, band bytes %d (raster %d bytes), %.2f s\n", pages, bands, bytes, raster, end - start
    if (errors) printf "the module found %d faults: see the ERR lines of the transcript\n", errors
    printf "images in out/:\n%s", files
  }' "$transcript"
echo "transcript: out/transcript.txt"
[ "$status" -eq 0 ] && ! grep -q '^ERR' "$transcript" || exit 1

echo
echo "Printing the same document as a PDF with lp through a private CUPS scheduler ..."
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$work/document.pdf" "$work/document.ps"
python3 scripts/demo_print.py "$build" "$work/document.pdf" "$out/scheduler"
echo "images and transcript in out/scheduler/"
