#!/bin/sh
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# Installs the module client library into a fresh prefix and builds and runs the
# example caller against it the way an outside program would: pkg-config, a C
# compiler, no path into the source or build tree.
# Arguments: build dir, C compiler, example source, extra compiler flags.
set -eu
build=$1 cc=$2 example=$3 extra=${4:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" --component qvpk >/dev/null
pc=$(find "$tmp/prefix" -name qvpk.pc)
[ -n "$pc" ] || { echo "qvpk.pc not installed"; exit 1; }
export PKG_CONFIG_PATH="$(dirname "$pc")"
libdir=$(pkg-config --variable=libdir qvpk)
for header in qvpklib.h qvpkopt.h qvpkproc.h; do
  [ -f "$tmp/prefix/include/qvpk/$header" ] || { echo "$header not installed"; exit 1; }
done
if nm -D --defined-only "$libdir/libqvpk.so" | grep -q buftool_; then
  echo "libqvpk exports internal symbols"; exit 1
fi

# shellcheck disable=SC2086 # the flags are separate words
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror $extra "$example" \
  $(pkg-config --cflags --libs qvpk) -Wl,-rpath,"$libdir" -o "$tmp/example"

QVREF_PROBE_EXIT=44 "$tmp/example" >"$tmp/out"
expected='Hello from a C caller.
mode=0 page_name=A3 duplex=True'
if [ "$(cat "$tmp/out")" != "$expected" ]; then
  echo "unexpected output:"; cat "$tmp/out"; exit 1
fi
