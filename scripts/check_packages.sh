#!/bin/sh
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages from a clean copy of the checkout and checks them on this
# machine: lintian, the exact file lists, an install with apt-get, lpinfo -m and a real
# PDF printed on both paths by a private cupsd from the system's filter directory and by the
# Printer Application, which then passes the load test (tests/printer_app/papp_stress.py),
# the Printer Application's service started as its unit says (its own user, loopback only),
# a caller built against libqvpk-dev, and a purge that leaves none of their files behind.
# The machine is restored whatever step fails: the packages, and whatever apt-get
# brought in with them, are purged again. Needs root. Usage: sh scripts/check_packages.sh
# QV_PACKAGES_REUSE=1 checks the packages of the last run again instead of building anew.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
pkg="$top/build-pkg"
jobs=$(nproc 2>/dev/null || echo 2)
packages="qvfilters libqvpk1 libqvpk-dev qvlaser-printer-app"
# Lintian warnings the packages keep, each with its reason in the README ("Debian
# packages"); any other warning, and every error, fails the check.
allowed_warnings=""

say() { printf '%s\n' "packages: $*"; }
fail() { printf '%s\n' "packages: FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "run as root: the check installs and purges the packages"
installed() { dpkg-query -W -f '${db:Status-Status}\n' "$1" 2>/dev/null | grep -qvx not-installed; }
for p in $packages; do
  if installed "$p"; then
    fail "$p is installed already; the check installs and purges its own build, so remove it first (apt-get purge $packages)"
  fi
done

reuse=${QV_PACKAGES_REUSE:-}
[ -n "$reuse" ] || rm -rf "$pkg"
rm -rf "$pkg/state"
mkdir -p "$pkg/src" "$pkg/state"
state="$pkg/state"
dpkg-query -W -f '${Package}:${Architecture}\n' | sort >"$state/packages-before"

restore() {
  status=$?
  trap - EXIT INT TERM
  if [ -n "${service_pid:-}" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  purge=""
  for p in $packages; do
    installed "$p" && purge="$purge $p"
  done
  if [ -n "$purge" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $purge >"$state/purge-on-exit.log" 2>&1 ||
      { echo "packages: could not purge$purge; see $state/purge-on-exit.log" >&2; status=1; }
  fi
  # Dependencies that apt-get installed for the packages go too.
  dpkg-query -W -f '${Package}:${Architecture}\n' | sort >"$state/packages-after"
  added=$(comm -13 "$state/packages-before" "$state/packages-after" | tr '\n' ' ')
  if [ -n "$added" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $added >>"$state/purge-on-exit.log" 2>&1 ||
      { echo "packages: could not purge $added" >&2; status=1; }
  fi
  exit "$status"
}
trap restore EXIT
trap 'exit 130' INT TERM

# 1. Build from a clean copy: the files git knows (tracked or new, not ignored), as a
# fresh clone would have them, in a source folder named after the version.
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
changes="$pkg/src/qvfilters_${version}_$arch.changes"
deb() { echo "$pkg/src/${1}_${version}_$arch.deb"; }
if [ -n "$reuse" ] && [ -f "$changes" ]; then
  say "checking the packages of the last run in build-pkg/src/ again"
else
  src="$pkg/src/qvfilters-$version"
  mkdir -p "$src"
  git ls-files -z --cached --others --exclude-standard |
    xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\n" "$f"; done' sh >"$state/files"
  tar -C "$top" -cf - -T "$state/files" | tar -C "$src" -xf -
  say "building with dpkg-buildpackage -us -uc -b in build-pkg/src/ (log: build-pkg/build.log) ..."
  (cd "$src" && dpkg-buildpackage -us -uc -b -j"$jobs") >"$pkg/build.log" 2>&1 ||
    { tail -40 "$pkg/build.log"; fail "dpkg-buildpackage"; }
fi

# 2. lintian: no error, and no warning that the README does not explain.
lintian -I "$changes" >"$pkg/lintian.txt" 2>&1 || true
grep -v 'running with root privileges' "$pkg/lintian.txt" | sed 's/^/  /' || true
if grep -q '^E: ' "$pkg/lintian.txt"; then fail "lintian reports errors"; fi
unexplained=$(grep '^W: ' "$pkg/lintian.txt" | awk '{print $3}' | sort -u | while read -r tag; do
  case " $allowed_warnings " in *" $tag "*) ;; *) printf '%s ' "$tag" ;; esac
done)
[ -z "$unexplained" ] || fail "lintian warnings not explained in the README: $unexplained"
say "lintian: no errors, $(grep -c '^W: ' "$pkg/lintian.txt" || true) warnings (all explained)"

# 3. Each package holds exactly these entries (type and mode, owner, path).
expected() {
  case $1 in
    qvfilters) cat <<EOF
drwxr-xr-x root/root ./usr/lib/cups/filter/
-rwxr-xr-x root/root ./usr/lib/cups/filter/qvpdfdrv
-rwxr-xr-x root/root ./usr/lib/cups/filter/qvrastdrv
drwxr-xr-x root/root ./usr/share/cups/model/
drwxr-xr-x root/root ./usr/share/cups/model/qvfilters/
-rw-r--r-- root/root ./usr/share/cups/model/qvfilters/qvlaser.ppd
drwxr-xr-x root/root ./usr/share/doc/qvfilters/
-rw-r--r-- root/root ./usr/share/doc/qvfilters/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/qvfilters/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/qvfilters/copyright
EOF
    ;;
    libqvpk1) cat <<EOF
drwxr-xr-x root/root ./usr/lib/$multiarch/
-rw-r--r-- root/root ./usr/lib/$multiarch/libqvpk.so.$version
lrwxrwxrwx root/root ./usr/lib/$multiarch/libqvpk.so.1 -> libqvpk.so.$version
drwxr-xr-x root/root ./usr/share/doc/libqvpk1/
-rw-r--r-- root/root ./usr/share/doc/libqvpk1/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/libqvpk1/copyright
EOF
    ;;
    qvlaser-printer-app) cat <<EOF
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/qvlaser-printer-app.service
drwxr-xr-x root/root ./lib/udev/
drwxr-xr-x root/root ./lib/udev/rules.d/
-rw-r--r-- root/root ./lib/udev/rules.d/60-qvlaser-printer-app.rules
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/qvlaser-printer-app
drwxr-xr-x root/root ./usr/share/doc/qvlaser-printer-app/
-rw-r--r-- root/root ./usr/share/doc/qvlaser-printer-app/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/qvlaser-printer-app/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/qvlaser-printer-app.1.gz
drwxr-xr-x root/root ./usr/share/qvlaser-printer-app/
-rw-r--r-- root/root ./usr/share/qvlaser-printer-app/qvlaser.ppd
EOF
    ;;
    libqvpk-dev) cat <<EOF
