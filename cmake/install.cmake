# Installing the daemon as a system service, and its packages: the Debian package (cpack -G DEB)
# and the RPM for RHEL 9 and later (cpack -G RPM, from a build folder of its own: the preset
# rpm, see KESTRIN_PACKAGE below).
#
# Layout under the default prefix /usr (the packages'):
#   /usr/sbin/kestrin-daemon                         a system daemon, with a section-8 manual page
#   /etc/kestrin/config/daemon.properties            a conffile; /etc/kestrin is the working directory
#   UNITDIR/kestrin-daemon.service                   systemd's unit folder: /lib/systemd/system on
#                                                    Debian 12, /usr/lib/systemd/system on RHEL
#   /usr/share/man/man8/kestrin-daemon.8.gz
#   /usr/lib/firewalld/services/kestrin-daemon.xml   the port for firewalld, never enabled on its own
#   /etc/ufw/applications.d/kestrin-daemon           the port for ufw, never allowed on its own
#                                                    (Debian only: RHEL has no ufw)
#   /usr/share/doc/kestrin-daemon/                   the README, the licence, the changelog
#                                                    (the RPM's licence: /usr/share/licenses/kestrin-daemon/)
#
# The unit names the binary and the working directory by absolute path, so they are fixed when
# the build is configured: choose another place with -DCMAKE_INSTALL_PREFIX=..., and stage an
# install elsewhere with DESTDIR (cmake --install --prefix would leave the unit pointing at the
# wrong binary, so it is refused).

# A systemd service and these packages exist only on Linux; other targets get no install rules.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

# A service's configuration belongs in /etc and its unit where systemd looks, not in /usr/local.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Install prefix" FORCE)
endif()

# The package this build folder makes: DEB (Debian 12 and later) or RPM (RHEL 9 and later: the
# unit in /usr/lib/systemd/system, the documentation as RHEL ships it, scriptlets of RHEL's
# macros). The binary is the same: it needs no newer C library than 2.34 and no newer C++
# runtime than GCC 11's, which RHEL 9 has (check-package.sh checks that).
set(KESTRIN_PACKAGE "DEB" CACHE STRING "The package this build makes with cpack: DEB or RPM")
set_property(CACHE KESTRIN_PACKAGE PROPERTY STRINGS DEB RPM)
if(NOT KESTRIN_PACKAGE MATCHES "^(DEB|RPM)$")
  message(FATAL_ERROR "KESTRIN_PACKAGE must be DEB or RPM; got \"${KESTRIN_PACKAGE}\"")
endif()

# Debian names the documentation folder after the package, not after the CMake project. (A cross
# build reads GoogleTest's sources first, whose GNUInstallDirs leaves the cached value empty.)
if(NOT CMAKE_INSTALL_DOCDIR)
  set(CMAKE_INSTALL_DOCDIR "share/doc/kestrin-daemon" CACHE PATH "Documentation folder" FORCE)
endif()
include(GNUInstallDirs)

# --- The version, and the changelog it comes from ----------------------------------------------
#
# packaging/changelog is in Debian's format; its latest entry names the packages' version: the
# project's version, a hyphen and the package revision, which a change to the packaging alone
# raises (0.1.0-1, 0.1.0-2, ...) with an entry of its own. KESTRIN_VERSION may set another one for
# a build (a test of an upgrade, say).
set(kestrin_changelog "${PROJECT_SOURCE_DIR}/packaging/changelog")
file(STRINGS "${kestrin_changelog}" kestrin_changelog_lines)
list(GET kestrin_changelog_lines 0 kestrin_changelog_head)
if(NOT kestrin_changelog_head MATCHES "^kestrin-daemon \\(([^)]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: its first line names no version: ${kestrin_changelog_head}")
endif()
set(kestrin_changelog_version "${CMAKE_MATCH_1}")
set(KESTRIN_VERSION "${kestrin_changelog_version}" CACHE STRING
  "The packages' version: the project's version, a hyphen and the package revision (default: packaging/changelog's latest)")
