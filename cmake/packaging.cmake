# Installation of the manual page and the Debian package that `cpack -G DEB` builds from this
# tree. The command's own install rule lives beside its target in src/deliver.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/man/maildir-deliver.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME maildir-deliver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "maildir-deliver")
set(CPACK_PACKAGE_CONTACT "maildir-deliver maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mail delivery agent for one maildir, with Maildir++ quota")
set(CPACK_PACKAGE_DESCRIPTION
    "maildir-deliver stores one message from standard input in a maildir, enforcing the quota \
kept in its maildirsize file, and optionally delivers an over-quota warning. Mail transfer \
agents (Postfix, Exim, OpenSMTPD) and fetch programs run it once per message.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time dependencies (the C and C++ libraries) are read from the binary by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
