# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (packages
# g++-mingw-w64-x86-64-posix and binutils-mingw-w64-x86-64). The posix thread
# model is the one whose libstdc++ has std::thread and std::mutex.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchain-mingw64.cmake
#   cmake --build build-win
# builds build-win/bin/postwire.dll and its import library
# build-win/postwire/libpostwire.dll.a; -DPOSTWIRE_BUILD_TESTS=ON adds the
# tests that run under Wine (scripts/test_windows.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(POSTWIRE_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${POSTWIRE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${POSTWIRE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${POSTWIRE_MINGW_PREFIX}-windres)

# Libraries and headers come from the mingw-w64 tree only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${POSTWIRE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under Wine (Debian's wine64 package puts its loader here).
find_program(POSTWIRE_WINE64 NAMES wine64 HINTS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(POSTWIRE_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${POSTWIRE_WINE64})
endif()
