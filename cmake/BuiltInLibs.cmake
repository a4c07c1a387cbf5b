# spdlog, fmt and cpp-httplib built into the Linux/macOS program from Debian's sources
# (scripts/fetch-lib-sources.sh): each implementation is compiled once into a static library,
# so that the program needs none of their shared libraries, whose names carry versions only
# Debian 12 has. Targets: spdlog::spdlog and httplib::httplib.
set(ORVANTIS_LIB_SOURCES "" CACHE PATH
    "Folder of the fetched library sources (empty: scripts/fetch-lib-sources.sh fetches or finds it)")
if(NOT ORVANTIS_LIB_SOURCES OR NOT EXISTS ${ORVANTIS_LIB_SOURCES}/.complete)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-lib-sources.sh
    OUTPUT_VARIABLE lib_sources RESULT_VARIABLE lib_sources_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT lib_sources_rc EQUAL 0)
    message(FATAL_ERROR "scripts/fetch-lib-sources.sh failed (exit ${lib_sources_rc})")
  endif()
  string(REGEX REPLACE ".*\n" "" lib_sources "${lib_sources}")
  set(ORVANTIS_LIB_SOURCES ${lib_sources} CACHE PATH
      "Folder of the fetched library sources (empty: scripts/fetch-lib-sources.sh fetches or finds it)" FORCE)
endif()
set(lib_src ${ORVANTIS_LIB_SOURCES})

add_library(orvantis_fmt STATIC ${lib_src}/fmt/src/format.cc)
target_include_directories(orvantis_fmt SYSTEM BEFORE PUBLIC ${lib_src}/fmt/include)

add_library(orvantis_spdlog STATIC
  ${lib_src}/spdlog/src/spdlog.cpp ${lib_src}/spdlog/src/stdout_sinks.cpp
  ${lib_src}/spdlog/src/color_sinks.cpp ${lib_src}/spdlog/src/file_sinks.cpp
  ${lib_src}/spdlog/src/async.cpp ${lib_src}/spdlog/src/cfg.cpp)
target_include_directories(orvantis_spdlog SYSTEM BEFORE PUBLIC ${lib_src}/spdlog/include)
target_compile_definitions(orvantis_spdlog PUBLIC SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL)
target_link_libraries(orvantis_spdlog PUBLIC orvantis_fmt Threads::Threads)
add_library(spdlog::spdlog ALIAS orvantis_spdlog)

# The declarations and the one source file that Debian's own library is built from.
add_library(orvantis_httplib STATIC ${lib_src}/cpp-httplib/httplib.cc)
target_include_directories(orvantis_httplib SYSTEM BEFORE PUBLIC ${lib_src}/cpp-httplib)
target_link_libraries(orvantis_httplib PUBLIC Threads::Threads)
add_library(httplib::httplib ALIAS orvantis_httplib)

# Their code, not ours: no warnings.
foreach(lib orvantis_fmt orvantis_spdlog orvantis_httplib)
  target_compile_options(${lib} PRIVATE -w)
endforeach()
