# The same program as 64-bit Windows code: a test build only, for machines
# whose Wine cannot run 32-bit programs. Never installed, packed or released.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(COMENUM_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
