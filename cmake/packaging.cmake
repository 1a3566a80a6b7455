# Installation and packages.
#
#   Linux:   bin/quarvel, share/man/man1/quarvel.1.gz, share/doc/quarvel/{README.md,LICENSE,
#            copyright,changelog.gz}; cpack builds a .deb and a .tar.gz (cpack -G "DEB;TGZ").
#            copyright is the licence in Debian's machine-readable format, changelog.gz the
#            release history in Debian's changelog format, as lintian expects of a .deb.
#   Windows: quarvel.exe, README.md and LICENSE side by side at the top (and
#            LICENSE.libdeflate, libdeflate's notice, when it is built in);
#            cpack builds a .zip.
#
# The version of every package is the one project() names, as is the banner's.

include(GNUInstallDirs)

set(QUARVEL_DOCS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE)

if(WIN32)
  install(TARGETS quarvel RUNTIME DESTINATION .)
  install(FILES ${QUARVEL_DOCS} DESTINATION .)
  # quarvel.exe carries libdeflate's code when it was built with it: its
  # notice goes along.
  set(libdeflate_notice ${QUARVEL_LIBDEFLATE_PREFIX}/share/doc/libdeflate/COPYING)
  if(QUARVEL_USE_LIBDEFLATE AND QUARVEL_LIBDEFLATE_PREFIX AND EXISTS ${libdeflate_notice})
    install(FILES ${libdeflate_notice} DESTINATION . RENAME LICENSE.libdeflate)
  endif()
else()
  install(TARGETS quarvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${QUARVEL_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # Debian installs manual pages and changelogs compressed; -n keeps the
  # name and time out of the gzip header, so the same file gives the same
  # bytes.
  find_program(GZIP_EXECUTABLE gzip REQUIRED)
  set(QUARVEL_MANPAGE ${CMAKE_CURRENT_BINARY_DIR}/quarvel.1.gz)
  add_custom_command(OUTPUT ${QUARVEL_MANPAGE}
    COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${PROJECT_SOURCE_DIR}/doc/quarvel.1 > ${QUARVEL_MANPAGE}
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/quarvel.1
    COMMENT "Compressing the manual page"
    VERBATIM)
  set(QUARVEL_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
  add_custom_command(OUTPUT ${QUARVEL_CHANGELOG}
    COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${PROJECT_SOURCE_DIR}/doc/changelog > ${QUARVEL_CHANGELOG}
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/changelog
    COMMENT "Compressing the changelog"
    VERBATIM)
  add_custom_target(compressed_docs ALL DEPENDS ${QUARVEL_MANPAGE} ${QUARVEL_CHANGELOG})
  # Whatever builds the program (scripts/run.sh builds only that target)
  # builds these too, so an install never finds them missing.
  add_dependencies(quarvel compressed_docs)
  install(FILES ${QUARVEL_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/doc/copyright ${QUARVEL_CHANGELOG}
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME quarvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION}) # all four parts, not only the first three
set(CPACK_PACKAGE_VENDOR "The Quarvel developers")
set(CPACK_PACKAGE_CONTACT "Quarvel developers <quarvel-dev@lists.quarvel.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "restore the zlib-compressed files of a directory tree")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Quarvel walks a directory tree, such as one downloaded over WebDAV, finds\n"
  "every file that begins with the zlib header bytes 78 9C, inflates it in\n"
  "memory and writes the result beside it as <name>.extracted, or, with\n"
  "--replace, in its place.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # Unpacked, the three files stand at the top, with no folder around them.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR "DEB;TGZ")
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies (libc, zlib, libstdc++) as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build/" "/out/" "__pycache__")

include(CPack)
