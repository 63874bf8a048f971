# What an installed copy holds, laid out by GNUInstallDirs (`cmake --install BUILD --prefix
# STAGE` gives a tree that runs from STAGE; scripts/package makes the Debian package of it):
# the program and, in the same folder, its Thunderbird host program, which the program looks
# for beside its own resolved executable; the desktop entry, the icons and the AppStream
# metadata, all named by the application identifier; and the copyright file.
include(GNUInstallDirs)

set(ORLIX_APP_ID org.orlixoffice.mail)
set(ORLIX_DATA ${PROJECT_SOURCE_DIR}/app/data)
set(ORLIX_VERSION ${PROJECT_VERSION})

install(TARGETS orlix-mail orlix-mail-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Both read-only after relocation, as Debian's packages are linked.
foreach(program orlix-mail orlix-mail-host)
  target_link_options(${program} PRIVATE -Wl,-z,relro -Wl,-z,now)
endforeach()
install(FILES ${ORLIX_DATA}/${ORLIX_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${ORLIX_DATA}/${ORLIX_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 32 64 128 256 512)
  install(FILES ${PROJECT_SOURCE_DIR}/app/icons/icon-${size}x${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME ${ORLIX_APP_ID}.png)
endforeach()

foreach(page orlix-mail orlix-mail-host)
  configure_file(${ORLIX_DATA}/${page}.1.in ${PROJECT_BINARY_DIR}/man/${page}.1 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# The program's licence statement, then the notices of the third-party material in the page.
file(READ ${PROJECT_SOURCE_DIR}/page/NOTICES.md ORLIX_NOTICES)
file(READ ${PROJECT_SOURCE_DIR}/page/fonts/Caveat-OFL.txt ORLIX_FONT_LICENCE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/page/NOTICES.md ${PROJECT_SOURCE_DIR}/page/fonts/Caveat-OFL.txt)
configure_file(${ORLIX_DATA}/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
