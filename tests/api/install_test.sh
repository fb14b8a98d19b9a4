#!/bin/sh
# Installs the build into a temporary prefix, builds the example against the
# installed tree (CMake package, shared and static, and pkg-config), and
# decodes with each build a file that the installed Tarvolisk made.
#   install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER
set -eu
build=$1
source=$2
cc=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" > "$work/install.log"

# What the package holds.
libdir=$(dirname "$(find "$prefix" -name tarvolisk.pc)")/..
for f in bin/Tarvolisk include/tarvolisk.h share/man/man1/Tarvolisk.1.gz bin/tvk share/man/man1/tvk.1.gz \
         share/doc/tarvolisk/frame-format.md; do
  test -f "$prefix/$f" || { echo "missing $f" >&2; exit 1; }
done
# untvk and tvkcat: links to tvk, and their manual pages links to its page.
for f in bin/untvk bin/tvkcat share/man/man1/untvk.1.gz share/man/man1/tvkcat.1.gz; do
  test -L "$prefix/$f" && test -f "$prefix/$f" || { echo "missing the link $f" >&2; exit 1; }
done
for f in libtarvolisk.so.0 libtarvolisk.so libtarvolisk.a cmake/Tarvolisk/TarvoliskConfig.cmake; do
  test -e "$libdir/$f" || { echo "missing $f in the library folder" >&2; exit 1; }
done

# A file made by the installed program, with a small key index.
mkdir "$work/run"
seq 1 4000 > "$work/run/numbers.txt"
(cd "$work/run" && "$prefix/bin/Tarvolisk" numbers.txt x 10 16 i > program.log) || {
  cat "$work/run/program.log" >&2
  echo "the installed Tarvolisk failed" >&2
  exit 1
}
stream=$work/run/numbers.txt.Tarvolisk
test -s "$stream"

decode_with() {  # NAME PROGRAM
  "$2" "$stream" "$work/$1.out" > "$work/$1.log"
  cmp "$work/run/numbers.txt" "$work/$1.out" || { echo "$1: decoded bytes differ" >&2; exit 1; }
}

# find_package(Tarvolisk), shared and static.
for kind in shared static; do
  static=OFF
  [ "$kind" = static ] && static=ON
  cmake -S "$source/examples" -B "$work/example-$kind" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="-std=c99 -Wall -Wextra -Wpedantic -Werror" \
    -DTARVOLISK_EXAMPLE_STATIC=$static > "$work/configure-$kind.log" ||
    { cat "$work/configure-$kind.log" >&2; exit 1; }
  cmake --build "$work/example-$kind" > "$work/build-$kind.log" || { cat "$work/build-$kind.log" >&2; exit 1; }
  decode_with "cmake-$kind" "$work/example-$kind/decode_file"
done

# pkg-config, against the shared library.
PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
test "$(pkg-config --modversion tarvolisk)" = "$(sed -n 's/^#define TARVOLISK_VERSION_STRING "\(.*\)"/\1/p' "$prefix/include/tarvolisk.h")"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "$source/examples/decode_file.c" -o "$work/decode-pc" \
  $(pkg-config --cflags --libs tarvolisk)
LD_LIBRARY_PATH=$libdir decode_with pkg-config "$work/decode-pc"

# A damaged stream is refused by the example with the library's reason.
printf '\103ab' > "$work/cut.Tarvolisk"
if "$work/example-shared/decode_file" "$work/cut.Tarvolisk" "$work/cut.out" 2> "$work/cut.log"; then
  echo "a cut stream was decoded" >&2
  exit 1
fi
grep -q "cut off" "$work/cut.log"

# The installed names of tvk: tvkcat decompresses to standard output, untvk beside the file.
seq 1 500 > "$work/run/names.txt"
"$prefix/bin/tvk" -q "$work/run/names.txt"
"$prefix/bin/tvkcat" "$work/run/names.txt.tvk" | cmp - "$work/run/names.txt"
mv "$work/run/names.txt" "$work/run/names.orig"
"$prefix/bin/untvk" -q "$work/run/names.txt.tvk"
cmp "$work/run/names.txt" "$work/run/names.orig"

# The manual page renders.
if command -v man > /dev/null; then
  man -l "$prefix/share/man/man1/Tarvolisk.1.gz" 2> /dev/null | grep -q "EXIT STATUS"
  man -l "$prefix/share/man/man1/tvk.1.gz" 2> /dev/null | grep -q "EXIT STATUS"
fi
echo "installed, built three ways, decoded"
