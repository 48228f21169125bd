#!/bin/sh
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# The test command's guard (scripts/system_guard.sh) on a copy of the folders it watches,
# under WORK: each kind of change is reported and fails the comparison, and what the
# scheduler changes by itself (time lines, .O backups, old spool files going) does not.
# Usage: system_guard_test.sh GUARD WORK
set -eu
guard=$1 work=$2
rm -rf "$work"
export QV_GUARD_ROOT="$work/root"
status=0

# fresh: lays the folders out anew.
fresh() {
  rm -rf "$work/root"
  mkdir -p "$work/root/usr/lib/cups/filter" "$work/root/etc/cups" "$work/root/var/spool/cups/tmp"
  printf '#!/bin/sh\ncat\n' >"$work/root/usr/lib/cups/filter/pdftopdf"
  chmod 755 "$work/root/usr/lib/cups/filter/pdftopdf"
  ln -s pdftopdf "$work/root/usr/lib/cups/filter/qvpdfdrv"
  printf '# Written by cupsd\n<Printer a>\nStateTime 1\n</Printer>\n' >"$work/root/etc/cups/printers.conf"
  : >"$work/root/var/spool/cups/c00001"
  sh "$guard" snapshot "$work/before"
}

# row NAME EXPECT COMMAND: after COMMAND, compare fails (EXPECT=changed) or passes (same).
row() {
  fresh
  sh -c "$3"
  if sh "$guard" compare "$work/before" "$1" 2>"$work/out"; then got=same; else got=changed; fi
  if [ "$got" = "$2" ]; then echo "ok: $1: $got"; else echo "FAILED: $1: $got, expected $2"; cat "$work/out"; status=1; fi
}

r=$work/root
row "nothing" same ":"
row "a filter overwritten" changed "echo raw >$r/usr/lib/cups/filter/pdftopdf"
row "a filter written through a link" changed "echo raw >$r/usr/lib/cups/filter/qvpdfdrv"
row "a link aimed elsewhere" changed "ln -sf /bin/cat $r/usr/lib/cups/filter/qvpdfdrv"
row "a mode changed" changed "chmod 700 $r/usr/lib/cups/filter/pdftopdf"
row "a file added" changed ": >$r/etc/cups/lpoptions"
row "a file removed" changed "rm $r/usr/lib/cups/filter/pdftopdf"
row "a queue added" changed "printf '<Printer b>\n</Printer>\n' >>$r/etc/cups/printers.conf"
row "a job spooled" changed ": >$r/var/spool/cups/d00002-001"
row "the scheduler's time lines" same "printf '# Written by cupsd later\n<Printer a>\nStateTime 9\n</Printer>\n' >$r/etc/cups/printers.conf"
row "the scheduler's backup" same "cp $r/etc/cups/printers.conf $r/etc/cups/printers.conf.O"
row "an old job's file cleaned" same "rm $r/var/spool/cups/c00001"
row "the scheduler's tmp" same ": >$r/var/spool/cups/tmp/x"
row "a file touched" same "touch -d 2001-01-01 $r/usr/lib/cups/filter/pdftopdf"
rm -rf "$work"
exit $status