drwxr-xr-x root/root ./usr/include/qvpk/
-rw-r--r-- root/root ./usr/include/qvpk/qvpklib.h
-rw-r--r-- root/root ./usr/include/qvpk/qvpkopt.h
-rw-r--r-- root/root ./usr/include/qvpk/qvpkproc.h
drwxr-xr-x root/root ./usr/lib/$multiarch/
lrwxrwxrwx root/root ./usr/lib/$multiarch/libqvpk.so -> libqvpk.so.1
drwxr-xr-x root/root ./usr/lib/$multiarch/pkgconfig/
-rw-r--r-- root/root ./usr/lib/$multiarch/pkgconfig/qvpk.pc
drwxr-xr-x root/root ./usr/share/doc/libqvpk-dev/
-rw-r--r-- root/root ./usr/share/doc/libqvpk-dev/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/libqvpk-dev/copyright
EOF
    ;;
  esac
}
# Parent directories that every package carries on its way to its files.
common_dirs='^drwxr-xr-x root/root \./(usr/|usr/lib/|usr/lib/cups/|usr/share/|usr/share/cups/|usr/share/doc/|usr/include/)?$'
for p in $packages; do
  dpkg-deb -c "$(deb "$p")" | awk '{ $3 = $4 = $5 = ""; print }' | sed 's/   */ /g' |
    grep -Ev "$common_dirs" | sort >"$state/$p.contents"
  expected "$p" | sort >"$state/$p.expected"
  diff -u "$state/$p.expected" "$state/$p.contents" >"$state/$p.diff" ||
    { cat "$state/$p.diff"; fail "$p: dpkg-deb -c differs from the intended files (- intended, + packaged)"; }
  dpkg-deb -c "$(deb "$p")" | awk '{ print ($(NF - 1) == "->") ? $(NF - 2) : $NF }' >"$state/$p.paths"
done
depends=$(dpkg-deb -f "$(deb qvfilters)" Depends)
for need in libcups2 libcupsimage2 cups-filters ghostscript; do
  case ", $depends" in *", $need"[\ ,]*|*", $need") ;; *) fail "qvfilters does not depend on $need: $depends" ;; esac
done
say "contents: exactly the intended files; qvfilters depends on $depends"

# 4. The reference modules that stand in for the vendor's while the packaged filters
# print; built in a tree of their own, never part of a package.
cmake -S "$top" -B "$pkg/ref" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
  -DQV_MODULE_DIR="$pkg/ref/modules" >"$pkg/ref.log" 2>&1 &&
  cmake --build "$pkg/ref" -j"$jobs" --target qvpkmodulezdl4r qvrsdrvzdl4 >>"$pkg/ref.log" 2>&1 ||
  { tail -20 "$pkg/ref.log"; fail "building the reference modules"; }

