#!/bin/sh
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# Keeps the stack of PAPPL patches in printer_app/pappl/ the way a distribution keeps its
# own: `check` applies every patch in name order to PAPPL's source without fuzz, as the
# build does, and says which one fails; `refresh` applies them with the fuzz that patch(1)
# allows and writes each one back made against the tree the patches before it leave, its
# header kept and its hunks without timestamps, so that the stack applies exactly again.
# Usage: pappl_patches.sh check|refresh [TARBALL]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-check}
tarball=${2:-/var/cache/qvfilters/pappl_1.3.1.orig.tar.gz}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/cur"
tar -xzf "$tarball" -C "$work/cur" --strip-components=1

status=0
for patch in "$top"/printer_app/pappl/*.patch; do
  name=$(basename "$patch")
  case $mode in
  check)
    if ! patch -d "$work/cur" -p1 --batch --forward --fuzz=0 --no-backup-if-mismatch -s -i "$patch"; then
      echo "$name: does not apply without fuzz" >&2
      status=1
      break
    fi ;;
  refresh)
    rm -rf "$work/prev"
    cp -a "$work/cur" "$work/prev"
    if ! patch -d "$work/cur" -p1 --batch --forward --no-backup-if-mismatch -s -i "$patch"; then
      echo "$name: does not apply even with fuzz; mend it by hand" >&2
      status=1
      break
    fi
    # The header is everything before the first file's "--- " line.
    sed -n '/^--- /q;p' "$patch" >"$work/new"
    for file in $(sed -n 's/^+++ b\/\([^[:space:]]*\).*/\1/p' "$patch"); do
      [ -e "$work/prev/$file" ] || : >"$work/prev/$file"
      diff -u --label "a/$file" --label "b/$file" "$work/prev/$file" "$work/cur/$file" >>"$work/new" || true
    done
    if ! cmp -s "$work/new" "$patch"; then
      cp "$work/new" "$patch"
      echo "$name: refreshed"
    fi ;;
  *)
    echo "usage: pappl_patches.sh check|refresh [TARBALL]" >&2
    exit 2 ;;
  esac
done
[ "$status" -ne 0 ] || echo "all patches apply in order without fuzz"
exit "$status"
