# The agent's version for this build, and the release files made from it.
#
# The version lives in the root project() call; the agent (AGENT_VERSION), the Linux archive and
# the Windows installer take it from here. A test build of an update overrides it:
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
target_compile_definitions(orvantis_modules PUBLIC ORVANTIS_AGENT_VERSION="${ORVANTIS_VERSION}")
# Read by scripts/make-release.sh to name the archive.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/orvantis-version.txt CONTENT "${ORVANTIS_VERSION}\n")

# --- Windows installer --------------------------------------------------------------------------
# Target "installer": packaging/windows/orvantis-agent.iss compiled by Inno Setup's ISCC.exe
# into installer/OrvantisAgentSetup-{version}-{arch}.exe, from the packaged agent of this
# build. ISCC.exe runs natively on Windows and under Wine in the mingw-w64 cross build.
if(WIN32)
  if(TARGET orvantis-agent-packaged)
    set(installer_agent orvantis-agent-packaged)
  elseif(TARGET orvantis-agent AND ORVANTIS_PACKAGED)
    set(installer_agent orvantis-agent)
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(installer_arch x86)
  else()
    set(installer_arch x64)
  endif()
  set(installer_dir ${CMAKE_BINARY_DIR}/installer)
  set(installer_file ${installer_dir}/OrvantisAgentSetup-${ORVANTIS_VERSION}-${installer_arch}.exe)
  set(installer_sources ${CMAKE_SOURCE_DIR}/packaging/windows/orvantis-agent.iss
                        ${CMAKE_SOURCE_DIR}/config.example.env)
  if(installer_agent AND CMAKE_CROSSCOMPILING)
    add_custom_command(OUTPUT ${installer_file}
      COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-installer.sh ${ORVANTIS_VERSION}
              $<TARGET_FILE:${installer_agent}> ${installer_dir} ${installer_arch}
      DEPENDS ${installer_agent} ${installer_sources} ${CMAKE_SOURCE_DIR}/scripts/build-installer.sh
      COMMENT "ISCC.exe under Wine: ${installer_file}" VERBATIM)
    add_custom_target(installer DEPENDS ${installer_file})
  elseif(installer_agent)
    find_program(ORVANTIS_ISCC ISCC
      PATHS "$ENV{ProgramFiles\(x86\)}/Inno Setup 6" "$ENV{ProgramFiles}/Inno Setup 6"
            ${CMAKE_SOURCE_DIR}/packaging/windows/node_modules/innosetup/bin)
    if(ORVANTIS_ISCC)
      file(TO_NATIVE_PATH ${installer_dir} installer_dir_native)
      add_custom_command(OUTPUT ${installer_file}
        COMMAND ${ORVANTIS_ISCC} /Q /DAppVersion=${ORVANTIS_VERSION} /DArch=${installer_arch}
                "/DAgentExe=$<SHELL_PATH:$<TARGET_FILE:${installer_agent}>>"
                "/DOutputDir=${installer_dir_native}"
                ${CMAKE_SOURCE_DIR}/packaging/windows/orvantis-agent.iss
        DEPENDS ${installer_agent} ${installer_sources}
        COMMENT "ISCC.exe: ${installer_file}" VERBATIM)
      add_custom_target(installer DEPENDS ${installer_file})
    else()
      message(STATUS "Inno Setup 6 not found: no target installer")
    endif()
  endif()
endif()
