# What `cmake --install build` puts where, and the Debian package that
# scripts/package.sh builds from it with CPack. The sandbox, the tests and
# the benchmarks are never installed.
include(GNUInstallDirs)

# Installing copies what the build made; it does not build everything first
# (the package needs the program and its man page, not the test suites).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Man pages are installed compressed, as Debian's own are.
set(LODESTOW_MAN_PAGE ${PROJECT_BINARY_DIR}/doc/lodestow.1.gz)
add_custom_command(
  OUTPUT ${LODESTOW_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/doc/lodestow.1 > ${LODESTOW_MAN_PAGE}
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/lodestow.1
  COMMENT "Compressing the man page")
# So is the package's changelog, under the name Debian gives the changelog
# of a package (not the program's own).
set(LODESTOW_DEBIAN_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(
  OUTPUT ${LODESTOW_DEBIAN_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${LODESTOW_DEBIAN_CHANGELOG}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing the package's changelog")
add_custom_target(lodestow_man ALL DEPENDS ${LODESTOW_MAN_PAGE} ${LODESTOW_DEBIAN_CHANGELOG})

install(TARGETS lodestow RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${LODESTOW_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES completions/lodestow.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME lodestow)
install(FILES completions/_lodestow DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES README.md packaging/copyright ${LODESTOW_DEBIAN_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES doc/user-guide.md doc/design.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc)
# The package is not uploaded to Debian's archive, so its first changelog
# entry closes no "intent to package" bug; lintian is told so.
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME lodestow)
install(DIRECTORY examples/cron examples/systemd DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lodestow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_CONTACT "Lodestow maintainers <lodestow@corvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "upload SCM data from a CSV file to the Corvane service")
# One string, its lines within 80 columns (several strings would be joined
# with ";" as a list).
set(CPACK_PACKAGE_DESCRIPTION "\
Lodestow checks a CSV file of SCM data, logs in to the Corvane service and
uploads the rows in batches, keeping a progress log beside the file so that
an interrupted upload resumes without sending any row twice.

It runs at a terminal or unattended (cron, systemd timers, CI), with a JSON
summary for scripts and a list of the rows the service refused.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# A Debian revision of its own (see CMakeLists.txt): the package's changelog
# (packaging/changelog) is not the program's.
set(CPACK_DEBIAN_PACKAGE_RELEASE ${LODESTOW_DEBIAN_RELEASE})
set(CPACK_STRIP_FILES ON)
# lodestow_<version>_<architecture>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${LODESTOW_DOCS_URL})
# The runtime dependencies (libcurl, OpenSSL, {fmt}, the C++ runtime) as
# the build links them, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
include(CPack)
