#!/bin/sh
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# Removes what `cmake --install <build>` installed, as listed in the build's
# install_manifest.txt, and the project's own directories once they are empty (the
# PPD's qvfilters/, the headers' qvpk/, the Printer Application's qvlaser-printer-app/);
# shared ones such as lib/pkgconfig stay.
# Usage: [DESTDIR=<staging root>] sh scripts/uninstall.sh [build directory]
# The manifest holds the paths without DESTDIR: give the same DESTDIR as to the install.
set -eu
build=${1:-build}
manifest="$build/install_manifest.txt"
if [ ! -f "$manifest" ]; then
  echo "uninstall: no $manifest; run cmake --install $build first" >&2
  exit 1
fi
while IFS= read -r file || [ -n "$file" ]; do
  [ -n "$file" ] || continue
  rm -f -- "${DESTDIR:-}$file"
  dir=$(dirname -- "${DESTDIR:-}$file")
  case $dir in
    */qvfilters | */qvpk | */qvlaser-printer-app) rmdir -- "$dir" 2>/dev/null || true ;;
  esac
done < "$manifest"