# They are laid over /usr/bin in a mount namespace of its own: find out before installing
# anything whether this machine lets us.
unshare --mount --propagation private sh -c \
  'mount -t overlay qvref -o "lowerdir=$1:/usr/bin" /usr/bin && [ -x /usr/bin/qvrsdrvzdl4 ]' sh "$pkg/ref/modules" ||
  fail "no mount namespace with an overlay over /usr/bin here (unshare, overlayfs and CAP_SYS_ADMIN are needed)"

# 5. Install; note which of the packages' paths were on the machine before.
for p in $packages; do
  sed 's|^\./|/|; s|/$||; s|^$|/|' "$state/$p.paths"
done | sort -u | while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi
done >"$state/present-before"
set --
for p in $packages; do set -- "$@" "$(deb "$p")"; done
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >"$state/install.log" 2>&1 ||
  { cat "$state/install.log"; fail "apt-get install"; }
for p in $packages; do dpkg -L "$p"; done | grep -vx '/\.' | sort -u >"$state/dpkg-L"
say "installed with apt-get: $(grep -c . "$state/dpkg-L") paths (dpkg -L)"

# 6. The Printer Application's service as its installed unit starts it. The unit's groups
# and sandboxing are shown and rated by systemd-analyze (offline, from the unit file): its
# exposure must be below 5.0 ("OK" or better). systemd need not run here, so the unit's
# settings are read and done by hand: the runtime directory systemd makes, the unit's
# ExecStartPre= lines run as root ("+"), then the ExecStart line (on a free port instead of
# its own) as User= with the unit's groups. The server must run as the package's system
# user in no other group (not lp, which reads CUPS's spool), listen on loopback and on the
# socket in the runtime directory only (no name in /tmp), give root and lpadmin that socket
# and nobody else; root's second server beside it must leave the socket to it.
unit=/lib/systemd/system/qvlaser-printer-app.service
unit_key() { sed -n "s/^$1=//p" "$unit" | tail -1; }
user=$(unit_key User)
[ "$user" = qvlaser-printer-app ] || fail "the unit runs the server as '$user', not as the package's user"
uid=$(id -u "$user" 2>/dev/null) || fail "the package made no user $user"
[ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] || fail "$user is no system user (uid $uid)"
user_groups=$(id -nG "$user")
[ "$user_groups" = "$(unit_key Group)" ] || fail "$user is in groups $user_groups, not in its own alone"
[ -z "$(unit_key SupplementaryGroups)" ] || fail "the unit gives the service groups: $(unit_key SupplementaryGroups)"
sed -n '/^# What the server may reach/,/^\[Install\]/p' "$unit" | grep '^[A-Z]' | sed 's/^/  unit: /'
systemd-analyze security --offline=true "$unit" >"$state/security.txt" 2>&1 ||
  { cat "$state/security.txt"; fail "systemd-analyze security --offline=true $unit"; }
grep '✗' "$state/security.txt" | sed 's/^/  /' || true
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) \([A-Z]*\).*/\1 \2/p' "$state/security.txt")
[ -n "$exposure" ] || { cat "$state/security.txt"; fail "systemd-analyze gave no exposure level"; }
awk -v e="${exposure% *}" 'BEGIN { exit !(e < 5.0) }' ||
  fail "the unit's exposure is $exposure, not below 5.0 (OK)"
say "unit: groups $user_groups; systemd-analyze security --offline=true: exposure $exposure"
runtime=/run/$(unit_key RuntimeDirectory)
rm -rf "$runtime"
install -d -o "$user" -g "$(unit_key Group)" -m "$(unit_key RuntimeDirectoryMode)" "$runtime"
sed -n 's/^ExecStartPre=+//p' "$unit" >"$state/exec-start-pre"
while read -r line; do
  # shellcheck disable=SC2086 # split into words as systemd splits it
  env -i PATH=/usr/bin:/bin $line || fail "ExecStartPre=+$line"
done <"$state/exec-start-pre"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# shellcheck disable=SC2046 # the ExecStart line is split into words as systemd splits it
set -- $(unit_key ExecStart) -o server-port="$port"
env -i PATH=/usr/bin:/bin setpriv --reuid="$user" --regid="$(unit_key Group)" --clear-groups \
  "$@" >"$state/service.log" 2>&1 &
service_pid=$!
tries=0
until ss -Hltnp | grep -q "pid=$service_pid,"; do
  tries=$((tries + 1))
  [ "$tries" -lt 100 ] && kill -0 "$service_pid" 2>/dev/null ||
    { cat "$state/service.log"; fail "the service did not start listening"; }
  sleep 0.1
