#!/bin/sh
# Installs the build tree into a scratch prefix, then builds and runs a C99
# consumer against the installed package with pkg-config and with CMake, each
# against the shared and against the static library (a C program linked
# statically needs the library's C++ runtime, which both must bring).
# usage: run.sh BUILD_DIR WORK_DIR SOURCE_DIR [EXTRA_CFLAGS]
set -eu
build="$1"
work="$2"
src="$3"
extra="${4:-}"
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"

libdir=$(ls -d "$prefix"/lib*/pkgconfig | head -n 1)
libdir=$(dirname "$libdir")

# pkg-config
PKG_CONFIG_PATH="$libdir/pkgconfig"
export PKG_CONFIG_PATH
cc -std=c99 -pedantic -Wall -Wextra -Werror $extra $(pkg-config --cflags kalvo) \
  "$src/consumer.c" -o "$work/consumer_pc" $(pkg-config --libs kalvo) -lm
LD_LIBRARY_PATH="$libdir" "$work/consumer_pc"

# Linked statically: `pkg-config --static` where only libkalvo.a is
# installed (a copy of the prefix without the shared library), so that -lkalvo
# can only mean the static library.
static_prefix="$work/static_prefix"
cp -R "$prefix" "$static_prefix"
static_libdir="$static_prefix/${libdir#"$prefix"/}"
rm -f "$static_libdir"/libkalvo.so*
PKG_CONFIG_PATH="$static_libdir/pkgconfig"
export PKG_CONFIG_PATH
cc -std=c99 -pedantic -Wall -Wextra -Werror $extra $(pkg-config --cflags kalvo) \
  "$src/consumer.c" -o "$work/consumer_pc_static" $(pkg-config --static --libs kalvo)
not_shared() {
  if readelf -d "$1" | grep -q 'NEEDED.*libkalvo'; then
    echo "$1 needs the shared library" >&2
    exit 1
  fi
}
not_shared "$work/consumer_pc_static"
"$work/consumer_pc_static"

# find_package
cmake -S "$src" -B "$work/cmake_build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$extra" -DCMAKE_BUILD_TYPE=Release > "$work/cmake_configure.log"
cmake --build "$work/cmake_build" > "$work/cmake_build.log"
LD_LIBRARY_PATH="$libdir" "$work/cmake_build/consumer"
not_shared "$work/cmake_build/consumer_static"
"$work/cmake_build/consumer_static"
echo "installed package works with pkg-config and find_package, shared and static"