if(NOT KESTRIN_VERSION MATCHES "^([0-9][0-9.]*)-([0-9][0-9A-Za-z.+~]*)$")
  message(FATAL_ERROR "KESTRIN_VERSION must be the project's version, a hyphen and a revision (${PROJECT_VERSION}-1); "
    "got \"${KESTRIN_VERSION}\"")
endif()
set(kestrin_upstream_version "${CMAKE_MATCH_1}")
set(kestrin_package_revision "${CMAKE_MATCH_2}")
if(NOT kestrin_upstream_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "KESTRIN_VERSION ${KESTRIN_VERSION} is not of the project's version ${PROJECT_VERSION}")
endif()
if(NOT KESTRIN_VERSION STREQUAL kestrin_changelog_version)
  message(WARNING "KESTRIN_VERSION is ${KESTRIN_VERSION}, but packaging/changelog's latest entry is "
    "${kestrin_changelog_version}: a package to ship needs an entry of its own")
endif()
message(STATUS "Package version: ${KESTRIN_VERSION}")

# The latest entry's date (" -- NAME <ADDRESS>  Thu, 17 Dec 2026 14:30:00 +0000") dates the
# manual page, so the page does not change from one build to the next.
set(kestrin_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(kestrin_rpm_changelog "")
set(kestrin_entry_version "")
set(kestrin_entry_text "")
set(KESTRIN_MAN_DATE "")
# The RPM's %changelog is the same entries in RPM's form, newest first.
foreach(line IN LISTS kestrin_changelog_lines)
  if(line MATCHES "^kestrin-daemon \\(([^)]+)\\) ")
    set(kestrin_entry_version "${CMAKE_MATCH_1}")
    set(kestrin_entry_text "")
  elseif(line MATCHES "^  \\* (.*)$")
    string(APPEND kestrin_entry_text "- ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^    (.*)$")
    string(APPEND kestrin_entry_text "  ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^ -- (.+>)  ([A-Z][a-z][a-z]), ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
    set(kestrin_who "${CMAKE_MATCH_1}")
    set(kestrin_weekday "${CMAKE_MATCH_2}")
    set(kestrin_day "${CMAKE_MATCH_3}")
    set(kestrin_month "${CMAKE_MATCH_4}")
    set(kestrin_year "${CMAKE_MATCH_5}")
    if(NOT KESTRIN_MAN_DATE)
      list(FIND kestrin_months "${kestrin_month}" kestrin_month_index)
      math(EXPR kestrin_month_number "${kestrin_month_index} + 1")
      string(LENGTH "${kestrin_day}" kestrin_day_length)
      set(kestrin_day2 "${kestrin_day}")
      if(kestrin_day_length EQUAL 1)
        set(kestrin_day2 "0${kestrin_day}")
      endif()
      if(kestrin_month_number LESS 10)
        set(kestrin_month_number "0${kestrin_month_number}")
      endif()
      set(KESTRIN_MAN_DATE "${kestrin_year}-${kestrin_month_number}-${kestrin_day2}")
    endif()
    string(REGEX REPLACE "^0" "" kestrin_day "${kestrin_day}")
    string(APPEND kestrin_rpm_changelog
      "* ${kestrin_weekday} ${kestrin_month} ${kestrin_day} ${kestrin_year} ${kestrin_who} - ${kestrin_entry_version}\n"
      "${kestrin_entry_text}\n")
  endif()
endforeach()
if(NOT KESTRIN_MAN_DATE)
  message(FATAL_ERROR "packaging/changelog: no entry ends with a maintainer line and a date")
endif()
string(STRIP "${kestrin_rpm_changelog}" kestrin_rpm_changelog)

# Who answers for the packages: their Maintainer (Packager). Their Homepage (URL) is
# KESTRIN_HOMEPAGE, set in the top CMakeLists.txt for every system's packages.
set(KESTRIN_MAINTAINER "Kestrin daemon authors <kestrin-daemon@example.org>" CACHE STRING
  "The packages' maintainer: a name and an address in angle brackets")
if(NOT KESTRIN_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "KESTRIN_MAINTAINER must be a name and an address, as in \"Name <user@host>\"; got \"${KESTRIN_MAINTAINER}\"")
endif()

# --- Where things go -----------------------------------------------------------------------------

# Both places follow the prefix unless set by hand; they are not cached themselves, so a change
# of prefix in an existing build folder moves them too.
set(KESTRIN_SERVICE_WORKING_DIRECTORY "" CACHE PATH
  "The daemon's working directory, holding config/daemon.properties (empty: SYSCONFDIR/kestrin)")
set(KESTRIN_SERVICE_UNIT_DIR "" CACHE PATH
  "Where the systemd unit goes (empty: systemd's own folder, from pkg-config, under the prefix /usr)")
if(KESTRIN_SERVICE_WORKING_DIRECTORY)
  set(kestrin_working_directory "${KESTRIN_SERVICE_WORKING_DIRECTORY}")
else()
  # Under the prefix /usr, GNUInstallDirs puts the configuration in /etc.
  set(kestrin_working_directory "${CMAKE_INSTALL_FULL_SYSCONFDIR}/kestrin")
endif()
if(KESTRIN_SERVICE_UNIT_DIR)
  set(kestrin_unit_dir "${KESTRIN_SERVICE_UNIT_DIR}")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND KESTRIN_PACKAGE STREQUAL "RPM")
  # What pkg-config says on RHEL, whichever system the RPM is built on.
  set(kestrin_unit_dir "/usr/lib/systemd/system")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  # systemd's own folder, as its pkg-config file gives it (Debian 12: /lib/systemd/system).
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(kestrin_systemd_unit_dir systemd systemdsystemunitdir)
  endif()
  if(kestrin_systemd_unit_dir)
    set(kestrin_unit_dir "${kestrin_systemd_unit_dir}")
  else()
    set(kestrin_unit_dir "/usr/lib/systemd/system")
  endif()
else()
  # systemd reads /usr/local/lib/systemd/system, and the like for other prefixes.
  set(kestrin_unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
message(STATUS "systemd unit folder: ${kestrin_unit_dir}")

# An install destination under the prefix is given relative to it: CPack's RPM takes a file
# installed to an absolute path for configuration (%config).
function(kestrin_destination out path)
  string(LENGTH "${CMAKE_INSTALL_PREFIX}/" prefix_length)
  string(SUBSTRING "${path}/" 0 ${prefix_length} head)
  if(head STREQUAL "${CMAKE_INSTALL_PREFIX}/")
    string(SUBSTRING "${path}" ${prefix_length} -1 path)
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

set(kestrin_package_name "kestrin-daemon")
set(kestrin_config_file "${kestrin_working_directory}/config/daemon.properties")
# firewalld's folder for the services packages ship, the same on Debian and RHEL; ufw's for the
# profiles of applications.
set(kestrin_firewalld_dir "${CMAKE_INSTALL_PREFIX}/lib/firewalld/services")
set(kestrin_ufw_dir "${CMAKE_INSTALL_FULL_SYSCONFDIR}/ufw/applications.d")
set(kestrin_man_dir "${CMAKE_INSTALL_FULL_MANDIR}/man8")
set(kestrin_license_dir "${CMAKE_INSTALL_DATAROOTDIR}/licenses/${kestrin_package_name}")

# Refuse an install-time prefix that differs from the one the unit was written for.
install(CODE "
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
    message(FATAL_ERROR \"kestrin-daemon was configured for the prefix ${CMAKE_INSTALL_PREFIX}, \"
      \"not \${CMAKE_INSTALL_PREFIX}: reconfigure with -DCMAKE_INSTALL_PREFIX=..., or stage with DESTDIR\")
  endif()")

install(TARGETS kestrin-daemon RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}")
# The compiler's version notes are of no use in a package (Debian's dh_strip drops them too).
if(CMAKE_OBJCOPY)
  install(CODE "
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
      \"\$ENV{DESTDIR}${CMAKE_INSTALL_FULL_SBINDIR}/kestrin-daemon\" COMMAND_ERROR_IS_FATAL ANY)")
endif()
install(FILES "${PROJECT_SOURCE_DIR}/config/daemon.properties"
  DESTINATION "${kestrin_working_directory}/config")

set(KESTRIN_UNIT_EXEC "${CMAKE_INSTALL_FULL_SBINDIR}/kestrin-daemon")
set(KESTRIN_UNIT_WORKDIR "${kestrin_working_directory}")
set(KESTRIN_UNIT_FILE "${kestrin_unit_dir}/kestrin-daemon.service")
set(KESTRIN_CONFIG_FILE "${kestrin_config_file}")
set(KESTRIN_DOC_DIR "${CMAKE_INSTALL_FULL_DOCDIR}")
set(KESTRIN_FIREWALLD_FILE "${kestrin_firewalld_dir}/kestrin-daemon.xml")
set(KESTRIN_UFW_FILE "${kestrin_ufw_dir}/kestrin-daemon")
configure_file("${PROJECT_SOURCE_DIR}/packaging/kestrin-daemon.service.in"
  "${PROJECT_BINARY_DIR}/packaging/kestrin-daemon.service" @ONLY)
kestrin_destination(kestrin_unit_destination "${kestrin_unit_dir}")
install(FILES "${PROJECT_BINARY_DIR}/packaging/kestrin-daemon.service"
  DESTINATION "${kestrin_unit_destination}")
configure_file("${PROJECT_SOURCE_DIR}/packaging/firewall/kestrin-daemon.xml.in"
  "${PROJECT_BINARY_DIR}/packaging/kestrin-daemon.xml" @ONLY)
kestrin_destination(kestrin_firewalld_destination "${kestrin_firewalld_dir}")
install(FILES "${PROJECT_BINARY_DIR}/packaging/kestrin-daemon.xml" DESTINATION "${kestrin_firewalld_destination}")
# ufw is Debian's and Ubuntu's; RHEL has none, so the RPM leaves its profile out. The manual page
# names the profile only where it is installed.
set(KESTRIN_MAN_UFW "")
if(KESTRIN_PACKAGE STREQUAL "DEB")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/firewall/kestrin-daemon.ufw.in"
    "${PROJECT_BINARY_DIR}/packaging/kestrin-daemon.ufw" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/packaging/kestrin-daemon.ufw" DESTINATION "${kestrin_ufw_dir}"
    RENAME kestrin-daemon)
  # Its paragraphs close the page's FIREWALL section, each line after a newline.
  configure_file("${PROJECT_SOURCE_DIR}/packaging/kestrin-daemon.8.ufw.in"
    "${PROJECT_BINARY_DIR}/packaging/kestrin-daemon.8.ufw" @ONLY)
  file(READ "${PROJECT_BINARY_DIR}/packaging/kestrin-daemon.8.ufw" KESTRIN_MAN_UFW)
  string(STRIP "${KESTRIN_MAN_UFW}" KESTRIN_MAN_UFW)
  string(PREPEND KESTRIN_MAN_UFW "\n")
endif()

# Compressed as both distributions ship them: gzip -9, with no name or time stamp in the file
# (-n), so that a package built twice is the same.
find_program(KESTRIN_GZIP gzip REQUIRED)
function(kestrin_gzip source output)
  add_custom_command(OUTPUT "${output}"
    COMMAND "${KESTRIN_GZIP}" -9nc "${source}" > "${output}"
    DEPENDS "${source}" VERBATIM)
  set_property(GLOBAL APPEND PROPERTY kestrin_gzipped "${output}")
endfunction()

configure_file("${PROJECT_SOURCE_DIR}/packaging/kestrin-daemon.8.in"
  "${PROJECT_BINARY_DIR}/packaging/kestrin-daemon.8" @ONLY)
kestrin_gzip("${PROJECT_BINARY_DIR}/packaging/kestrin-daemon.8" "${PROJECT_BINARY_DIR}/packaging/kestrin-daemon.8.gz")
install(FILES "${PROJECT_BINARY_DIR}/packaging/kestrin-daemon.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")

if(KESTRIN_PACKAGE STREQUAL "DEB")
  # Debian's documentation: compressed when larger than 4 KiB, the licence as copyright, the
  # changelog as changelog.Debian.gz (the package's version has a revision).
  kestrin_gzip("${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_BINARY_DIR}/packaging/README.md.gz")
  kestrin_gzip("${kestrin_changelog}" "${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz")
  install(FILES "${PROJECT_BINARY_DIR}/packaging/README.md.gz" "${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz"
    DESTINATION "${CMAKE_INSTALL_DOCDIR}")
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DOCDIR}" RENAME copyright)
else()
  # RHEL's: the README as it is, the licence under its own name in the licences' folder (the RPM
  # marks it %license, so an install without documentation keeps it).
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${kestrin_license_dir}")
endif()
get_property(kestrin_gzipped GLOBAL PROPERTY kestrin_gzipped)
add_custom_target(kestrin_package_files ALL DEPENDS ${kestrin_gzipped})
# Building the daemon alone (--target kestrin-daemon, as the README's install recipe does) makes
# everything its packages hold.
add_dependencies(kestrin-daemon kestrin_package_files)

# --- The packages ------------------------------------------------------------------------------

set(CPACK_PACKAGE_NAME "${kestrin_package_name}")
set(CPACK_PACKAGE_VENDOR "the Kestrin daemon authors")
set(CPACK_PACKAGE_CONTACT "${KESTRIN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "guardian daemon that answers HTTP polls with its identification string")
# One description for both packages; Debian's lines start with a space (CPack adds it).
set(kestrin_description
  "Kestrin is a guardian service for a server machine. It reads its port from"
  "${kestrin_config_file} and answers every HTTP/1.0 and HTTP/1.1"
  "request on that port, on every interface, IPv4 and IPv6, with one fixed"
  "identification string, so that a peer polling the port knows the daemon is"
  "up and that it is this daemon. It runs as a sandboxed systemd service under"
  "a dynamic unprivileged user, reports itself ready once it listens, and has"
  "no time-outs and no connection limit.")
list(JOIN kestrin_description "\n" CPACK_PACKAGE_DESCRIPTION)
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_PACKAGE_VERSION "${kestrin_upstream_version}")
# Package what cmake --install puts under the configured prefix, nothing more.
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")

set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "${KESTRIN_PACKAGE}")
# Reproducible packages: the time stamps come from SOURCE_DATE_EPOCH (check-package.sh and CI
# set it to the last commit's time); file modes do not depend on the builder's umask (the folders'
# are set here, the Debian package's ar members' after packing).
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/package_mtimes.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/deb_member_modes.cmake")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Debian.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION "${kestrin_upstream_version}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${kestrin_package_revision}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTRIN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KESTRIN_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The binary links only the C and C++ runtimes dynamically; dpkg-shlibdeps turns that into versions.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The scripts' helpers (deb-systemd-helper, deb-systemd-invoke) are init-system-helpers'.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.56)")
file(WRITE "${PROJECT_BINARY_DIR}/packaging/deb/conffiles"
  "${kestrin_config_file}\n${KESTRIN_UFW_FILE}\n")
