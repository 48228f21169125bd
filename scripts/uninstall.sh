#!/bin/sh
# Removes what `cmake --install <build>` installed, as listed in the build's
# install_manifest.txt, and the driver's own PPD directory once it is empty.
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
  case $file in
    *.ppd) rmdir -- "$(dirname -- "${DESTDIR:-}$file")" 2>/dev/null || true ;;
  esac
done < "$manifest"
