# Installation and the packages of this build's agent.
#
#   cmake --install build --prefix /usr                      binaries under the prefix
#   cmake --install build --prefix /usr --component service  also the unit and /etc/default file
#   cmake --build build --target package                     the agent and the console as
#                                                            tar.gz, .deb and .rpm each
#
# The packages are made by scripts/package.sh, the same step that scripts/release.sh runs for
# both architectures; both programs must be linked statically.

set(HOSTAGENT_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)

install(TARGETS hostagent RUNTIME DESTINATION bin COMPONENT runtime)
if(TARGET hostctl)
  install(TARGETS hostctl RUNTIME DESTINATION bin COMPONENT console)
endif()
# The agent's manual, installed as its README.
install(FILES ${CMAKE_SOURCE_DIR}/docs/agent.md DESTINATION share/doc/hostagent RENAME README.md
        COMPONENT runtime)

# The service files go to fixed system paths, so a plain install under another prefix leaves
# them out; an explicit --component service puts them in place.
install(FILES ${HOSTAGENT_PACKAGING_DIR}/hostagent.service
        DESTINATION /lib/systemd/system COMPONENT service EXCLUDE_FROM_ALL)
install(FILES ${HOSTAGENT_PACKAGING_DIR}/hostagent.default
        DESTINATION /etc/default RENAME hostagent COMPONENT service EXCLUDE_FROM_ALL)

# The architecture is the target's: a cross build directory packs its own programs.
add_custom_target(package
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/package.sh --version ${PROJECT_VERSION}
          --arch ${CMAKE_SYSTEM_PROCESSOR} --agent $<TARGET_FILE:hostagent>
          --console $<TARGET_FILE:hostctl> --out ${CMAKE_BINARY_DIR}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  USES_TERMINAL
  VERBATIM)
add_dependencies(package hostagent hostctl)
