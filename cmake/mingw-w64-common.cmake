# What the two Windows toolchain files share (mingw-w64-i686.cmake and
# mingw-w64-x86_64.cmake set mingw_prefix and CMAKE_SYSTEM_PROCESSOR, then
# include this file). Debian's mingw-w64 cross compilers; the built programs,
# tests included, run under wine.
#
# The -posix compilers, not the unsuffixed ones: those use the win32 thread
# model, which has no std::mutex or std::thread.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_prefix}-windres)
set(CMAKE_DLLTOOL ${mingw_prefix}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: otherwise every program needs libstdc++-6.dll, libgcc's DLL
# and libwinpthread-1.dll beside it and fails to start without them.
#
# The subsystem version in the PE header is the oldest Windows the programs
# start on. The linker's default (4.0 for 32-bit, 5.2 for 64-bit) promises
# more than the imports keep: GetTickCount64, SetFileInformationByHandle and
# BCryptGenRandom need Windows Vista, 6.0.
set(mingw_link_flags "-static -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,0")
set(mingw_link_flags "${mingw_link_flags} -Wl,--major-os-version,6 -Wl,--minor-os-version,0")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${mingw_link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${mingw_link_flags}")

# ctest (and gtest_discover_tests) run each program under wine.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env;WINEDEBUG=-all;wine)
