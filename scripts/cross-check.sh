#!/usr/bin/env bash
# Checks that the Linux and the Windows programs agree:
#   - both write the same .Tarvolisk and .L17.LZSSE2 bytes for the same input and settings;
#   - what one compresses, the other decompresses to the original bytes.
# Usage: scripts/cross-check.sh NATIVE_PROGRAM WINDOWS_PROGRAM.exe
# Runs the .exe with wine; call it inside a wine session (scripts/wine-session.sh).
set -euo pipefail
native=$(realpath "$1")
windows=$(realpath "$2")
top=$(cd "$(dirname "$0")/.." && pwd)
: "${WINEPREFIX:?set WINEPREFIX (scripts/wine-session.sh)}"
export LC_ALL=C.UTF-8   # wine reads the arguments' bytes in the locale's encoding

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvolisk-cross.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# Runs a program in a directory with the output to a file; prints nothing, returns its status.
run_in() {
  local dir=$1; shift
  local status=0
  (cd "$dir" && "$@" >"$dir/.output" 2>&1 </dev/null) || status=$?
  return $status
}
linux()   { run_in "$1" "$native" "${@:2}"; }
windows() { run_in "$1" wine "$windows" "${@:2}"; }

# Inputs: text, binary, a short odd-length one, and a name outside ASCII.
inputs="$work/inputs"
mkdir -p "$inputs"
cat "$top"/*/*.cpp "$top"/*/*.h > "$work/all-sources"
head -c 100000 "$work/all-sources" > "$inputs/sources.txt"
head -c 100000 "$native" > "$inputs/program.bin"
head -c 4097 "$inputs/sources.txt" > "$inputs/odd length"
head -c 30000 "$inputs/sources.txt" > "$inputs/donn$(printf '\xc3\xa9')es $(printf '\xe2\x82\xac').txt"

settings=(x 12 64 i)   # small key index: 2^12 trees per key size, a 64 MiB pool
checked=0
for input in "$inputs"/*; do
  name=$(basename "$input")
  case_dir="$work/case-$checked"
  mkdir -p "$case_dir"/linux "$case_dir"/windows "$case_dir"/to-windows "$case_dir"/to-linux
  cp "$input" "$case_dir/linux/"; cp "$input" "$case_dir/windows/"

  linux "$case_dir/linux" "$name" "${settings[@]}" || fail "$name: Linux compress run, status $?"
  windows "$case_dir/windows" "$name" "${settings[@]}" || fail "$name: Windows compress run, status $?"
  for ext in .Tarvolisk .L17.LZSSE2; do
    if ! cmp -s "$case_dir/linux/$name$ext" "$case_dir/windows/$name$ext"; then
      fail "$name$ext differs between the Linux and the Windows program"
    fi
  done

  # Each program decompresses the other's file.
  cp "$case_dir/linux/$name.Tarvolisk" "$case_dir/to-windows/" || true
  cp "$case_dir/windows/$name.Tarvolisk" "$case_dir/to-linux/" || true
  windows "$case_dir/to-windows" "$name.Tarvolisk" || fail "$name: Windows decompress run, status $?"
  linux "$case_dir/to-linux" "$name.Tarvolisk" || fail "$name: Linux decompress run, status $?"
  cmp -s "$input" "$case_dir/to-windows/$name" || fail "$name: the Windows program did not restore the Linux file"
  cmp -s "$input" "$case_dir/to-linux/$name" || fail "$name: the Linux program did not restore the Windows file"

  [ "$name" = "odd length" ] && odd_case="$case_dir"
  echo "$name ($(stat -c %s "$input") bytes -> $(stat -c %s "$case_dir/linux/$name.Tarvolisk")): checked"
  checked=$((checked + 1))
done

# External mode: the B-trees go through the swap file (whose nodes hold positions as
# addresses, so the file itself differs from run to run); the stream must not change.
name="odd length"
ext_dir="$work/external"
mkdir -p "$ext_dir"/linux "$ext_dir"/windows
cp "$inputs/$name" "$ext_dir/linux/"; cp "$inputs/$name" "$ext_dir/windows/"
linux "$ext_dir/linux" "$name" x 8 4 e || fail "$name, external: Linux compress run, status $?"
windows "$ext_dir/windows" "$name" x 8 4 e || fail "$name, external: Windows compress run, status $?"
cmp -s "$ext_dir/linux/$name.Tarvolisk" "$ext_dir/windows/$name.Tarvolisk" ||
  fail "external mode: $name.Tarvolisk differs between the programs"
[ -f "$ext_dir/windows/Grimbolton_64bit.swp" ] || fail "external mode: the Windows program left no swap file"
cmp -s "$ext_dir/linux/$name.Tarvolisk" "$odd_case/linux/$name.Tarvolisk" ||
  fail "external mode: $name.Tarvolisk differs from the internal mode's"
echo "$name, external mode: the same stream from both programs"

if [ "$failures" -ne 0 ]; then
  echo "cross-check: $failures failure(s)"
  exit 1
fi
echo "cross-check: $checked inputs, the same bytes from both programs, each restores the other's files"
