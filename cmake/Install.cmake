# What `cmake --install` puts on a gateway (prefix /usr for a system install):
#   sbin/zelmord, bin/zelmorctl (when built), the simulators only with
#   ZELMOR_INSTALL_SIMULATORS; /etc/zelmord/zelmord.conf (commented example);
#   the systemd unit, its system user (sysusers.d) and the board's udev rule;
#   docs, examples and the man pages zelmord(8), zelmord.conf(5) (and
#   zelmorctl(1)).
include(GNUInstallDirs)

option(ZELMOR_INSTALL_SIMULATORS
       "Install the simulators (zelmor-hubsim, zelmor-packsim, zelmor-boardview, the board simulator library)" OFF)

# Under /usr the unit and udev directories are Debian's (/lib/...); under any
# other prefix they stay inside it.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(zelmor_lib_root "/lib")
else()
  set(zelmor_lib_root "${CMAKE_INSTALL_PREFIX}/lib")
endif()
set(ZELMOR_SYSTEMD_UNITDIR "" CACHE PATH "Where the systemd unit goes (empty: <lib>/systemd/system)")
set(ZELMOR_UDEV_RULESDIR "" CACHE PATH "Where the board's udev rule goes (empty: <lib>/udev/rules.d)")
set(ZELMOR_SYSUSERSDIR "" CACHE PATH "Where the sysusers.d file goes (empty: <prefix>/lib/sysusers.d)")
set(unitdir "${ZELMOR_SYSTEMD_UNITDIR}")
set(udevdir "${ZELMOR_UDEV_RULESDIR}")
set(sysusersdir "${ZELMOR_SYSUSERSDIR}")
if(NOT unitdir)
  set(unitdir "${zelmor_lib_root}/systemd/system")
endif()
if(NOT udevdir)
  set(udevdir "${zelmor_lib_root}/udev/rules.d")
endif()
if(NOT sysusersdir)
  set(sysusersdir "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d")
endif()

install(TARGETS zelmord RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
if(TARGET zelmorctl)
  install(TARGETS zelmorctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(ZELMOR_INSTALL_SIMULATORS)
  install(TARGETS zelmor-hubsim zelmor-packsim zelmor-boardview RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS zelmor-boardsim LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/zelmord)
endif()

set(dist ${CMAKE_SOURCE_DIR}/dist)
install(FILES ${dist}/zelmord.conf DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/zelmord)

configure_file(${dist}/zelmord.service.in ${CMAKE_BINARY_DIR}/dist/zelmord.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/dist/zelmord.service DESTINATION ${unitdir})
install(FILES ${dist}/zelmord.sysusers DESTINATION ${sysusersdir} RENAME zelmord.conf)
install(FILES ${dist}/60-zelmord.rules DESTINATION ${udevdir})

file(GLOB docs ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${dist}/examples/serialconf.xml ${dist}/examples/battery.xml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Man pages from the docs' text (pandoc). Without pandoc they are left out.
# zelmor_man_page(<page> <section> <title> <doc>): docs/man/<page>.<section>.md
# (name and synopsis), then docs/<doc> as the body, then the common "see also",
# through docs/man/man.lua (keys that do not break, links as man pages).
find_program(ZELMOR_PANDOC pandoc)
set(zelmor_man_pages "")
function(zelmor_man_page page section title doc)
  set(man ${CMAKE_SOURCE_DIR}/docs/man)
  set(out ${CMAKE_BINARY_DIR}/man/${page}.${section})
  set(inputs ${man}/${page}.${section}.md ${CMAKE_SOURCE_DIR}/docs/${doc} ${man}/see-also.md)
  set(filter ${man}/man.lua)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${ZELMOR_PANDOC} --standalone --from markdown --to man
            --metadata footer=zelmord\ ${PROJECT_VERSION} --metadata header=Zelmor\ Device\ Daemon
            --metadata title=${title} --metadata section=${section}
            --metadata doc=${doc} --metadata docdir=${CMAKE_INSTALL_FULL_DOCDIR}
            --lua-filter ${filter} ${inputs} -o ${out}
    DEPENDS ${inputs} ${filter}
    VERBATIM)
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  set(zelmor_man_pages ${zelmor_man_pages} ${out} PARENT_SCOPE)
endfunction()
if(ZELMOR_PANDOC)
  zelmor_man_page(zelmord 8 ZELMORD service.md)
  zelmor_man_page(zelmord.conf 5 ZELMORD.CONF configuration.md)
  if(TARGET zelmorctl)
    zelmor_man_page(zelmorctl 1 ZELMORCTL zelmorctl.md)
  endif()
  add_custom_target(zelmor-man ALL DEPENDS ${zelmor_man_pages})
else()
  message(STATUS "pandoc not found: the man pages are not built")
endif()
