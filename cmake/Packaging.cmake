# Two Debian packages from the install components: corvane-updater (the tool) and
# corvane-tools (the simulator and companions). `scripts/package` builds both.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane-updater)
set(CPACK_PACKAGE_VENDOR "Pelmora")
set(CPACK_PACKAGE_CONTACT "Updater developers <updater@pelmora.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL updater tools)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Directories that exist on every system are not the package's to own or to list.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_DEBIAN_UPDATER_PACKAGE_NAME corvane-updater)
set(CPACK_COMPONENT_UPDATER_DESCRIPTION
  "firmware update and maintenance for Corvane instrument modules\n\
Updater lists the Corvane modules on USB and TCP/IP, fetches firmware\n\
builds from the update server into a local store and loads them into\n\
modules, directly or through a router module, and recovers modules\n\
through their chip's ROM loader. The package installs a udev rule that\n\
lets members of plugdev open modules on USB.")
set(CPACK_DEBIAN_UPDATER_PACKAGE_RECOMMENDS "udev")
set(CPACK_DEBIAN_UPDATER_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_UPDATER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME corvane-tools)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "simulated Corvane modules and companion tools for Updater\n\
corvane-sim simulates modules on TCP/IP, serial ports and emulated USB;\n\
update-server serves firmware builds from a local folder; corvane-bird makes\n\
and inspects BIRD firmware files. They let Updater and scripts be tried and\n\
tested without hardware.")

# Each package carries its copyright and changelog, as Debian policy wants.
foreach(pkg_component IN ITEMS corvane-updater:updater corvane-tools:tools)
  string(REPLACE ":" ";" pc ${pkg_component})
  list(GET pc 0 pkg)
  list(GET pc 1 component)
  set(changelog ${CMAKE_BINARY_DIR}/packaging/${pkg}/changelog.Debian.gz)
  string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/${pkg}/changelog.Debian
"${pkg} (${PROJECT_VERSION}-1) unstable; urgency=medium\n\n\
  * Release ${PROJECT_VERSION}.\n\n\
 -- ${CPACK_PACKAGE_CONTACT}  ${changelog_date}\n")
  add_custom_command(OUTPUT ${changelog}
    COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/packaging/${pkg}/changelog.Debian > ${changelog}
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/${pkg}/changelog.Debian VERBATIM)
  add_custom_target(changelog_${component} ALL DEPENDS ${changelog})
  install(FILES ${changelog} ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${component})
endforeach()

include(CPack)
