# Debian packages of what a build made, by CPack's DEB generator:
#   kelo-server  the server, its systemd unit (deploy/kelo-server.service),
#                the options file /etc/default/kelo-server (a conffile) and
#                the user kelo (made by the package's postinst)
#   kelo         the Linux launcher, its .desktop entry and icon
# Packing never compiles: `cpack --config <build>/CPackConfig.cmake` takes the
# programs the build already made (build them first). Each package has its
# program's version: kelo-server the project's, kelo KELO_LAUNCHER_VERSION.
# Each has a manual page made from its program's --help by help2man, and
# kelo-server the README's operator sections in /usr/share/doc/kelo-server/.
include(GNUInstallDirs)

set(KELO_PACKAGE_MAINTAINER "Kelo developers <maintainers@kelo.example.org>"
    CACHE STRING "Maintainer field of the Debian packages")

set(kelo_debian "${CMAKE_SOURCE_DIR}/deploy/debian")
set(kelo_packaging "${CMAKE_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${kelo_packaging}")

# The packaged unit runs the packaged program; every other line is the one in
# deploy/ that the README installs by hand.
file(READ "${CMAKE_SOURCE_DIR}/deploy/kelo-server.service" kelo_unit)
string(FIND "${kelo_unit}" "ExecStart=/usr/local/bin/kelo-server " kelo_exec_at)
if(kelo_exec_at EQUAL -1)
  message(FATAL_ERROR "deploy/kelo-server.service no longer starts /usr/local/bin/kelo-server; update cmake/Packaging.cmake")
endif()
string(REPLACE "ExecStart=/usr/local/bin/kelo-server " "ExecStart=/usr/bin/kelo-server " kelo_unit "${kelo_unit}")
string(REPLACE "for the user kelo:\n#   useradd --system --home-dir /var/lib/kelo-server --shell /usr/sbin/nologin kelo\n"
               "for the user kelo,\n# which the package's postinst makes.\n" kelo_unit "${kelo_unit}")
file(CONFIGURE OUTPUT "${kelo_packaging}/kelo-server.service" CONTENT "${kelo_unit}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/deploy/kelo-server.service")

if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" OR NOT KELO_HARDEN)
  message(STATUS "Kelo packages of this build would not be hardened: pack a release build (cmake --preset release)")
endif()

set(kelo_version_kelo-server "${PROJECT_VERSION}")
set(kelo_version_kelo "${KELO_LAUNCHER_VERSION}")

