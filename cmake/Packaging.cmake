# The Debian package (cpack -G DEB in a build folder).  Its Depends come
# from the shared libraries the programs link (dpkg-shlibdeps).
set(CPACK_PACKAGE_NAME ostevin-psp-builder)
set(CPACK_PACKAGE_VENDOR "The Ostevin PSP port team")
set(CPACK_PACKAGE_CONTACT "Ostevin PSP port team <team@ostevin.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "build a PSP game folder from the PC game Ostevin")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# Not "games": the package holds no game, only a tool for one.
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${OSTEVIN_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The first line of the Description is the summary above; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"The Ostevin PSP Builder turns the data folder of the PC edition of the game
Ostevin, which the user has installed, into a game folder for the PlayStation
Portable: images become swizzled 256-colour textures, Ogg Vorbis music becomes
MP3, and everything is packed into one package file beside the EBOOT.PBP.
.
It offers a GTK+ 2 window (ostevin-psp-builder) and a command line
(ostevin-psp) for batch use. The game's data is not included.")

include(CPack)
