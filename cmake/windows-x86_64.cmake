# Cross-builds the project for Windows x86-64 with Debian's MinGW-w64 (POSIX threads) compiler.
# The static dependencies come from the folder that scripts/setup-windows fills: pass it as
# -DZTS_WINDOWS_DEPS=<folder> (or set the environment variable ZTS_WINDOWS_DEPS). Tests and
# the test discovery run the programs under Wine through cmake/wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZTS_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZTS_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZTS_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZTS_MINGW_TRIPLET}-windres)

if(NOT ZTS_WINDOWS_DEPS AND DEFINED ENV{ZTS_WINDOWS_DEPS})
  set(ZTS_WINDOWS_DEPS $ENV{ZTS_WINDOWS_DEPS})
endif()
if(NOT ZTS_WINDOWS_DEPS)
  message(FATAL_ERROR "ZTS_WINDOWS_DEPS names no folder: run scripts/setup-windows first")
endif()
get_filename_component(ZTS_WINDOWS_DEPS "${ZTS_WINDOWS_DEPS}" ABSOLUTE)
set(ZTS_WINDOWS_PREFIX ${ZTS_WINDOWS_DEPS}/prefix)
# try_compile projects read this file again and need the folder too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZTS_WINDOWS_DEPS)

# Headers and libraries only from the dependency folder and the compiler's own root; programs
# (pkg-config, sqlite3) from the build machine.
set(CMAKE_FIND_ROOT_PATH ${ZTS_WINDOWS_PREFIX} /usr/${ZTS_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH ${ZTS_WINDOWS_PREFIX})
# Static archives only, set after the platform's settings.
set(CMAKE_PROJECT_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/windows-static-libraries.cmake)

# pkg-config reads only the dependency folder's files, with the static link lines.
set(ENV{PKG_CONFIG_LIBDIR} ${ZTS_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static)

# Every file links the C and C++ run-times and the thread library statically, so that it
# needs no DLL beyond the system's and the host's own. A DLL exports only what it marks (or
# its module definition file names): without --exclude-libs every host DLL would re-export
# the static run-time, and the next DLL would find its symbols twice.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -Wl,--exclude-libs,ALL")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -Wl,--exclude-libs,ALL")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${ZTS_WINDOWS_DEPS}/wine)

# Boost's static libraries, built with b2 by scripts/setup-windows.
set(Boost_USE_STATIC_LIBS ON)

# Tests are listed when CTest runs, under the Wine server that scripts/test-windows starts,
# not at build time.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
