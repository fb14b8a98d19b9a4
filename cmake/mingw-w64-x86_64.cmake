# Cross-compiles the 64-bit Windows console program with Debian's MinGW-w64
# (posix threading model: std::thread and std::mutex need it with GCC 12).
# Needs: apt-get install g++-mingw-w64-x86-64-posix, and wine wine64 to run the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${MINGW_TRIPLE}-windres)

# Headers and libraries only from the MinGW sysroot, programs only from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A self-contained .exe: only KERNEL32.dll and msvcrt.dll (plus system DLLs) are imported.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests (add_test of a target, gtest_discover_tests) run through wine, always in
# the build's own prefix (never ~/.wine), without wine's diagnostics on standard
# error, and with no debugger on a crash (the status is then always 5).
# scripts/wine-session.sh keeps one wine session open for a whole test run.
find_program(WINE_EXECUTABLE NAMES wine)
find_program(ENV_EXECUTABLE NAMES env)
if(WINE_EXECUTABLE AND ENV_EXECUTABLE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ENV_EXECUTABLE} "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix"
      WINEDEBUG=-all "WINEDLLOVERRIDES=winedbg.exe=d" ${WINE_EXECUTABLE})
endif()