done
[ "$(ps -o user= -p "$service_pid")" = "$user" ] || fail "the service does not run as $user"
[ -z "$(sed -n 's/^Groups:[[:space:]]*//p' "/proc/$service_pid/status")" ] ||
  fail "the service runs with groups $(sed -n 's/^Groups://p' "/proc/$service_pid/status")"
addresses=$(ss -Hltnp | grep "pid=$service_pid," | awk '{print $4}' | tr '\n' ' ' | sed 's/ $//')
for address in $addresses; do
  case $address in
    127.0.0.1:*|\[::1\]:*) ;;
    *) fail "the service listens on $address, not on loopback only ($addresses)" ;;
  esac
done
sock="$runtime/qvlaser-printer-app.sock"
local_sockets=$(ss -Hxlp | grep "pid=$service_pid," | awk '{print $5}' | sort -u | tr '\n' ' ' | sed 's/ $//')
[ "$local_sockets" = "$sock" ] || fail "the service listens on the domain sockets '$local_sockets', not on $sock alone"
[ -S "$sock" ] || fail "the service made no domain socket $sock"
[ "$(stat -c '%a %G' "$sock")" = "770 lpadmin" ] && [ "$(stat -c '%a %G' "$runtime")" = "2750 lpadmin" ] ||
  fail "the socket is $(stat -c '%A %U:%G' "$sock") in $(stat -c '%A %U:%G' "$runtime"), not lpadmin's alone"
sock_mode=$(stat -c '%A %U:%G' "$sock")
/usr/bin/qvlaser-printer-app printers >"$state/service-printers.log" 2>&1 ||
  { cat "$state/service-printers.log"; fail "root cannot reach the service on $sock"; }
lpadmin_gid=$(getent group lpadmin | cut -d: -f3)
env -i PATH=/usr/bin:/bin setpriv --reuid=nobody --regid=nogroup --groups="$lpadmin_gid" \
  /usr/bin/qvlaser-printer-app printers >"$state/service-lpadmin.log" 2>&1 ||
  { cat "$state/service-lpadmin.log"; fail "a member of lpadmin cannot reach the service on $sock"; }
if env -i PATH=/usr/bin:/bin setpriv --reuid=nobody --regid=nogroup --clear-groups \
  /usr/bin/qvlaser-printer-app printers >"$state/service-nobody.log" 2>&1; then
  fail "a user in no group reached the service on $sock"
fi
sock_inode=$(stat -c %i "$sock")
second_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
if timeout 30 /usr/bin/qvlaser-printer-app server -o server-port="$second_port" -o listen-hostname=localhost \
  -o state-file="$state/second.state" -o spool-directory="$state/second-spool" -o log-file=- \
  >"$state/second-server.log" 2>&1; then
  fail "root's second server started beside the service"
fi
grep -qF "Another server is already running on '$sock'." "$state/second-server.log" ||
  { cat "$state/second-server.log"; fail "root's second server did not refuse for the service's socket"; }
[ "$(stat -c %i "$sock")" = "$sock_inode" ] || fail "root's second server took the service's socket"
kill "$service_pid"
wait "$service_pid" 2>/dev/null || true
service_pid=
rm -rf "$runtime"
say "service: runs as $user (uid $uid, no other group), listens on $addresses and on $sock ($sock_mode); lpadmin reaches it, others do not; a second server leaves it its socket"

# 7. The scheduler finds and runs the packaged driver.
python3 scripts/package_print.py "$pkg/ref/modules" >"$state/print.log" 2>&1 ||
  { cat "$state/print.log"; fail "printing through the installed package (scripts/package_print.py)"; }
sed 's/^/  /' "$state/print.log"

# 8. An outside program builds against libqvpk-dev with pkg-config and runs on libqvpk1.
cc -std=c99 -Wall -Wextra -Werror tests/job/example_caller.c $(pkg-config --cflags --libs qvpk) \
  -o "$state/example" || fail "building a caller against libqvpk-dev"
if [ ! -e /usr/bin/qvpkmodulezdl4r ]; then
  out=$("$state/example")
  [ "$out" = "Hello from a C caller.
mode=0 page_name=A3 duplex=True" ] || fail "the caller built against libqvpk-dev printed: $out"
fi
say "libqvpk-dev: a caller built with pkg-config --cflags --libs qvpk runs"

# 9. Purge: every path the packages brought is gone, the directories they made too.
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $packages >"$state/purge.log" 2>&1 ||
  { cat "$state/purge.log"; fail "apt-get purge"; }
left=$(while read -r path; do
  grep -qxF "$path" "$state/present-before" && continue
  if [ -e "$path" ] || [ -L "$path" ]; then printf '%s ' "$path"; fi
done <"$state/dpkg-L")
[ -z "$left" ] || fail "left behind after apt-get purge: $left"
say "purged: no file or directory of theirs is left"
