# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64).
#
# The "-posix" compilers are the variant built on winpthreads: the default "-win32" variant of
# GCC 12 has no std::thread or std::mutex. Everything is linked statically, so the programs run
# on a bare Windows (or a fresh Wine prefix) without any of the toolchain's DLLs beside them.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORVANTIS_MINGW_TRIPLET x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${ORVANTIS_MINGW_TRIPLET}-gcc-posix ${ORVANTIS_MINGW_TRIPLET}-gcc
             REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ORVANTIS_MINGW_TRIPLET}-g++-posix ${ORVANTIS_MINGW_TRIPLET}-g++
             REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ORVANTIS_MINGW_TRIPLET}-windres)
find_program(CMAKE_AR NAMES ${ORVANTIS_MINGW_TRIPLET}-gcc-ar-posix ${ORVANTIS_MINGW_TRIPLET}-ar)
find_program(CMAKE_RANLIB NAMES ${ORVANTIS_MINGW_TRIPLET}-gcc-ranlib-posix ${ORVANTIS_MINGW_TRIPLET}-ranlib)

# The Windows libraries cross-built by scripts/build-windows-deps.sh: the prefix it prints, given as
# -DORVANTIS_WINDOWS_DEPS=... or in the environment variable of the same name.
if(NOT ORVANTIS_WINDOWS_DEPS AND DEFINED ENV{ORVANTIS_WINDOWS_DEPS})
  set(ORVANTIS_WINDOWS_DEPS "$ENV{ORVANTIS_WINDOWS_DEPS}")
endif()
set(ORVANTIS_WINDOWS_DEPS "${ORVANTIS_WINDOWS_DEPS}" CACHE PATH
    "Prefix of the static Windows libraries (scripts/build-windows-deps.sh)")
# try_compile projects read this file again; they need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVANTIS_WINDOWS_DEPS)

# Only the toolchain's own sysroot and that prefix are searched for headers, libraries and
# packages: nothing of the build machine's /usr/include or /usr/lib may leak into a Windows
# program. Programs (the compilers' helpers, wine) still come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVANTIS_MINGW_TRIPLET})
if(ORVANTIS_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${ORVANTIS_WINDOWS_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The same for pkg-config: the Windows .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/${ORVANTIS_MINGW_TRIPLET}/lib/pkgconfig")
if(ORVANTIS_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${ORVANTIS_WINDOWS_DEPS}/lib/pkgconfig:$ENV{PKG_CONFIG_LIBDIR}")
endif()
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

