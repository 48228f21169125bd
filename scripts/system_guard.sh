#!/bin/sh
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# Records what the tests must leave as they found it: the system's CUPS folders and the
# places an installed Printer Application keeps its state, one line per entry with its
# type, mode, owner and, for a file its checksum, for a link its target. `compare` lists
# every entry that appeared, changed or went away since the snapshot and fails then.
# Usage: sh scripts/system_guard.sh snapshot FILE | compare FILE [WHAT]
#
# Timestamps are never compared. The scheduler's own state files (printers.conf,
# classes.conf, subscriptions.conf) are compared without their comments and time lines,
# which a running cupsd rewrites by itself, and their .O backups not at all; in the spool
# folder only new entries count (cupsd removes old jobs' files when it likes), and its
# tmp/ is the scheduler's alone.
set -eu

roots="/usr/lib/cups /usr/share/cups /usr/share/ppd /etc/cups /var/spool/cups
/var/spool/qvlaser-printer-app /var/lib/qvlaser-printer-app /var/lib/qvlaser-printer-app.state
/run/qvlaser-printer-app"
# QV_GUARD_ROOT puts a folder in front of every path, for the guard's own test.
prefix=${QV_GUARD_ROOT:-}

# One line per entry below the roots, sorted by path.
snapshot() {
  for root in $roots; do
    root=$prefix$root
    [ -e "$root" ] || [ -L "$root" ] || continue
    find "$root" -path "$prefix/var/spool/cups/tmp" -prune -o -printf '%y %m %u:%g %p\n'
  done | sort -k 4 | while read -r type mode owner path; do
    case $type:${path#"$prefix"} in
      *.O) continue ;;
      f:/etc/cups/printers.conf | f:/etc/cups/classes.conf | f:/etc/cups/subscriptions.conf)
        sum=$(grep -Ev '^[[:space:]]*#|^[[:space:]]*[A-Za-z]*Time[[:space:]]|^NextSubscriptionId' "$path" |
              sha256sum | cut -c1-64) ;;
      f:*) sum=$(sha256sum "$path" 2>/dev/null | cut -c1-64) || sum=unreadable ;;
      l:*) sum="-> $(readlink "$path")" ;;
      *) sum="" ;;
    esac
    printf '%s %s %s %s %s\n' "$type" "$mode" "$owner" "$path" "$sum"
  done
}

case ${1:-} in
  snapshot)
    [ $# -eq 2 ] || { echo "usage: system_guard.sh snapshot FILE" >&2; exit 2; }
    snapshot >"$2"
    ;;
  compare)
    [ $# -ge 2 ] || { echo "usage: system_guard.sh compare FILE [WHAT]" >&2; exit 2; }
    now=$(mktemp)
    trap 'rm -f "$now"' EXIT
    snapshot >"$now"
    # Lines only before: gone or changed; only now: new or changed. A spool entry that is
    # only gone is the scheduler's own cleaning.
    changes=$(diff "$2" "$now" | sed -n 's/^< /gone or changed: /p; s/^> /new or changed: /p' |
              grep -v "^gone or changed: [a-z] [0-7]* [^ ]* $prefix/var/spool/cups/" || true)
    if [ -n "$changes" ]; then
      echo "system_guard: ${3:-the tests} changed the system's folders:" >&2
      printf '%s\n' "$changes" | sed 's/^/  /' >&2
      exit 1
    fi
    ;;
  *)
    echo "usage: system_guard.sh snapshot|compare FILE" >&2
    exit 2
    ;;
esac
