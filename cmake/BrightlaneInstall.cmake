# Installation and the Debian package.
#
# The installed tree keeps the layout the program expects around itself:
# <prefix>/lib/brightlane is the application directory (programs, assets,
# the driver where start-up looks for it, the simulated devices' calibration
# files), and <prefix>/bin holds links to the two programs. Qt resolves the
# links, so the application directory is found from wherever it is started.
include(GNUInstallDirs)
set(BL_APP_DIR ${CMAKE_INSTALL_LIBDIR}/brightlane)
set(BL_DRIVER_REL Driver/BrightlaneDriver/bin/x64/Release/net8.0-windows)

install(TARGETS brightlane-cli RUNTIME DESTINATION ${BL_APP_DIR})
install(TARGETS BrightlaneDriver RUNTIME DESTINATION ${BL_APP_DIR}/${BL_DRIVER_REL})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/src/driver/calibration DESTINATION ${BL_APP_DIR}/${BL_DRIVER_REL})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/assets/ DESTINATION ${BL_APP_DIR}/assets)

set(bl_links brightlane-cli)
if(BRIGHTLANE_GUI)
  install(TARGETS brightlane RUNTIME DESTINATION ${BL_APP_DIR})
  list(APPEND bl_links brightlane)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/brightlane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/io.github.brightlane.Brightlane.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  foreach(size 16 32 48 64 128 256)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/${size}/brightlane.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
endif()

# Relative links, made in the build tree and installed as links.
foreach(prog ${bl_links})
  set(link ${CMAKE_BINARY_DIR}/install-links/${prog})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install-links)
  file(CREATE_LINK ../${BL_APP_DIR}/${prog} ${link} SYMBOLIC)
  install(FILES ${link} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

set(CPACK_PACKAGE_NAME brightlane)
set(CPACK_PACKAGE_VENDOR "Brightlane")
set(CPACK_PACKAGE_CONTACT "Brightlane developers <dev@brightlane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Acquisition and analysis for fibre-optic line-array spectrometers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY brightlane)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Besides the libraries the programs link: the platform plug-ins Qt loads at
# run time, the CJK fonts the windows and reports use, Qt's own translations.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-noto-cjk, qt6-translations-l10n")
include(CPack)
