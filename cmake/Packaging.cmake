# Install layout and the Debian package.
#   /usr/lib/bedsore-server/bedsore-server      the program
#   /usr/lib/bedsore-server/Jokusou.ini         -> /etc/bedsore-server/Jokusou.ini (read beside the real path)
#   /usr/bin/bedsore-server                     -> ../lib/bedsore-server/bedsore-server
#   /etc/bedsore-server/Jokusou.ini             the administrator's configuration (a conffile)
#   /usr/share/doc/bedsore-server/              README.md and docs/ (the screenshots with them), copyright,
#                                               changelog.gz, Jokusou.ini.sample
# "cpack -G DEB" in the build folder makes the package; "cpack -G DEB -D CPACK_PACKAGE_VERSION=1.0.1" makes it
# with another version (scripts/check-package upgrades to such a one).
include(GNUInstallDirs)

set(BEDSORE_PROGRAM_DIR lib/bedsore-server)
set(BEDSORE_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/bedsore-server)

install(TARGETS bedsore-server RUNTIME DESTINATION ${BEDSORE_PROGRAM_DIR})
install(FILES packaging/Jokusou.ini DESTINATION ${BEDSORE_CONFIG_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES packaging/Jokusou.ini DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME Jokusou.ini.sample)
install(FILES README.md packaging/deb/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/bedsore-server.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/deb/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME bedsore-server)
install(FILES packaging/bedsore-server.service DESTINATION lib/systemd/system)
install(FILES packaging/bedsore-server.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/bedsore-server.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(CODE "
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\${root}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK ../${BEDSORE_PROGRAM_DIR}/bedsore-server \"\${root}/${CMAKE_INSTALL_BINDIR}/bedsore-server\" SYMBOLIC)
  file(CREATE_LINK ${BEDSORE_CONFIG_DIR}/Jokusou.ini \"\${root}/${BEDSORE_PROGRAM_DIR}/Jokusou.ini\" SYMBOLIC)
  execute_process(COMMAND gzip -9nf \"\${root}/${CMAKE_INSTALL_MANDIR}/man1/bedsore-server.1\" COMMAND_ERROR_IS_FATAL ANY)
  set(doc_dir \"\${root}/${CMAKE_INSTALL_DOCDIR}\")
  include(\"${CMAKE_SOURCE_DIR}/packaging/shipped-docs.cmake\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bedsore-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Whoever builds and supports the package at a site; the default names no reachable address.
set(BEDSORE_PACKAGE_MAINTAINER "Bedsore photo server maintainers <bedsore-server@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${BEDSORE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP server for a ward's pressure-ulcer photo workflow")
set(CPACK_PACKAGE_DESCRIPTION
    "Serves a ward client its lookup lists and patient records from two PostgreSQL\n\
databases (read only) and files each uploaded wound photograph by patient and\n\
date with a quarter-size and a half-size copy. A control window shows where the\n\
data comes from and where pictures go, and starts and stops the service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_BEDSORE_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_BEDSORE_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/deb/finish-staging.cmake)
# libpq is opened at run time, so shlibdeps cannot see it; the window needs a font with Japanese glyphs. The
# libraries' security updates (packaging/minimum-versions) come on top of the versions shlibdeps asks for.
file(STRINGS packaging/minimum-versions minimum_versions REGEX "^[a-z]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/minimum-versions)
set(security_updates "")
foreach(line IN LISTS minimum_versions)
  string(REGEX REPLACE "^([^ ]+) +([^ ]+)$" "\\1 (>= \\2)" dependency "${line}")
  string(APPEND security_updates "${dependency}, ")
endforeach()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${security_updates}fonts-ipafont-gothic | fonts-vlgothic, passwd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "postgresql-client")
configure_file(packaging/deb/conffiles.in ${CMAKE_BINARY_DIR}/deb/conffiles @ONLY)
foreach(script postinst prerm postrm)
  configure_file(packaging/deb/${script} ${CMAKE_BINARY_DIR}/deb/${script} COPYONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/deb/conffiles ${CMAKE_BINARY_DIR}/deb/postinst ${CMAKE_BINARY_DIR}/deb/prerm
    ${CMAKE_BINARY_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
