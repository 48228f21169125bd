#!/bin/sh
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# Installs what building, testing and demonstrating the filters needs (the real documents
# the page-count tests print come from ghostscript-doc, valgrind, bzip2-doc and man-db),
# from Debian's packages only, fetches PAPPL's source from Debian's source package (the Printer
# Application links a patched build of it), and generates the comma-decimal locale the
# tests use.
set -eu
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake pkg-config g++ clang libclang-rt-14-dev \
  libgtest-dev libgmock-dev googletest \
  libcups2-dev libcupsimage2-dev cups cups-client cups-bsd cups-filters \
  ghostscript poppler-utils locales zlib1g-dev procps psmisc python3 strace \
  linux-perf libqpdf-dev qpdf cups-ipp-utils debhelper dpkg-dev fakeroot lintian patch chromium \
  libavahi-client-dev libgnutls28-dev libjpeg-dev libpng-dev libpam0g-dev libusb-1.0-0-dev \
  ghostscript-doc valgrind bzip2-doc man-db >/dev/null
$SUDO sh "$(dirname "$0")/fetch_pappl.sh"
# Avahi's daemon for the DNS-SD test, which runs it in namespaces of its own: unpacked, not
# installed, so that no system-wide daemon starts and the other tests still meet none.
avahi=/var/cache/qvfilters/avahi
if [ ! -x "$avahi/usr/sbin/avahi-daemon" ]; then
  work=$(mktemp -d)
  (cd "$work" && $SUDO apt-get download -qq -o APT::Sandbox::User=root avahi-daemon libavahi-core7 libdaemon0 >/dev/null)
  $SUDO mkdir -p "$avahi"
  for deb in "$work"/*.deb; do $SUDO dpkg-deb -x "$deb" "$avahi"; done
  rm -rf "$work"
fi
# A locale whose decimal separator is a comma.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $SUDO sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi
