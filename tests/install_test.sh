#!/usr/bin/env bash
# Installs the library into a temporary prefix and builds the example program
# against the installed tree, as a user of the library would: once with
# pkg-config and once with CMake's find_package(Postwire). The command-line
# tool installs with its man page, bash completion and sendmail name, and
# runs from the prefix.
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

# postwire: the program finds the installed library, and its sendmail name
# is the same program.
prefix=$work/prefix
test -x "$prefix/bin/postwire"
test -f "$prefix/share/man/man1/postwire.1"
test -f "$prefix/share/bash-completion/completions/postwire"
test -L "$prefix/libexec/postwire/sendmail"
test "$(readlink -f "$prefix/libexec/postwire/sendmail")" = "$(readlink -f "$prefix/bin/postwire")"
"$prefix/bin/postwire" --version | grep -q "^postwire 1\."
set +e
"$prefix/libexec/postwire/sendmail" -bs </dev/null >/dev/null 2>"$work/sendmail.err"
rc=$?
set -e
test "$rc" -eq 64
grep -q "not supported" "$work/sendmail.err"
# The man page renders without warnings, and the completion loads in bash.
if command -v man >/dev/null 2>&1; then
  test -z "$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/postwire.1" 2>&1 >/dev/null)"
fi
bash -c "source '$prefix/share/bash-completion/completions/postwire' && complete -p postwire" >/dev/null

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
echo "installed tree usable through pkg-config and find_package; postwire installed with its man page"
