#!/bin/sh
# Which filter chain the spooler builds from the driver's PPD: documents take the
# cheaper qvpdfdrv line, and a printer whose PPD lacks that line rasterizes for qvrastdrv.
# Usage: filter_routes.sh CUPSFILTER PPD-FILE
set -eu
cupsfilter=$1
ppd=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# The qv filters are not installed: a server directory of the system's filters plus
# stand-ins lets cupsfilter see them.
mkdir -p "$work/bin/filter"
for f in "$(cups-config --serverbin)"/filter/*; do ln -s "$f" "$work/bin/filter/"; done
for f in qvpdfdrv qvrastdrv; do printf '#!/bin/sh\ncat\n' >"$work/bin/filter/$f"; chmod 755 "$work/bin/filter/$f"; done
chmod 755 "$work" "$work/bin" "$work/bin/filter"
printf 'ServerBin %s\nDataDir %s\n' "$work/bin" "$(cups-config --datadir)" >"$work/cups-files.conf"
grep -v 'qvpdfdrv' "$ppd" >"$work/raster-only.ppd"
: >"$work/job"

chain() {
  "$cupsfilter" -e -c "$work/cups-files.conf" --list-filters -p "$1" -m printer/qv -i "$2" "$work/job" 2>/dev/null | tr '\n' ' '
}

status=0
expect() {
  case "$2" in
  $3) echo "ok: $1: $2" ;;
  *) echo "FAILED: $1: got '$2', expected '$3'"; status=1 ;;
  esac
}
expect "PDF" "$(chain "$ppd" application/pdf)" "pdftopdf qvpdfdrv "
expect "PostScript" "$(chain "$ppd" application/postscript)" "*pdftopdf qvpdfdrv "
expect "raster" "$(chain "$ppd" application/vnd.cups-raster)" "qvrastdrv "
expect "PDF without the document line" "$(chain "$work/raster-only.ppd" application/pdf)" "pdftopdf *toraster qvrastdrv "
exit $status
