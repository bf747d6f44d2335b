# Two Debian packages from this tree through CPack's DEB generator:
# "oxle-library" (the client and its two tools) and "oxle-library-server".
# Dependencies come from the linked shared libraries (dpkg-shlibdeps), the
# version from the program's VERSION. `make package` builds them.

# The program's version is the one in src/state/version.hpp; the server
# states the same one.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/state/version.hpp _version_line REGEX "VERSION = \"")
string(REGEX REPLACE ".*VERSION = \"([^\"]+)\".*" "\\1" OXLE_VERSION "${_version_line}")
file(STRINGS ${PROJECT_SOURCE_DIR}/server/app.cpp _server_line REGEX "VERSION = \"")
string(REGEX REPLACE ".*VERSION = \"([^\"]+)\".*" "\\1" _server_version "${_server_line}")
if(NOT OXLE_VERSION STREQUAL _server_version)
  message(FATAL_ERROR "The client says version ${OXLE_VERSION} and the server ${_server_version}: "
    "one release has one version.")
endif()
# "2.0.0-preview.6" sorts before "2.0.0" for Debian only with a tilde.
string(REPLACE "-" "~" OXLE_DEB_VERSION "${OXLE_VERSION}")
# Screenshots in the AppStream metadata are web addresses; the packages ship
# the same pictures under /usr/share/oxle-library/screenshots for a site to serve.
set(OXLE_SCREENSHOT_BASE "${OXLE_PUBLIC_ORIGIN}/screenshots" CACHE STRING
  "Web address the AppStream screenshots are served from")

set(_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(_out ${CMAKE_BINARY_DIR}/packaging)
set(OXLE_APP_ID games.oxle.Library)
file(MAKE_DIRECTORY ${_out})

# The release date is the last change's date, so the same tree gives the same package.
execute_process(COMMAND git log -1 --format=%cs WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE OXLE_RELEASE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT OXLE_RELEASE_DATE)
  string(TIMESTAMP OXLE_RELEASE_DATE "%Y-%m-%d" UTC)
endif()
execute_process(COMMAND git log -1 --format=%cD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE OXLE_RELEASE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT OXLE_RELEASE_RFC2822)
  set(OXLE_RELEASE_RFC2822 "Thu, 01 Jan 1970 00:00:00 +0000")
endif()
set(OXLE_MAINTAINER "Oxle Library developers <packages@oxle.games>")

foreach(shot library details)
  set(_shot ${_pkg}/screenshots/${shot}.png)
  # A PNG's width and height are the big-endian words at bytes 16 and 20.
  file(READ ${_shot} _head LIMIT 24 HEX)
  string(SUBSTRING "${_head}" 32 8 _w)
  string(SUBSTRING "${_head}" 40 8 _h)
  math(EXPR _w "0x${_w}")
  math(EXPR _h "0x${_h}")
  string(TOUPPER ${shot} _upper)
  set(OXLE_SHOT_${_upper}_WIDTH ${_w})
  set(OXLE_SHOT_${_upper}_HEIGHT ${_h})
endforeach()
configure_file(${_pkg}/${OXLE_APP_ID}.metainfo.xml.in ${_out}/${OXLE_APP_ID}.metainfo.xml @ONLY)
configure_file(${_pkg}/copyright ${_out}/copyright @ONLY)
configure_file(${_pkg}/oxle-library.1 ${_out}/oxle-library.1 @ONLY)
foreach(pkg oxle-library oxle-library-server)
  file(WRITE ${_out}/${pkg}.changelog
    "${pkg} (${OXLE_DEB_VERSION}) unstable; urgency=medium\n\n"
    "  * Release ${OXLE_VERSION}.\n\n"
    " -- ${OXLE_MAINTAINER}  ${OXLE_RELEASE_RFC2822}\n")
endforeach()

# Generated at package time: the icon sizes from the application icon, the
# manual pages from each tool's own --help (so the two never disagree), all
# compressed as Debian wants.
set(_icon_sizes 48 64 128 256 512)
set(_generated)
foreach(size ${_icon_sizes})
  list(APPEND _generated ${_out}/icons/${size}/${OXLE_APP_ID}.png)
endforeach()
add_custom_command(OUTPUT ${_generated}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}/icons
  COMMAND /usr/bin/python3 ${_pkg}/scale_icon.py ${PROJECT_SOURCE_DIR}/assets/oxle-app.png ${_out}/icons
    ${OXLE_APP_ID} ${_icon_sizes}
  DEPENDS ${PROJECT_SOURCE_DIR}/assets/oxle-app.png ${_pkg}/scale_icon.py
  COMMENT "Scaling the application icon")

set(_man_names oxle-library-server "the reference library server of Oxle Library"
  oxle-package "check and unpack game packages as the Oxle Library client does"
  oxle-world "inspect and mend Minecraft world files as the Oxle Library client does")
