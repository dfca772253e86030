# The Debian package, made by CPack from the install rules (cmake/install.cmake)
# with the prefix /usr: `cpack -G DEB` in a build folder (scripts/package does
# the whole build as a packager would). Its run-time dependencies come from the
# shared libraries the program links (dpkg-shlibdeps); the maintainer scripts,
# the copyright file and the Debian changelog live in packaging/deb/.
set(HA_HEALTH_DEB_DIR ${PROJECT_SOURCE_DIR}/packaging/deb)

# The changelog's newest entry names the version the package carries.
file(STRINGS ${HA_HEALTH_DEB_DIR}/changelog changelog_head LIMIT_COUNT 1)
set(HA_HEALTH_DEB_RELEASE 1)
if(NOT changelog_head MATCHES "^ha-health \\(${PROJECT_VERSION}-${HA_HEALTH_DEB_RELEASE}\\) ")
  message(FATAL_ERROR "packaging/deb/changelog: the newest entry is '${changelog_head}', "
                      "expected version ${PROJECT_VERSION}-${HA_HEALTH_DEB_RELEASE}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ha-health)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the ha-health maintainers")
set(CPACK_PACKAGE_CONTACT "ha-health maintainers <maintainers@users.noreply.c-seed-5b5fcfed.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${HA_HEALTH_SUMMARY}")
# Lines of at most 80 characters, as the control file shows them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "On every node of the cluster a periodic monitor cycle collects the node's\n"
  "health, stores it in a shared cluster-health table, watches the other nodes\n"
  "(missed heartbeats, services down, replication lag, fire drills) and mails\n"
  "one grouped notification. Operators read the cluster's health from the\n"
  "command line as text or JSON.\n"
  "\n"
  "This package holds the ha-health command line and its periodic monitor job,\n"
  "a sandboxed systemd service with a watchdog.")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_RELEASE ${HA_HEALTH_DEB_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The mail goes out through sudo.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS sudo)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${HA_HEALTH_DEB_DIR}/postinst ${HA_HEALTH_DEB_DIR}/prerm ${HA_HEALTH_DEB_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The copyright file and the compressed changelog, which only the package
# carries, are added to the staged files just before they are packed.
set(CPACK_HA_HEALTH_DEB_DIR ${HA_HEALTH_DEB_DIR})
set(CPACK_HA_HEALTH_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_docs.cmake)

include(CPack)
