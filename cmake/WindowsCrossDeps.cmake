# The libraries of the mingw-w64 cross build, as the same targets vcpkg gives a native build.
#
# libcurl (Schannel), MuPDF and what MuPDF needs, and cpp-httplib's header-only form (Debian's
# package holds only the declarations of its compiled library) come from scripts/build-windows-deps.sh, which
# builds them from Debian's sources into a cached prefix and prints that prefix last; a given
# ORVANTIS_WINDOWS_DEPS skips the script. spdlog, fmt, nlohmann-json and cpp-httplib are used
# header-only from the build machine.

set(ORVANTIS_WINDOWS_DEPS "" CACHE PATH
    "Prefix of the Windows libraries (empty: scripts/build-windows-deps.sh builds or finds it)")
if(NOT ORVANTIS_WINDOWS_DEPS)
  message(STATUS "Windows libraries: scripts/build-windows-deps.sh (cached after its first run)")
  execute_process(
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-windows-deps.sh
    OUTPUT_VARIABLE deps_out
    RESULT_VARIABLE deps_rc)
  if(NOT deps_rc EQUAL 0)
    message(FATAL_ERROR "scripts/build-windows-deps.sh failed (${deps_rc})")
  endif()
  string(STRIP "${deps_out}" deps_out)
  string(REGEX REPLACE ".*\n" "" deps_prefix "${deps_out}")
  set(ORVANTIS_WINDOWS_DEPS ${deps_prefix} CACHE PATH "Prefix of the Windows libraries" FORCE)
endif()
if(NOT EXISTS ${ORVANTIS_WINDOWS_DEPS}/lib/pkgconfig/mupdf.pc)
  message(FATAL_ERROR "${ORVANTIS_WINDOWS_DEPS} holds no Windows libraries (lib/pkgconfig/mupdf.pc)")
endif()
message(STATUS "Windows libraries: ${ORVANTIS_WINDOWS_DEPS}")

# Searched like the toolchain's own sysroot; static libraries only (-static links no DLL).
list(APPEND CMAKE_FIND_ROOT_PATH ${ORVANTIS_WINDOWS_DEPS})
list(PREPEND CMAKE_PREFIX_PATH ${ORVANTIS_WINDOWS_DEPS})
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

find_package(Threads REQUIRED)
find_package(CURL CONFIG REQUIRED)

# pkg-config of the prefix alone, never the build machine's.
find_package(PkgConfig REQUIRED)
set(ENV{PKG_CONFIG_LIBDIR} ${ORVANTIS_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
pkg_check_modules(MUPDF_PC REQUIRED mupdf)
# Static linking needs the private libraries as well (harfbuzz before freetype, and so on).
execute_process(
  COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs mupdf
  OUTPUT_VARIABLE mupdf_static_libs OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE pc_rc)
if(NOT pc_rc EQUAL 0)
  message(FATAL_ERROR "pkg-config --static --libs mupdf failed in ${ORVANTIS_WINDOWS_DEPS}")
endif()
separate_arguments(mupdf_static_libs UNIX_COMMAND "${mupdf_static_libs}")
add_library(orvantis_mupdf INTERFACE)
target_include_directories(orvantis_mupdf SYSTEM INTERFACE ${MUPDF_PC_INCLUDE_DIRS})
target_compile_options(orvantis_mupdf INTERFACE ${MUPDF_PC_CFLAGS_OTHER})
target_link_libraries(orvantis_mupdf INTERFACE ${mupdf_static_libs} Threads::Threads)

# The cross compiler must never see the build machine's include directory as a whole (its C
# library headers would shadow mingw-w64's), so it gets a directory of links to exactly the
# header-only libraries.
set(ORVANTIS_HOST_INCLUDE_DIR /usr/include CACHE PATH
    "Where the build machine keeps the spdlog, fmt and nlohmann header trees")
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(entry spdlog fmt nlohmann)
  if(NOT EXISTS ${ORVANTIS_HOST_INCLUDE_DIR}/${entry})
    message(FATAL_ERROR "${ORVANTIS_HOST_INCLUDE_DIR}/${entry} is missing "
                        "(Debian: libspdlog-dev libfmt-dev nlohmann-json3-dev)")
  endif()
  if(NOT EXISTS ${host_headers}/${entry})
    file(CREATE_LINK ${ORVANTIS_HOST_INCLUDE_DIR}/${entry} ${host_headers}/${entry} SYMBOLIC)
  endif()
endforeach()

# Debian's spdlog is configured for an external fmt (its tweakme.h); both header-only here.
add_library(orvantis_host_headers INTERFACE)
target_include_directories(orvantis_host_headers SYSTEM INTERFACE ${host_headers})
add_library(orvantis_spdlog INTERFACE)
target_link_libraries(orvantis_spdlog INTERFACE orvantis_host_headers)
target_compile_definitions(orvantis_spdlog INTERFACE
  SPDLOG_HEADER_ONLY FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
add_library(spdlog::spdlog ALIAS orvantis_spdlog)
add_library(nlohmann_json::nlohmann_json ALIAS orvantis_host_headers)
set(ORVANTIS_HTTPLIB_INCLUDE_DIR ${ORVANTIS_WINDOWS_DEPS}/include CACHE PATH
    "Where the header-only httplib.h is")
file(READ ${ORVANTIS_HTTPLIB_INCLUDE_DIR}/httplib.h httplib_text LIMIT 400000)
if(NOT httplib_text MATCHES "inline void Server::stop\\(\\)")
  message(FATAL_ERROR "${ORVANTIS_HTTPLIB_INCLUDE_DIR}/httplib.h is not the header-only form")
endif()
unset(httplib_text)
add_library(orvantis_httplib INTERFACE)
target_include_directories(orvantis_httplib SYSTEM INTERFACE ${ORVANTIS_HTTPLIB_INCLUDE_DIR})
target_link_libraries(orvantis_httplib INTERFACE ws2_32 crypt32)
add_library(httplib::httplib ALIAS orvantis_httplib)
