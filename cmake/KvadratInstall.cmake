# Where `cmake --install` puts the program and its manual. packaging/release
# makes the Linux tarball and the Debian package from such an install; the
# Windows zip takes only the .exe from one, and puts text files of its own for
# Notepad beside it.

include(GNUInstallDirs)

install(TARGETS kvadrat RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
if(WIN32)
  # An install on Windows itself, which has no manual pages: the README and
  # the license go beside bin/.
  install(FILES README.md LICENSE DESTINATION .)
else()
  install(FILES "${PROJECT_BINARY_DIR}/kvadrat.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()

# The manual page as installed names the version that the build carries: a
# release's snapshot version, where packaging/release sets one, in place of
# the project's version that the page in the source names. The zip's text
# is rendered from it too.
set(manual_page "${PROJECT_SOURCE_DIR}/man/kvadrat.1")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${manual_page}")
file(READ "${manual_page}" manual)
string(REPLACE "\"kvadrat ${PROJECT_VERSION}\"" "\"kvadrat ${KVADRAT_RELEASE_VERSION}\"" manual "${manual}")
# Written only when it changes, so that a configure leaves its time alone.
set(installed_page "${PROJECT_BINARY_DIR}/kvadrat.1")
set(written "")
if(EXISTS "${installed_page}")
  file(READ "${installed_page}" written)
endif()
if(NOT "${written}" STREQUAL "${manual}")
  file(WRITE "${installed_page}" "${manual}")
endif()
