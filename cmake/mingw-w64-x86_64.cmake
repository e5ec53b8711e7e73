# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix thread model, which
# std::thread needs). Executables are linked statically: one .exe, no DLLs beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NORTA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NORTA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NORTA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${NORTA_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${NORTA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run under wine (scripts/wine-run.sh keeps the prefix inside the build tree).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
