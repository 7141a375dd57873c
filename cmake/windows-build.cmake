# With the MinGW-w64 cross compilers and 64-bit Wine at hand, the native build
# also builds the Windows program, each time with its test DLL and mkcomdb.exe:
#   windows/    the 32-bit comenum.exe, the one that ships;
#   windows64/  the same sources as 64-bit code, a test build only, never
#               installed or packed.
# The tests run the 64-bit build under 64-bit Wine on every machine, and the
# 32-bit one under 32-bit Wine wherever the machine runs 32-bit code: some
# kernels run none, and there every 32-bit program fails to start.
find_program(COMENUM_MINGW32_CXX i686-w64-mingw32-g++-win32)
find_program(COMENUM_MINGW64_CXX x86_64-w64-mingw32-g++-win32)
# The loaders themselves: the `wine` script picks the 32-bit one whenever it
# is installed, even where it cannot run.
find_program(WINE64_LOADER wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(WINE32_LOADER wine PATHS /usr/lib/wine NO_DEFAULT_PATH)

# Whether this machine runs 32-bit x86 code, found by running a tiny 32-bit
# program rather than guessed from what is installed.
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/runs-32-bit-code RESULT_VARIABLE runs_32bit)
if(runs_32bit STREQUAL "0")
  set(COMENUM_RUNS_32BIT ON)
else()
  set(COMENUM_RUNS_32BIT OFF)
endif()

if(COMENUM_MINGW32_CXX AND COMENUM_MINGW64_CXX AND WINE64_LOADER AND
   (WINE32_LOADER OR NOT COMENUM_RUNS_32BIT))
  set(windows_default ON)
else()
  set(windows_default OFF)
endif()
option(COMENUM_WINDOWS "Also cross-build comenum.exe and test it under Wine" ${windows_default})

if(COMENUM_WINDOWS)
  if(NOT COMENUM_MINGW32_CXX OR NOT COMENUM_MINGW64_CXX OR NOT WINE64_LOADER)
    message(FATAL_ERROR "COMENUM_WINDOWS needs i686-w64-mingw32-g++-win32, x86_64-w64-mingw32-g++-win32 "
                        "and 64-bit Wine (/usr/lib/wine/wine64)")
  endif()
  if(COMENUM_RUNS_32BIT AND NOT WINE32_LOADER)
    message(FATAL_ERROR "This machine runs 32-bit code, and COMENUM_WINDOWS needs 32-bit Wine "
                        "(/usr/lib/wine/wine) to run comenum.exe as it ships")
  endif()
  include(ExternalProject)
  foreach(bits 32 64)
    if(bits EQUAL 32)
      set(dir ${PROJECT_BINARY_DIR}/windows)
      set(toolchain i686-w64-mingw32)
    else()
      set(dir ${PROJECT_BINARY_DIR}/windows64)
      set(toolchain x86_64-w64-mingw32)
    endif()
    set(COMENUM_WINDOWS${bits}_DIR ${dir})
    ExternalProject_Add(windows${bits}
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      BINARY_DIR ${dir}
      CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/${toolchain}.cmake
                 -DCMAKE_BUILD_TYPE=Release
                 -DCOMENUM_WERROR=${COMENUM_WERROR}
      INSTALL_COMMAND ""
      BUILD_ALWAYS ON)
  endforeach()

  if(COMENUM_RUNS_32BIT)
    set(COMENUM_WINDOWS_RUNS "comenum.exe under 32-bit Wine and its 64-bit build under 64-bit Wine")
  else()
    set(COMENUM_WINDOWS_RUNS "the 64-bit build only, under 64-bit Wine: this machine runs no 32-bit code")
  endif()
elseif(windows_default)
  set(COMENUM_WINDOWS_RUNS "none: COMENUM_WINDOWS is off")
else()
  set(COMENUM_WINDOWS_RUNS "none: the MinGW-w64 cross compilers or Wine are missing")
endif()
# Said once more after the tests, by the test command.
message(STATUS "Windows runs: ${COMENUM_WINDOWS_RUNS}")
file(WRITE ${PROJECT_BINARY_DIR}/windows-runs.txt "Windows runs: ${COMENUM_WINDOWS_RUNS}\n")
