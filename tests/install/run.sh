#!/bin/sh
# Installs the build tree into a scratch prefix, then builds and runs a C99
# consumer against the installed package with pkg-config and with CMake.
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

# find_package
cmake -S "$src" -B "$work/cmake_build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$extra" -DCMAKE_BUILD_TYPE=Release > "$work/cmake_configure.log"
cmake --build "$work/cmake_build" > "$work/cmake_build.log"
LD_LIBRARY_PATH="$libdir" "$work/cmake_build/consumer"
echo "installed package works with pkg-config and find_package"
