# Where `cmake --install` puts the program and its manual. The release files
# are made from these by packaging/release.

include(GNUInstallDirs)

install(TARGETS kvadrat RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
if(WIN32)
  # Windows has no manual pages: the README and the license go beside bin/.
  install(FILES README.md LICENSE DESTINATION .)
else()
  install(FILES man/kvadrat.1 DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()
