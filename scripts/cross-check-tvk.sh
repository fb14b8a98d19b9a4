#!/usr/bin/env bash
# Checks that the Linux and the Windows tvk agree: the same .tvk bytes for the
# same input and settings, and what one compresses the other decompresses to
# the original bytes (files, and standard input and output).
# Usage: scripts/cross-check-tvk.sh NATIVE_TVK WINDOWS_TVK.exe
# Runs the .exe with wine; call it inside a wine session (scripts/wine-session.sh).
set -euo pipefail
native=$(realpath "$1")
windows=$(realpath "$2")
: "${WINEPREFIX:?set WINEPREFIX (scripts/wine-session.sh)}"

work=$(mktemp -d "${TMPDIR:-/tmp}/tvk-cross.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

cd "$work"
seq 1 150000 > text
head -c 400000 /dev/urandom > noise
for input in text noise; do
  for settings in "-T1 -B64K" "-T4 -B16K"; do
    # shellcheck disable=SC2086
    "$native" -q -f $settings "$input" -o "$input.linux.tvk"
    # shellcheck disable=SC2086
    wine "$windows" -q -f $settings "$input" -o "$input.windows.tvk"
    cmp -s "$input.linux.tvk" "$input.windows.tvk" || fail "$input ($settings): the frames differ"
    wine "$windows" -q -d -c "$input.linux.tvk" | cmp -s - "$input" || fail "$input: Windows decoding of the Linux frame"
    "$native" -q -d -c "$input.windows.tvk" | cmp -s - "$input" || fail "$input: Linux decoding of the Windows frame"
    wine "$windows" -q < "$input" | "$native" -q -d | cmp -s - "$input" || fail "$input: through standard streams"
  done
done
if [ "$failures" -ne 0 ]; then
  echo "cross-check-tvk: $failures failures"
  exit 1
fi
echo "cross-check-tvk: the Linux and Windows tvk agree"
