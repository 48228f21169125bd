#!/bin/sh
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# DNS-SD of the test's own, run by papp_cli.py inside network and mount namespaces of its
# own (unshare --net --mount): loopback and a pair of virtual interfaces joined to each
# other alone, with IPv6 link-local addresses only, a private /run, a D-Bus bus and an Avahi daemon whose files are all in
# WORK. Then papp_cli.py's inside case starts a server, adds a printer and looks for it
# with ippfind. Nothing leaves the namespace; everything started here is ended here.
# Exit status 77 when this machine cannot make such a namespace. QV_AVAHI_LIBS: where the
# libraries of an Avahi daemon that was unpacked, not installed, are.
# Usage: dnssd_namespace.sh WORK DBUS-DAEMON AVAHI-DAEMON
set -eu
work=$1 dbus_daemon=$2 avahi_daemon=$3
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "$*"; exit 77; }

ip link set lo up || skip "no network namespace of the test's own here"
ip link add qvdns0 type veth peer name qvdns1 || skip "no virtual network interface here"
ip link set qvdns0 multicast on up
ip link set qvdns1 up
mount -t tmpfs qvdns /run || skip "no private /run here"
mkdir -p /run/avahi-daemon "$work/dnssd"
# The daemon gives its runtime folder to its user; where the package did not make that user,
# this namespace's /etc/passwd and /etc/group name it (as root).
if ! getent passwd avahi >/dev/null; then
  { cat /etc/passwd; echo "avahi:x:0:0:Avahi:/nonexistent:/usr/sbin/nologin"; } >"$work/dnssd/passwd"
  { cat /etc/group; echo "avahi:x:0:"; } >"$work/dnssd/group"
  mount --bind "$work/dnssd/passwd" /etc/passwd
  mount --bind "$work/dnssd/group" /etc/group
fi

cat >"$work/dnssd/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/dnssd/bus.socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
cat >"$work/dnssd/avahi.conf" <<EOF
[server]
use-ipv4=no
use-ipv6=yes
allow-interfaces=qvdns0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
EOF

pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 1' INT TERM

"$dbus_daemon" --nofork --config-file="$work/dnssd/bus.conf" >"$work/dnssd/bus.log" 2>&1 &
pids="$!"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/dnssd/bus.socket"
tries=0
until [ -S "$work/dnssd/bus.socket" ]; do
  tries=$((tries + 1))
  [ "$tries" -lt 100 ] || { cat "$work/dnssd/bus.log"; exit 1; }
  sleep 0.1
done

LD_LIBRARY_PATH=${QV_AVAHI_LIBS:-} "$avahi_daemon" --file="$work/dnssd/avahi.conf" --no-drop-root --no-chroot --no-rlimits \
  >"$work/dnssd/avahi.log" 2>&1 &
pids="$pids $!"
tries=0
until dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState \
    2>/dev/null | grep -q 'int32 2'; do
  tries=$((tries + 1))
  [ "$tries" -lt 100 ] || { cat "$work/dnssd/avahi.log"; skip "the Avahi daemon did not come up here"; }
  sleep 0.2
done

QV_DNSSD_INSIDE=1 python3 "$here/papp_cli.py" Cli.test_printer_added_at_run_time_is_advertised_inside
