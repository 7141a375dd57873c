# Cross-builds for Windows with the MinGW-w64 toolchain whose target triple
# the including toolchain file sets in COMENUM_MINGW_TRIPLE. The compilers are
# named with their thread model: the plain names point at whichever variant
# the system chose, and the program's bytes must not depend on that choice.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${COMENUM_MINGW_TRIPLE}-gcc-win32)
set(CMAKE_CXX_COMPILER ${COMENUM_MINGW_TRIPLE}-g++-win32)
set(CMAKE_RC_COMPILER ${COMENUM_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${COMENUM_MINGW_TRIPLE}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${COMENUM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
