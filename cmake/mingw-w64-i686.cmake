# Cross-builds for 32-bit Windows with Debian's mingw-w64 toolchain: the
# build the operators get, since a 32-bit program runs on every Windows and
# the suite's own programs load a 32-bit vbis4032.dll.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR x86)
set(mingw_prefix i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
