# Cross-builds the Windows programs with Debian's mingw-w64 (POSIX threads),
# linked statically: the executables need nothing beyond Windows itself.
#
# VIRADAZ_WINDOWS_DEPS names the prefix where scripts/windows_deps.sh put the
# libraries built for Windows (libsndfile, libsamplerate, GoogleTest) and the
# header-only ones; it is searched, and nothing of the build machine is.
# The tests run under Wine through tests/windows/wine.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VIRADAZ_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(VIRADAZ_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VIRADAZ_WINDOWS_DEPS})
  # pkg-config sees the Windows libraries only.
  set(ENV{PKG_CONFIG_LIBDIR} ${VIRADAZ_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  # The prefix is where the .pc files are, wherever it was built (a copy of
  # another build directory's prefix too).
  set(PKG_CONFIG_ARGN --define-prefix)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# 64-bit file offsets in the C library's descriptor calls.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine.sh)
