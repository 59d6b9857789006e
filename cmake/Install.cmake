# Where `cmake --install` puts the tool and its companions. Components: updater (the
# tool, its udev rule, man page and completion) and tools (the simulator, the local
# update server, the BIRD file tool and the link server), one Debian package each.
include(GNUInstallDirs)

set(UPDATER_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
  "Folder of udev rules, relative to the install prefix")

# Man pages are installed gzipped, as Debian policy wants them.
function(updater_install_man page component)
  set(src ${CMAKE_SOURCE_DIR}/docs/man/${page})
  set(gz ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9n -c ${src} > ${gz}
    DEPENDS ${src} VERBATIM)
  string(MAKE_C_IDENTIFIER "man_${page}" target)
  add_custom_target(${target} ALL DEPENDS ${gz})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

install(TARGETS Updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT updater)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/60-corvane.rules
  DESTINATION ${UPDATER_UDEV_RULES_DIR} COMPONENT updater)
# The completion is made at build time from the option table (tools/completion).
install(FILES ${UPDATER_BASH_COMPLETION}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME Updater
  COMPONENT updater)
updater_install_man(Updater.1 updater)

foreach(tool IN ITEMS corvane-sim update-server corvane-bird corvane-link-server)
  # A tool whose target is not configured (a trimmed build) is left out, not an error.
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    updater_install_man(${tool}.1 tools)
  endif()
endforeach()

# The link server's unit template, beside the udev rule whose group it runs in. It names the
# binary where the install puts it, which only the install step knows (packages install
# under /usr, a plain install under /usr/local).
set(UPDATER_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Folder of systemd units, relative to the install prefix")
if(TARGET corvane-link-server)
  set(unit corvane-link-server@.service)
  install(CODE "
    set(unit_bindir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/${unit}.in\"
                   \"${CMAKE_BINARY_DIR}/packaging/${unit}\" @ONLY)" COMPONENT tools)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${unit}
    DESTINATION ${UPDATER_SYSTEMD_UNIT_DIR} COMPONENT tools)
endif()
