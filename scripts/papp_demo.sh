#!/bin/sh
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# Builds qvlaser-printer-app with the reference modules, starts it on localhost:PORT (8631
# unless PORT says otherwise) with its state, spool and log in out/papp/, adds a printer
# "qvlaser" whose device is the folder out/papp/device/, and prints Debian's CUPS test page
# (a real PDF) to it. The server keeps running; the last lines say how to stop it and how
# to print to it from CUPS.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build="$top/build-papp"
out="$top/out/papp"
port=${PORT:-8631}
jobs=$(nproc 2>/dev/null || echo 2)
document=${1:-/usr/share/cups/data/default-testpage.pdf}

echo "Building qvlaser-printer-app and the reference modules in build-papp/ ..."
log="$build/papp-build.log"
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
  -DQV_MODULE_DIR="$build/modules" >"$log" 2>&1 || { cat "$log"; exit 1; }
cmake --build "$build" -j "$jobs" --target qvlaser-printer-app qvpkmodulezdl4r qvrsdrvzdl4 >>"$log" 2>&1 ||
  { tail -40 "$log"; exit 1; }
app="$build/printer_app/qvlaser-printer-app"

rm -rf "$out"
mkdir -p "$out/device"
# SNAP_COMMON keeps the server's domain socket in out/papp/ as well; the reference modules
# record what they receive there.
export SNAP_COMMON="$out" QVREF_TRANSCRIPT="$out/print-module.txt" QVREF_RASTER_DIR="$out"
echo "Starting the server on localhost:$port (log: out/papp/log) ..."
# file: devices may only live in out/papp/device/, the one directory the server is given.
nohup "$app" server -o server-port="$port" -o listen-hostname=localhost -o state-file="$out/state" \
  -o spool-directory="$out/spool" -o log-file="$out/log" -o log-level=info \
  -o file-device-directory="$out/device" >"$out/server.out" 2>&1 &
echo $! >"$out/server.pid"
# The server is ready when its domain socket is there (it listens on the port by then).
# A sub-command that finds no server fails: none is run before the socket is there.
tries=0
until [ -S "$out/qvlaser-printer-app.sock" ]; do
  tries=$((tries + 1))
  [ "$tries" -lt 100 ] || { cat "$out/server.out"; exit 1; }
  sleep 0.1
done

# Adding a printer is administration: root's request over the domain socket, whose peer
# credentials the server trusts (over TCP it would need a password).
"$app" add -d qvlaser -v "file://$out/device?ext=prn" -m qvlaser
echo "Printing $document ..."
"$app" submit -u "ipp://localhost:$port/ipp/print/qvlaser" -o media=iso_a4_210x297mm "$document"
tries=0
while "$app" jobs -u "ipp://localhost:$port/ipp/print/qvlaser" 2>/dev/null | grep -qvE ' (completed|canceled|aborted) '; do
  tries=$((tries + 1))
  [ "$tries" -lt 300 ] || break
  sleep 0.2
done
grep -E '\[Job [0-9]+\] (Completed|Aborted|Canceled)' "$out/log" | tail -1
echo "The print module received (out/papp/print-module.txt):"
grep '^CMD 3 ' "$out/print-module.txt" | cut -c1-160 | sed 's/$/ .../'
awk '$1 == "CMD" && $2 == 7 { blocks++; bytes += $5 } END { printf "  %d data blocks, %d bytes\n", blocks, bytes }' \
  "$out/print-module.txt"
echo "The device received: $(ls out/papp/device/)"
echo
echo "The server keeps running: web interface http://localhost:$port/, printer ipp://localhost:$port/ipp/print/qvlaser"
echo "Add it to CUPS:  lpadmin -p qvlaser-app -E -v ipp://localhost:$port/ipp/print/qvlaser -m everywhere"
# The shutdown sub-command finds the server by its domain socket alone (it ignores -u), so
# it is given the folder that the server's SNAP_COMMON named.
echo "Stop it:         kill \$(cat $out/server.pid)"
echo "             or, as root: SNAP_COMMON=$out $app shutdown"
