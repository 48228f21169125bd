#!/bin/sh
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# Unpacks PAPPL's source tarball into a fresh folder, after checking it is the one Debian's
# source package names, and applies the project's patches in the order given.
# Usage: pappl_source.sh TARBALL SHA256 SOURCE_DIR [PATCH...]
set -eu
tarball=$1 sha=$2 dir=$3
shift 3
echo "$sha  $tarball" | sha256sum -c --quiet - ||
  { echo "pappl_source.sh: $tarball is not PAPPL 1.3.1's source as Debian ships it" >&2; exit 1; }
rm -rf "$dir"
mkdir -p "$dir"
tar -xzf "$tarball" -C "$dir" --strip-components=1
for patch; do
  echo "applying $(basename "$patch")"
  patch -d "$dir" -p1 --batch --forward --fuzz=0 --no-backup-if-mismatch -i "$patch"
done