set(_man_pages)
while(_man_names)
  list(POP_FRONT _man_names program summary)
  add_custom_command(OUTPUT ${_out}/${program}.1.gz
    COMMAND help2man --no-info --no-discard-stderr --section=1 --version-string=${OXLE_VERSION}
      --name=${summary} --output=${_out}/${program}.1 $<TARGET_FILE:${program}>
    COMMAND gzip -n -9 -f ${_out}/${program}.1
    DEPENDS ${program}
    COMMENT "Manual page of ${program} from its --help")
  list(APPEND _man_pages ${_out}/${program}.1.gz)
endwhile()
set(_compressed ${_out}/oxle-library.1.gz ${_out}/oxle-library.changelog.gz
  ${_out}/oxle-library-server.changelog.gz)
add_custom_command(OUTPUT ${_compressed}
  COMMAND gzip -n -9 -c ${_out}/oxle-library.1 > ${_out}/oxle-library.1.gz
  COMMAND gzip -n -9 -c ${_out}/oxle-library.changelog > ${_out}/oxle-library.changelog.gz
  COMMAND gzip -n -9 -c ${_out}/oxle-library-server.changelog > ${_out}/oxle-library-server.changelog.gz
  DEPENDS ${_out}/oxle-library.1 ${_out}/oxle-library.changelog ${_out}/oxle-library-server.changelog)
add_custom_target(oxle_package_data DEPENDS ${_generated} ${_man_pages} ${_compressed})

# The client package.
install(TARGETS oxle-library oxle-package oxle-world RUNTIME DESTINATION bin COMPONENT client)
install(FILES assets/oxle-app.png assets/oxle-tray.png DESTINATION share/oxle-library COMPONENT client)
install(FILES ${_pkg}/screenshots/library.png ${_pkg}/screenshots/details.png
  DESTINATION share/oxle-library/screenshots COMPONENT client)
install(FILES ${_pkg}/${OXLE_APP_ID}.desktop DESTINATION share/applications COMPONENT client)
install(FILES ${_out}/${OXLE_APP_ID}.metainfo.xml DESTINATION share/metainfo COMPONENT client)
foreach(size ${_icon_sizes})
  install(FILES ${_out}/icons/${size}/${OXLE_APP_ID}.png
    DESTINATION share/icons/hicolor/${size}x${size}/apps COMPONENT client)
endforeach()
install(FILES ${_out}/oxle-library.1.gz ${_out}/oxle-package.1.gz ${_out}/oxle-world.1.gz
  DESTINATION share/man/man1 COMPONENT client)
install(FILES ${_out}/copyright DESTINATION share/doc/oxle-library COMPONENT client)
install(FILES ${_out}/oxle-library.changelog.gz DESTINATION share/doc/oxle-library
  RENAME changelog.gz COMPONENT client)

# The server package.
install(TARGETS oxle-library-server RUNTIME DESTINATION bin COMPONENT server)
install(FILES server/oxle-library-server.service DESTINATION /lib/systemd/system COMPONENT server)
install(FILES ${_pkg}/oxle-library-server.default DESTINATION /etc/default
  RENAME oxle-library-server COMPONENT server)
install(FILES ${_out}/oxle-library-server.1.gz DESTINATION share/man/man1 COMPONENT server)
install(FILES ${_out}/copyright DESTINATION share/doc/oxle-library-server COMPONENT server)
install(FILES ${_out}/oxle-library-server.changelog.gz DESTINATION share/doc/oxle-library-server
  RENAME changelog.gz COMPONENT server)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_NAME oxle-library)
set(CPACK_PACKAGE_VERSION ${OXLE_DEB_VERSION})
set(CPACK_PACKAGE_CONTACT "${OXLE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${OXLE_DEB_VERSION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OXLE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${OXLE_PUBLIC_ORIGIN}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS OFF)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME oxle-library)
# "games" is for the games themselves, which live in /usr/games.
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "desktop client of a self-hosted game library
Oxle Library signs in to one library server, browses its catalogue of games,
installs and updates them in the background, checking every package against
its published SHA-256, and launches native games, Steam titles and Minecraft
Java instances. Administrators also get the tools that edit and publish the
catalogue and upload new files.

The package also holds oxle-package, which checks and unpacks game packages
exactly as the client does, and oxle-world, which inspects and mends
Minecraft world files.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME oxle-library-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_COMPONENT_SERVER_DESCRIPTION "reference library server of Oxle Library
oxle-library-server serves an Oxle game library over HTTP or HTTPS: the
catalogue, the package files, member accounts, collections, messages to the
administrators and verified chunked uploads, over SQLite and a folder of
library files. The package runs it as a sandboxed systemd service under its
own system user.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${_pkg}/server-control/postinst ${_pkg}/server-control/prerm
  ${_pkg}/server-control/postrm ${_pkg}/server-control/conffiles)

include(CPack)
