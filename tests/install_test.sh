#!/usr/bin/env bash
# Installs the library into a temporary prefix and builds the example program
# against the installed tree, as a user of the library would: once with
# pkg-config and once with CMake's find_package(Postwire).
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(find "$work/prefix" -name 'libpostwire.so.1' -printf '%h\n' | head -n1)
test -f "$work/prefix/include/postwire.h"
test -L "$libdir/libpostwire.so"
test -f "$libdir/pkgconfig/postwire.pc"
test -f "$libdir/cmake/Postwire/PostwireConfig.cmake"

# pkg-config
PKG_CONFIG_PATH="$libdir/pkgconfig" cc -Wall -Wextra -Werror -o "$work/mailtool_pc" \
  "$source/examples/mailtool.c" $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs postwire)
set +e
LD_LIBRARY_PATH="$libdir" "$work/mailtool_pc" >/dev/null 2>&1
rc=$?
set -e
test "$rc" -eq 2  # usage message: the program loaded the library and ran

# find_package
mkdir -p "$work/user"
cat > "$work/user/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(user_of_postwire C)
find_package(Postwire 1 REQUIRED)
add_executable(mailtool "$source/examples/mailtool.c")
target_link_libraries(mailtool PRIVATE Postwire::postwire)
CMAKE
cmake -S "$work/user" -B "$work/user/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/user/build" >/dev/null
set +e
"$work/user/build/mailtool" >/dev/null 2>&1
rc=$?
set -e
test "$rc" -eq 2
echo "installed tree usable through pkg-config and find_package"