foreach(script preinst postinst prerm postrm)
  configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/${script}"
    "${PROJECT_BINARY_DIR}/packaging/deb/${script}" COPYONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${PROJECT_BINARY_DIR}/packaging/deb/conffiles"
  "${PROJECT_BINARY_DIR}/packaging/deb/preinst"
  "${PROJECT_BINARY_DIR}/packaging/deb/postinst"
  "${PROJECT_BINARY_DIR}/packaging/deb/prerm"
  "${PROJECT_BINARY_DIR}/packaging/deb/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# A cross build packs for its target (the preset linux-arm64: arm64 and aarch64), its Depends
# computed against the cross toolchain's libraries (packaging/cross_package.cmake).
if(CMAKE_CROSSCOMPILING)
  if(NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    message(FATAL_ERROR "no package architecture known for a cross build for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE aarch64)
  set(CPACK_KESTRIN_CROSS_SHLIBDEPS "${PROJECT_SOURCE_DIR}/packaging/cross_shlibdeps.sh")
  set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/packaging/cross_package.cmake")
endif()

# RPM, for RHEL 9 and later.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
# The unit names the binary by its path: the package cannot be moved, so it declares no Prefix
# (CPack makes every package relocatable unless both are off).
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
# The RPM's spec file: CPack's own template, less the obsolete Group tag and the relocation
# prefixes.
set(CPACK_RPM_USER_BINARY_SPECFILE "${PROJECT_SOURCE_DIR}/packaging/rpm/kestrin-daemon.spec.in")
set(CPACK_RPM_PACKAGE_VERSION "${kestrin_upstream_version}")
set(CPACK_RPM_PACKAGE_RELEASE "${kestrin_package_revision}")
set(CPACK_RPM_PACKAGE_LICENSE "MIT")
set(CPACK_RPM_PACKAGE_URL "${KESTRIN_HOMEPAGE}")
set(CPACK_RPM_PACKAGE_SUMMARY "Guardian daemon that answers HTTP polls with its identification string")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_VENDOR "the Kestrin daemon authors")
# Only the package's own folders are its own. The others it puts files in belong to packages it
# requires: /usr/lib/systemd/system to systemd, /usr/lib/firewalld/services to
# firewalld-filesystem (which firewalld requires; it holds no firewall), and /usr/sbin, the manual
# pages', the documentation's and the licences' folders to filesystem, which every RHEL has.
set(CPACK_RPM_PACKAGE_REQUIRES "systemd, firewalld-filesystem")
set(CPACK_RPM_PACKAGE_REQUIRES_POST "systemd")
set(CPACK_RPM_PACKAGE_REQUIRES_PREUN "systemd")
set(CPACK_RPM_PACKAGE_REQUIRES_POSTUN "systemd")
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/sbin
  /usr/lib/systemd /usr/lib/systemd/system
  /usr/lib/firewalld /usr/lib/firewalld/services
  /usr/share/man /usr/share/man/man8
  /usr/share/licenses)