# Per package: the copyright file and a one-entry changelog, compressed as
# Debian keeps them (gzip -9n: no name or time inside).
string(TIMESTAMP kelo_package_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(package kelo-server kelo)
  set(PACKAGE "${package}")
  set(VERSION "${kelo_version_${package}}")
  set(MAINTAINER "${KELO_PACKAGE_MAINTAINER}")
  set(DATE "${kelo_package_date}")
  configure_file("${kelo_debian}/changelog.in" "${kelo_packaging}/${package}/changelog" @ONLY)
  execute_process(COMMAND gzip -9nf "${kelo_packaging}/${package}/changelog" RESULT_VARIABLE zipped)
  if(NOT zipped EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${kelo_packaging}/${package}/changelog")
  endif()
endforeach()

# The README's operator sections, whole with their subsections, as the
# package's documentation.
file(READ "${CMAKE_SOURCE_DIR}/README.md" kelo_readme)
set(kelo_guide "# Kelo account server: building, running and backing it up\n\n"
               "The operator sections of the README of the source this package was built from.\n")
foreach(section "Building for a real server" "Running one node" "Running more than one node")
  string(FIND "${kelo_readme}" "\n## ${section}\n" kelo_from)
  if(kelo_from EQUAL -1)
    message(FATAL_ERROR "README.md has no section \"## ${section}\"; update cmake/Packaging.cmake")
  endif()
  string(SUBSTRING "${kelo_readme}" ${kelo_from} -1 kelo_rest)
  string(SUBSTRING "${kelo_rest}" 1 -1 kelo_rest)
  string(FIND "${kelo_rest}" "\n## " kelo_to)
  string(SUBSTRING "${kelo_rest}" 0 ${kelo_to} kelo_part)
  string(APPEND kelo_guide "\n${kelo_part}\n")
endforeach()
file(WRITE "${kelo_packaging}/kelo-server/operating.md" "${kelo_guide}")
execute_process(COMMAND gzip -9nf "${kelo_packaging}/kelo-server/operating.md" RESULT_VARIABLE zipped)
if(NOT zipped EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${kelo_packaging}/kelo-server/operating.md")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/README.md")

# Manual pages from --help and --version, made with the programs (help2man,
# which scripts/install-deps.sh package installs). help2man runs them in a
# UTF-8 locale: the launcher's help is Chinese.
find_program(KELO_HELP2MAN help2man)
function(kelo_manual_page program section summary)
  set(out "${kelo_packaging}/man/${program}.${section}")
  add_custom_command(
    OUTPUT "${out}.gz"
    COMMAND "${KELO_HELP2MAN}" --no-info --locale=C.UTF-8 --section=${section} "--name=${summary}" "--output=${out}"
            $<TARGET_FILE:${program}>
    COMMAND gzip -9nf "${out}"
    DEPENDS ${program}
    COMMENT "Manual page ${program}(${section})"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY kelo_manual_pages "${out}.gz")
endfunction()
if(KELO_HELP2MAN)
  kelo_manual_page(kelo-server 1 "account server for the Kelo game launcher")
  kelo_manual_page(kelo 6 "launcher for a Fabric game client")
  get_property(pages GLOBAL PROPERTY kelo_manual_pages)
  add_custom_target(kelo_manual_pages ALL DEPENDS ${pages})
else()
  message(WARNING "help2man is not installed (scripts/install-deps.sh package): the packages get no manual pages")
endif()

set(kelo_server_doc "${CMAKE_INSTALL_DATAROOTDIR}/doc/kelo-server")
install(TARGETS kelo-server RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT server)
install(FILES "${kelo_packaging}/kelo-server.service" DESTINATION /lib/systemd/system COMPONENT server)
install(FILES "${CMAKE_SOURCE_DIR}/deploy/kelo-server.default" DESTINATION /etc/default RENAME kelo-server
        PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT server)
install(FILES "${kelo_debian}/copyright" "${kelo_packaging}/kelo-server/changelog.gz"
        DESTINATION "${kelo_server_doc}" COMPONENT server)
install(FILES "${kelo_packaging}/kelo-server/operating.md.gz" DESTINATION "${kelo_server_doc}" COMPONENT server)
install(FILES "${CMAKE_SOURCE_DIR}/deploy/haproxy.cfg" "${CMAKE_SOURCE_DIR}/deploy/kelo-alerts.yml"
        DESTINATION "${kelo_server_doc}/examples" COMPONENT server)
install(FILES "${kelo_debian}/kelo-server/lintian-overrides" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
        RENAME kelo-server COMPONENT server)
if(KELO_HELP2MAN)
  install(FILES "${kelo_packaging}/man/kelo-server.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT server)
  install(FILES "${kelo_packaging}/man/kelo.6.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man6" COMPONENT launcher)
endif()

# A game's program goes to /usr/games (Debian's section games).
install(TARGETS kelo RUNTIME DESTINATION games COMPONENT launcher)
install(FILES "${CMAKE_SOURCE_DIR}/deploy/kelo.desktop" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/applications"
        COMPONENT launcher)
install(FILES "${CMAKE_SOURCE_DIR}/src/brand/logo.png" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/128x128/apps"
        RENAME kelo.png COMPONENT launcher)
install(FILES "${kelo_debian}/copyright" "${kelo_packaging}/kelo/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/kelo" COMPONENT launcher)

# `install` and `cpack` take what is built and never start a build of their own.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelo)
set(CPACK_PACKAGE_VENDOR "Kelo")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# CPack gives every package of a build one version; cmake/PackageVersions.cmake
# gives each these, its program's.
set(CPACK_DEBIAN_SERVER_PACKAGE_VERSION "${kelo_version_kelo-server}")
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_VERSION "${kelo_version_kelo}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_SOURCE_DIR}/cmake/PackageVersions.cmake")
set(CPACK_PACKAGE_CONTACT "${KELO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL server launcher)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME kelo-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
# The README's backups: sqlite3 for a node's own database, pg_dump for a shared one.
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "sqlite3 | postgresql-client")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    "${kelo_debian}/kelo-server/conffiles;${kelo_debian}/kelo-server/postinst;${kelo_debian}/kelo-server/prerm;${kelo_debian}/kelo-server/postrm")
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "account server for the Kelo game launcher
kelo-server signs players in, keeps their accounts and hands out the game
client, its protection component and fonts to the Kelo launcher over pinned,
signed HTTPS. One node keeps its data in SQLite; several nodes share a
PostgreSQL database behind HAProxy.
.
The package installs the program, a hardened systemd unit (disabled until the
operator runs `kelo-server init` and enables it), its options file
/etc/default/kelo-server and the system user kelo.")

set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME kelo)
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_SECTION games)
# libcurl is opened when the first request is made, so the library scan does
# not see it; the folder picker and "open folder" run zenity (or kdialog) and
# xdg-open.
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_DEPENDS "libcurl4")
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_RECOMMENDS "zenity | kdialog, xdg-utils")
set(CPACK_COMPONENT_LAUNCHER_DESCRIPTION
    "launcher for a Fabric game client
Kelo signs a player in to the operator's account server and installs the
game client jar, its protection component and the game fonts into the game's
mods folder, checking every download against its signed size and SHA-256.
.
This build trusts one server: the address, certificate and key of the
operator's trust profile are built in.")

include(CPack)
