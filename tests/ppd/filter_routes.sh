#!/bin/sh
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# Which filter chain the spooler builds from the driver's PPD: documents take the
# cheaper qvpdfdrv line, and a printer whose PPD lacks that line rasterizes for qvrastdrv.
# Usage: filter_routes.sh CUPSFILTER PPD-FILE WORK-DIRECTORY (in the build folder)
set -eu
cupsfilter=$1
ppd=$2
mkdir -p "$3"
work=$(mktemp -d -p "$3")
trap 'rm -rf "$work"' EXIT INT TERM

# A server directory of the system's filters, each one a link, and stand-ins of the qv
# filters, which are files of this directory alone: an installed qvpdfdrv or qvrastdrv
# is not linked, so nothing is ever written through a link into the system's folder.
mkdir -p "$work/bin/filter"
for f in "$(cups-config --serverbin)"/filter/*; do
  case ${f##*/} in qvpdfdrv | qvrastdrv) continue ;; esac
  ln -s "$f" "$work/bin/filter/"
done
for f in qvpdfdrv qvrastdrv; do
  rm -f "$work/bin/filter/$f"
  printf '#!/bin/sh\ncat\n' >"$work/bin/filter/$f"
  chmod 755 "$work/bin/filter/$f"
done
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
