# Installation and the Debian package.
#
#   cmake --install build --prefix /usr                      binaries under the prefix
#   cmake --install build --prefix /usr --component service  also the unit and /etc/default file
#   cmake --build build --target package                     build/hostagent_<version>_<arch>.deb

set(HOSTAGENT_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)

install(TARGETS hostagent RUNTIME DESTINATION bin COMPONENT runtime)
if(TARGET hostctl)
  install(TARGETS hostctl RUNTIME DESTINATION bin COMPONENT console)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/hostagent COMPONENT runtime)

# The service files go to fixed system paths, so a plain install under another prefix leaves
# them out; the package, and an explicit --component service, put them in place.
install(FILES ${HOSTAGENT_PACKAGING_DIR}/hostagent.service
        DESTINATION /lib/systemd/system COMPONENT service EXCLUDE_FROM_ALL)
install(FILES ${HOSTAGENT_PACKAGING_DIR}/hostagent.default
        DESTINATION /etc/default RENAME hostagent COMPONENT service EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_NAME hostagent)
set(CPACK_PACKAGE_VENDOR "hostagent developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Linux host agent reporting processes and sockets over JSON-RPC")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "A small long-lived agent that dials one server over TCP, answers ping, system.os_info "
       "and process.scan over JSON-RPC 2.0 and sends a heartbeat every 5 seconds. It runs as "
       "the hostagent systemd service; set the server in /etc/default/hostagent.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
if(TARGET hostctl)
  set(CPACK_COMPONENTS_ALL runtime console service)
else()
  set(CPACK_COMPONENTS_ALL runtime service)
endif()
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "hostagent developers <root@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
find_program(HOSTAGENT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(HOSTAGENT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS libc6)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${HOSTAGENT_PACKAGING_DIR}/deb/postinst
    ${HOSTAGENT_PACKAGING_DIR}/deb/prerm
    ${HOSTAGENT_PACKAGING_DIR}/deb/postrm
    ${HOSTAGENT_PACKAGING_DIR}/deb/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)

include(CPack)
