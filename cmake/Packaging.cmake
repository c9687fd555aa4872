# What `cmake --install` and the Debian package (cpack -G DEB) put where: the programs, the udev
# rule, the desktop entry, icons, AppStream metadata, manual pages, bash completion and the
# package's documentation. Included from the top-level CMakeLists.txt.
include(GNUInstallDirs)

set(_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(_generated ${CMAKE_BINARY_DIR}/generated)

if(ORBITRACK_BUILD_UI)
  install(FILES ${_packaging}/orbitrack-upgrade.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  foreach(size 64 96 128 192 256)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/icon-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME orbitrack-upgrade.png)
  endforeach()
  string(TOUPPER "${ORBITRACK_VID4}" ORBITRACK_VID4_UPPER)
  string(TOUPPER "${ORBITRACK_PID4}" ORBITRACK_PID4_UPPER)
  configure_file(${_packaging}/org.orbitrack.upgrade.metainfo.xml.in ${_generated}/org.orbitrack.upgrade.metainfo.xml @ONLY)
  install(FILES ${_generated}/org.orbitrack.upgrade.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()

install(FILES ${_packaging}/bash-completion/orbitrack-fwupdate ${_packaging}/bash-completion/orbitrack-receiver-emu
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# Manual pages from their scdoc sources, with no option, path or program name split at a line's
# end (keep-words-whole.sed), compressed as Debian wants them (gzip -n: no time stamp).
find_program(SCDOC scdoc)
find_program(GZIP gzip)
if(SCDOC AND GZIP)
  set(_pages "")
  foreach(program orbitrack-fwupdate orbitrack-upgrade orbitrack-receiver-emu)
    if(program STREQUAL "orbitrack-upgrade" AND NOT ORBITRACK_BUILD_UI)
      continue()
    endif()
    set(page ${_generated}/man/${program}.1.gz)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_generated}/man
      COMMAND sh -c "'${SCDOC}' < '${_packaging}/man/${program}.1.scd' | sed -f '${_packaging}/man/keep-words-whole.sed' | '${GZIP}' -9n > '${page}'"
      DEPENDS ${_packaging}/man/${program}.1.scd ${_packaging}/man/keep-words-whole.sed
      VERBATIM)
    list(APPEND _pages ${page})
  endforeach()
  add_custom_target(orbitrack_manuals ALL DEPENDS ${_pages})
  install(FILES ${_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  # Said only with --log-level=VERBOSE: the demo and test builds need no manual pages, and the
  # package's checks fail on a package without them.
  message(VERBOSE "scdoc not found: the manual pages are not built")
endif()

# ---- The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orbitrack-fwupgrade)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Orbitrack firmware tool developers <maintainers@orbitrack.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware upgrade tool for the Orbitrack trackball and its receiver")
# The extended description; CPack puts the summary in front of it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Finds the Orbitrack wireless receiver, reads the firmware versions of the\n\
receiver and of the trackball linked to it, and installs newer firmware\n\
files: a small window (orbitrack-upgrade), a command-line tool for scripts\n\
(orbitrack-fwupdate) and an emulated receiver for tests and demonstrations\n\
(orbitrack-receiver-emu). A udev rule gives the logged-in user access to the\n\
receiver.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What shlibdeps cannot see: Qt loads its platform plugins (xcb, wayland) at run time, and without
# one the window cannot open.
if(ORBITRACK_BUILD_UI)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
endif()
# bash-completion is what loads the tab completion of orbitrack-fwupdate from its folder.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_packaging}/debian/postinst ${_packaging}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Documentation Debian expects of every package: the copyright file and a compressed changelog.
set(_docdir ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})
configure_file(${_packaging}/debian/changelog.in ${_generated}/changelog @ONLY)
if(GZIP)
  add_custom_command(OUTPUT ${_generated}/changelog.gz
    COMMAND ${GZIP} -9nc ${_generated}/changelog > ${_generated}/changelog.gz
    DEPENDS ${_generated}/changelog)
  add_custom_target(orbitrack_changelog ALL DEPENDS ${_generated}/changelog.gz)
  install(FILES ${_generated}/changelog.gz DESTINATION ${_docdir})
endif()
install(FILES ${_packaging}/debian/copyright DESTINATION ${_docdir})

include(CPack)
