# The agent's version for this build, and the release files made from it.
#
# The version lives in the root project() call. A test build of an update overrides it:
#   cmake --preset packaged -DORVANTIS_VERSION_OVERRIDE=1.4.1
set(ORVANTIS_VERSION_OVERRIDE "" CACHE STRING
    "Version to build instead of the project's (test builds of an update)")
if(ORVANTIS_VERSION_OVERRIDE)
  if(NOT ORVANTIS_VERSION_OVERRIDE MATCHES "^[0-9]+(\\.[0-9]+)*$")
    message(FATAL_ERROR "ORVANTIS_VERSION_OVERRIDE must be numbers joined by dots, "
                        "not '${ORVANTIS_VERSION_OVERRIDE}'")
  endif()
  set(ORVANTIS_VERSION ${ORVANTIS_VERSION_OVERRIDE})
else()
  set(ORVANTIS_VERSION ${PROJECT_VERSION})
endif()
message(STATUS "Agent version: ${ORVANTIS_VERSION}")
# Read by scripts/make-release.sh to name the archive.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/orvantis-version.txt CONTENT "${ORVANTIS_VERSION}\n")
