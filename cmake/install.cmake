# What `cmake --install` puts where, below the install prefix (the Debian
# package is made from the same rules, with the prefix /usr):
#   BINDIR/ha-health                               the program
#   HA_HEALTH_SYSTEMD_UNITDIR/ha-health-monitor.service
#                                                  the periodic job, generated at
#                                                  install time: ExecStart names
#                                                  the installed program
#   HA_HEALTH_TMPFILESDIR/ha-health.conf           the state folder's entry
#   DOCDIR/examples/node.toml.example              the example node configuration
#   MANDIR/man1/ha-health.1.gz                     the manual page, generated at
#                                                  build time from the program's
#                                                  help (HA_HEALTH_MANUAL_PAGE)
#   DATADIR/ha-health/prometheus/ha-health.rules.yml
#                                                  the alerting rules
#   DATADIR/ha-health/nagios/ha-health.cfg         the check commands of Nagios 4
#   DATADIR/ha-health/icinga2/ha-health.conf       the check command of Icinga 2
#                                                  (for the monitoring server to
#                                                  include; they call BINDIR's
#                                                  program as /usr/bin/ha-health)
# The live configuration, /etc/ha-health/node.toml, is the operator's: nothing
# installs one.
set(HA_HEALTH_SYSTEMD_UNITDIR "lib/systemd/system" CACHE PATH
    "systemd system units (a relative path is taken below the install prefix)")
set(HA_HEALTH_TMPFILESDIR "lib/tmpfiles.d" CACHE PATH
    "tmpfiles.d entries (a relative path is taken below the install prefix)")

# What the manual page's NAME line and the package's summary say.
set(HA_HEALTH_SUMMARY "health monitor of a high-availability appliance cluster")

# The page is made by running the built program (cmake/manual_page.cmake), so
# a build that cannot run it, such as a cross build, turns it off.
option(HA_HEALTH_MANUAL_PAGE "Generate and install the manual page ha-health(1) from the program's help" ON)
if(HA_HEALTH_MANUAL_PAGE)
  set(HA_HEALTH_MANUAL_PAGE_FILE ${PROJECT_BINARY_DIR}/man/ha-health.1.gz)
  add_custom_command(
    OUTPUT ${HA_HEALTH_MANUAL_PAGE_FILE}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:ha-health> -DVERSION=${PROJECT_VERSION}
            -DSUMMARY=${HA_HEALTH_SUMMARY} -DOUTPUT=${HA_HEALTH_MANUAL_PAGE_FILE}
            -P ${PROJECT_SOURCE_DIR}/cmake/manual_page.cmake
    DEPENDS ha-health ${PROJECT_SOURCE_DIR}/cmake/manual_page.cmake
    COMMENT "Manual page ha-health(1)"
    VERBATIM)
  add_custom_target(ha_health_manual_page ALL DEPENDS ${HA_HEALTH_MANUAL_PAGE_FILE})
  install(FILES ${HA_HEALTH_MANUAL_PAGE_FILE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

install(TARGETS ha-health RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES etc/systemd/ha-health.tmpfiles.conf DESTINATION ${HA_HEALTH_TMPFILESDIR}
        RENAME ha-health.conf)
install(FILES etc/node.toml.example DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES etc/prometheus/ha-health.rules.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/ha-health/prometheus)
install(FILES etc/nagios/ha-health.cfg DESTINATION ${CMAKE_INSTALL_DATADIR}/ha-health/nagios)
install(FILES etc/icinga2/ha-health.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/ha-health/icinga2)

# `cmake --install --prefix DIR` chooses the prefix only when it installs, so
# the unit is written then, from the prefix in force.
install(CODE "
  function(ha_health_install_path out dir)
    if(IS_ABSOLUTE \"\${dir}\")
      set(\${out} \"\${dir}\" PARENT_SCOPE)
    else()
      set(\${out} \"\${CMAKE_INSTALL_PREFIX}/\${dir}\" PARENT_SCOPE)
    endif()
  endfunction()
  ha_health_install_path(HA_HEALTH_FULL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  ha_health_install_path(HA_HEALTH_FULL_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
  ha_health_install_path(unit_dir \"${HA_HEALTH_SYSTEMD_UNITDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/etc/systemd/ha-health-monitor.service.in\"
                 \"${PROJECT_BINARY_DIR}/install/ha-health-monitor.service\" @ONLY)
  file(INSTALL DESTINATION \"\${unit_dir}\" TYPE FILE
       FILES \"${PROJECT_BINARY_DIR}/install/ha-health-monitor.service\")
")