set(CPACK_RPM_USER_FILELIST
  "%config(noreplace) ${kestrin_config_file}"
  "%doc ${CMAKE_INSTALL_FULL_DOCDIR}/README.md"
  "%license ${CMAKE_INSTALL_PREFIX}/${kestrin_license_dir}/LICENSE")
# The scriptlets are RHEL's systemd macros: %systemd_post enables the unit where the system's
# presets say so (RHEL's do not, for a service they do not know), %systemd_preun disables and stops
# it on removal, %systemd_postun_with_restart restarts it after an upgrade. Debian's rpm has no
# systemd macros, so they are defined here as RHEL 9's systemd-rpm-macros define them.
file(WRITE "${PROJECT_BINARY_DIR}/packaging/rpm/post" "%systemd_post kestrin-daemon.service\n")
file(WRITE "${PROJECT_BINARY_DIR}/packaging/rpm/preun" "%systemd_preun kestrin-daemon.service\n")
file(WRITE "${PROJECT_BINARY_DIR}/packaging/rpm/postun" "%systemd_postun_with_restart kestrin-daemon.service\n")
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE "${PROJECT_BINARY_DIR}/packaging/rpm/post")
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE "${PROJECT_BINARY_DIR}/packaging/rpm/preun")
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE "${PROJECT_BINARY_DIR}/packaging/rpm/postun")
file(WRITE "${PROJECT_BINARY_DIR}/packaging/rpm/changelog" "${kestrin_rpm_changelog}\n")
set(CPACK_RPM_CHANGELOG_FILE "${PROJECT_BINARY_DIR}/packaging/rpm/changelog")
file(READ "${PROJECT_SOURCE_DIR}/packaging/rpm/macros.spec" CPACK_RPM_SPEC_MORE_DEFINE)
string(APPEND CPACK_RPM_SPEC_MORE_DEFINE "%global packager ${KESTRIN_MAINTAINER}\n")

# The values are written into CPackConfig.cmake as they stand, quotes included (the RPM macros).
set(CPACK_VERBATIM_VARIABLES ON)
include(CPack)
