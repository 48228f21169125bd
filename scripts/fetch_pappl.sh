#!/bin/sh
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# Fetches PAPPL 1.3.1's source, the tarball of Debian's source package pappl 1.3.1-2, into
# /var/cache/qvfilters, where the build takes it from (cmake/Pappl.cmake). The archive is
# the one this machine's apt already uses: a deb-src entry is made from its deb entries.
# The tarball is checked against its SHA-256 before anything uses it. Needs root.
set -eu
cache=/var/cache/qvfilters
tarball=$cache/pappl_1.3.1.orig.tar.gz
sha=890fd12aca8e2b2a45d5a89ba5fc74b9ad8d3eeef39d31c6bbf9c563c311223a
ok() { [ -f "$tarball" ] && echo "$sha  $tarball" | sha256sum -c --quiet - 2>/dev/null; }
ok && exit 0

# One deb-src line or stanza per deb one, in a file of the project's own.
list=/etc/apt/sources.list.d/qvfilters-src
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  sed 's/^Types:.*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$list.sources"
else
  sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list >"$list.list"
fi
apt-get update -qq >/dev/null

mkdir -p "$cache"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Only the original tarball is needed (the Debian part holds no patch the project relies
# on), so a missing .debian.tar.xz does not stop the fetch.
(cd "$work" && apt-get source --download-only -qq -o APT::Sandbox::User=root pappl=1.3.1-2 >/dev/null 2>&1) || true
[ -f "$work/pappl_1.3.1.orig.tar.gz" ] ||
  { echo "fetch_pappl.sh: apt-get source pappl=1.3.1-2 brought no pappl_1.3.1.orig.tar.gz" >&2; exit 1; }
mv "$work/pappl_1.3.1.orig.tar.gz" "$tarball"
ok || { rm -f "$tarball"; echo "fetch_pappl.sh: the tarball's SHA-256 is not $sha" >&2; exit 1; }
