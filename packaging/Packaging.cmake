# What an operator installs beside the program: the systemd unit, the example configuration, the
# manual page, Prometheus alerting rules and the bash completion, plus the Debian packages that
# carry them (cpack -G DEB): kolvo-node-updater for production hosts, and kolvo-panel-sim, the
# local panel, on its own so that the updater's package pulls in nothing that only the simulator
# links.
#
# For a package, configure with -DCMAKE_INSTALL_PREFIX=/usr -DKOLVO_PACKAGE_BUILD=ON:
# GNUInstallDirs then puts the configuration in /etc and the unit in /usr/lib/systemd/system, and
# the program's version label is the package's version (cmake/BuildInfo.cmake).

set(KOLVO_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed (relative paths count from the install prefix)")
set(KOLVO_PACKAGE_MAINTAINER "kolvo-node maintainers <root@localhost>" CACHE STRING
    "Maintainer field of the Debian package")

set(_kolvo_pkg "${CMAKE_BINARY_DIR}/packaging")
set(_kolvo_confdir "${CMAKE_INSTALL_FULL_SYSCONFDIR}/kolvo-node")

# The unit names the installed program and configuration.
set(KOLVO_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")
set(KOLVO_SYSCONFDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/kolvo-node-updater.service.in"
               "${_kolvo_pkg}/kolvo-node-updater.service" @ONLY)
install(FILES "${_kolvo_pkg}/kolvo-node-updater.service" DESTINATION "${KOLVO_SYSTEMD_UNIT_DIR}")

# The example configuration holds the operator's settings once edited: a second
# `cmake --install` must not overwrite it (dpkg keeps it as a conffile on its own).
install(CODE "
  if(EXISTS \"\$ENV{DESTDIR}${_kolvo_confdir}/updater.yaml\")
    message(STATUS \"Keeping: \$ENV{DESTDIR}${_kolvo_confdir}/updater.yaml\")
  else()
    file(INSTALL DESTINATION \"${_kolvo_confdir}\" TYPE FILE
         FILES \"${CMAKE_CURRENT_LIST_DIR}/updater.yaml\"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
  endif()")

install(FILES "${CMAKE_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
# The example as shipped, readable by anyone: the conffile above holds the host's settings and,
# mode 0640, is root's to read.
install(FILES "${CMAKE_CURRENT_LIST_DIR}/updater.yaml"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples")
# Prometheus alerting rules on the metrics file, for the operator to copy or name in rule_files.
install(FILES "${CMAKE_CURRENT_LIST_DIR}/kolvo-node-updater.rules.yml"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/kolvo-node-updater")
# Where bash-completion loads a command's completion from when the command is first completed.
install(FILES "${CMAKE_CURRENT_LIST_DIR}/kolvo-node-updater.bash-completion"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
        RENAME kolvo-node-updater)
if(KOLVO_TOOLS)
  install(FILES "${CMAKE_CURRENT_LIST_DIR}/panel-sim.yaml"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/kolvo-panel-sim/examples"
          COMPONENT panel_sim)
endif()

# The manual page, from its scdoc source.
if(KOLVO_DOCS)
  find_program(KOLVO_SCDOC scdoc)
  if(NOT KOLVO_SCDOC)
    message(FATAL_ERROR "scdoc not found: it builds the manual page from "
            "packaging/kolvo-node-updater.8.scd. Install it (scripts/setup does: apt-get install "
            "scdoc) or configure with -DKOLVO_DOCS=OFF.")
  endif()
  set(_kolvo_man "${_kolvo_pkg}/kolvo-node-updater.8")
  add_custom_command(
    OUTPUT "${_kolvo_man}.gz"
    COMMAND sh -c "exec \"$0\" <\"$1\" >\"$2\"" "${KOLVO_SCDOC}"
            "${CMAKE_CURRENT_LIST_DIR}/kolvo-node-updater.8.scd" "${_kolvo_man}"
    COMMAND gzip -9nf "${_kolvo_man}"
    DEPENDS "${CMAKE_CURRENT_LIST_DIR}/kolvo-node-updater.8.scd"
    COMMENT "Manual page kolvo-node-updater(8)"
    VERBATIM)
  add_custom_target(kolvo-manpage ALL DEPENDS "${_kolvo_man}.gz")
  install(FILES "${_kolvo_man}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
endif()

if(KOLVO_TESTS)
  # systemd's own checker on the unit as installed, in a scratch root.
  add_test(NAME packaging.systemd_unit_verify
           COMMAND bash "${CMAKE_SOURCE_DIR}/tests/packaging/verify_unit.sh" "${CMAKE_BINARY_DIR}")
endif()

# The Debian package: `cpack -G DEB` in the build directory (scripts/package-check does it).
file(WRITE "${_kolvo_pkg}/deb/conffiles" "${_kolvo_confdir}/updater.yaml\n")
foreach(_script postinst prerm postrm)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/deb/${_script}" "${_kolvo_pkg}/deb/${_script}" COPYONLY)
endforeach()

set(CPACK_GENERATOR DEB)
# One package per install component: `updater` (everything not marked otherwise) and `panel_sim`.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME kolvo-node-updater)
set(CPACK_PACKAGE_VERSION "${KOLVO_PACKAGE_VERSION}")
# The version the program tells the panel must be the one dpkg shows. Only a package build stamps
# it, so cpack refuses any other build rather than make a package that names two versions.
set(_kolvo_cpack_config "${_kolvo_pkg}/cpack-config.cmake")
if(KOLVO_PACKAGE_BUILD)
  file(WRITE "${_kolvo_cpack_config}" "")
else()
  file(WRITE "${_kolvo_cpack_config}" "message(FATAL_ERROR \"this build stamps the version \
label '${KOLVO_VERSION}', not the package's version '${KOLVO_PACKAGE_VERSION}': configure with \
-DKOLVO_PACKAGE_BUILD=ON before cpack\")\n")
endif()
set(CPACK_PROJECT_CONFIG_FILE "${_kolvo_cpack_config}")
set(CPACK_PACKAGE_CONTACT "${KOLVO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime dependencies from the shared libraries the binaries actually link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_UPDATER_PACKAGE_NAME kolvo-node-updater)
set(CPACK_COMPONENT_UPDATER_DESCRIPTION
    "keeps the kolvo-node binary at the version its panel asks for
kolvo-node-updater asks the panel which kolvo-node version this host should
run, downloads and verifies the release, swaps the binary atomically,
restarts the service, waits for its health URL and rolls back on failure.
Ships a systemd unit, an example configuration, a manual page, Prometheus
alerting rules and a bash completion.")
# Beside the libraries (dpkg-shlibdeps): the system trust store that libcurl verifies https
# against, which a minimal Debian lacks, and the helpers the maintainer scripts register the unit
# with.
set(CPACK_DEBIAN_UPDATER_PACKAGE_DEPENDS "ca-certificates, init-system-helpers")
# The default restart command is systemctl; a configured restart command does without it.
set(CPACK_DEBIAN_UPDATER_PACKAGE_RECOMMENDS systemd)
set(CPACK_DEBIAN_UPDATER_PACKAGE_CONTROL_EXTRA
    "${_kolvo_pkg}/deb/conffiles;${_kolvo_pkg}/deb/postinst;${_kolvo_pkg}/deb/prerm;${_kolvo_pkg}/deb/postrm")

set(CPACK_DEBIAN_PANEL_SIM_PACKAGE_NAME kolvo-panel-sim)
set(CPACK_DEBIAN_PANEL_SIM_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_PANEL_SIM_DESCRIPTION
    "local panel for trying a kolvo-node-updater configuration
kolvo-panel-sim answers a kolvo-node-updater's update checks, manifests and
status reports from a small settings file and serves release files, so a
configuration can be tried without the real panel. For demos and test hosts.")

# The configuration goes to /etc, outside the prefix: stage everything under DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
include(CPack)
