# Where `cmake --install` puts the program and its manual, and the packages
# CPack makes of them.

include(GNUInstallDirs)

install(TARGETS kvadrat RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
if(WIN32)
  # A zip for Windows: the program, and the README beside it.
  install(FILES README.md DESTINATION .)
else()
  install(FILES man/kvadrat.1 DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()

set(CPACK_PACKAGE_VENDOR "Tovren Dulvek")
set(CPACK_PACKAGE_CONTACT "Tovren Dulvek")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "misc")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(NOT KVADRAT_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
