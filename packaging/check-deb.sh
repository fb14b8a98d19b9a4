#!/bin/sh
# Makes the Debian package from a build folder, checks it with lintian
# (no error and no warning may remain), installs it on this machine with
# apt-get, compresses and decompresses with Tarvolisk from PATH, shows its
# manual page, links a small program against the installed library, then
# removes and purges the package again. Needs root; refuses to run when
# tarvolisk is installed already.
#   packaging/check-deb.sh [BUILD_DIR]   (default: build-release, the folder of
#                                         scripts/run.sh; configured if new)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-release}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if dpkg-query -W -f='${Status}' tarvolisk 2> /dev/null | grep -q installed; then
  echo "tarvolisk is installed already; not touching it" >&2
  exit 1
fi

# CPack's dependency list needs dpkg-shlibdeps; man shows the page.
"$top/scripts/install-deps.sh" dpkg-dev man-db lintian
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTARVOLISK_BUILD_TESTS=OFF -DTARVOLISK_BUILD_BENCH=OFF > /dev/null
fi
cmake --build "$build"
(cd "$build" && cpack -G DEB -B "$work/deb" > "$work/cpack.log") || { cat "$work/cpack.log" >&2; exit 1; }
deb=$(ls "$work"/deb/tarvolisk_*.deb)
echo "package: $(basename "$deb")"
# lintian warns that it runs as root; its findings are the other lines.
lintian --fail-on error,warning "$deb" > "$work/lintian.log" 2>&1 || {
  cat "$work/lintian.log" >&2
  echo "lintian finds errors or warnings" >&2
  exit 1
}
grep -v "running with root privileges" "$work/lintian.log" || true
echo "lintian: no error, no warning"

apt-get install -y "$deb" > "$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }
status=0
(
  set -e
  cd "$work"
  command -v Tarvolisk
  seq 1 3000 > numbers.txt
  Tarvolisk numbers.txt x 10 16 i > compress.log
  cp numbers.txt original.txt
  Tarvolisk numbers.txt.Tarvolisk > decompress.log
  cmp numbers.txt original.txt
  printf '#include <tarvolisk.h>\n#include <stdio.h>\nint main(void) { puts(tarvolisk_version()); return 0; }\n' > version.c
  cc version.c $(pkg-config --cflags --libs tarvolisk) -o version
  ./version
  # The package's trigger ran ldconfig: the library is in its cache.
  ldconfig -p | grep -q "libtarvolisk[.]so[.]0 .*/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libtarvolisk[.]so[.]0$"
  test -s /usr/share/doc/tarvolisk/copyright
  zcat /usr/share/doc/tarvolisk/changelog.Debian.gz | head -n 1 | grep -q "^tarvolisk ("
  MANWIDTH=80 man Tarvolisk | grep -q "EXIT STATUS"
  command -v tvk
  tvk -q numbers.txt
  tvk -q -t numbers.txt.tvk
  tvk -q -d -c numbers.txt.tvk | cmp - original.txt
  tvkcat numbers.txt.tvk | cmp - original.txt
  rm numbers.txt
  untvk -q numbers.txt.tvk
  cmp numbers.txt original.txt
  MANWIDTH=80 man tvk | grep -q "EXIT STATUS"
  MANWIDTH=80 man tvkcat | grep -q "EXIT STATUS"
  echo "Tarvolisk runs from PATH, its manual page shows, the library links"
) || status=$?

apt-get remove -y tarvolisk > "$work/remove.log" 2>&1
dpkg --purge tarvolisk > /dev/null 2>&1 || true
if command -v Tarvolisk > /dev/null; then
  echo "Tarvolisk is still on PATH after the removal" >&2
  exit 1
fi
if ldconfig -p | grep -q "libtarvolisk[.]so"; then
  echo "libtarvolisk is still in ldconfig's cache after the removal" >&2
  exit 1
fi
echo "removed"
exit $status
