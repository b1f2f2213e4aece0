# What `cmake --install` puts where, and the Debian package built from the same rules (CPack;
# scripts/package). Relative to the prefix (/usr/local by default, /usr in the package):
#   bin/ovra, bin/ovra-devserver
#   share/bash-completion/completions/ovra   bash-completion loads it on the first TAB after "ovra"
#   share/zsh/vendor-completions/_ovra       Debian's zsh looks there
#   share/doc/ovra/README.md
include(GNUInstallDirs)

# Installing needs only what it installs: without this, `ninja install` and CPack would first
# build every test and benchmark.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

# The completion scripts are the program's own output, so they always match its commands.
set(OVRA_COMPLETION_DIR ${CMAKE_BINARY_DIR}/completions)
add_custom_command(
  OUTPUT ${OVRA_COMPLETION_DIR}/ovra ${OVRA_COMPLETION_DIR}/_ovra
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:ovra> -DDIR=${OVRA_COMPLETION_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/completions.cmake
  DEPENDS ovra ${CMAKE_CURRENT_LIST_DIR}/completions.cmake
  COMMENT "Generating the bash and zsh completion scripts"
  VERBATIM)
add_custom_target(ovra_completions ALL DEPENDS ${OVRA_COMPLETION_DIR}/ovra ${OVRA_COMPLETION_DIR}/_ovra)

install(TARGETS ovra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${OVRA_COMPLETION_DIR}/ovra DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${OVRA_COMPLETION_DIR}/_ovra DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(TARGETS ovra-devserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(OVRA_VERSION "0.1.0" CACHE STRING "Version of the ovra package")
set(OVRA_PACKAGE_MAINTAINER "ovra developers <ovra@example.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ovra)
set(CPACK_PACKAGE_VERSION ${OVRA_VERSION})
set(CPACK_PACKAGE_CONTACT ${OVRA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client for ovras, small hosted virtual machines")
set(CPACK_PACKAGE_DESCRIPTION
    "ovra logs in through the browser, creates and manages ovras, opens
shells in named, detachable sessions and runs commands in them.
ovra-devserver is a local stand-in for the service: each ovra is a
folder on this machine, so every command can be tried without an account.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time libraries (OpenSSL, libcurl, libarchive, ...) are read off the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The bash completion script calls bash-completion's functions; xdg-open is how `login` and
# `ovra-open` reach the browser.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-utils")
include(CPack)
