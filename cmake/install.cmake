# Installing the daemon as a system service, and its Debian package (cpack -G DEB).
#
# Layout under the default prefix /usr (the package's):
#   /usr/bin/kestrin-daemon
#   /etc/kestrin/config/daemon.properties        a conffile; /etc/kestrin is the working directory
#   /lib/systemd/system/kestrin-daemon.service
#   /usr/share/doc/kestrin-daemon/README.md, copyright
#
# The unit names the binary and the working directory by absolute path, so they are fixed when
# the build is configured: choose another place with -DCMAKE_INSTALL_PREFIX=..., and stage an
# install elsewhere with DESTDIR (cmake --install --prefix would leave the unit pointing at the
# wrong binary, so it is refused).

# A systemd service and a Debian package exist only on Linux; other targets get no install rules.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

# A service's configuration belongs in /etc and its unit where systemd looks, not in /usr/local.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Install prefix" FORCE)
endif()

# Debian names the documentation folder after the package, not after the CMake project.
set(CMAKE_INSTALL_DOCDIR "share/doc/kestrin-daemon" CACHE PATH "Documentation folder")
include(GNUInstallDirs)

# Both places follow the prefix unless set by hand; they are not cached themselves, so a change
# of prefix in an existing build folder moves them too.
set(KESTRIN_SERVICE_WORKING_DIRECTORY "" CACHE PATH
  "The daemon's working directory, holding config/daemon.properties (empty: SYSCONFDIR/kestrin)")
set(KESTRIN_SERVICE_UNIT_DIR "" CACHE PATH "Where the systemd unit goes (empty: from the prefix)")
if(KESTRIN_SERVICE_WORKING_DIRECTORY)
  set(kestrin_working_directory "${KESTRIN_SERVICE_WORKING_DIRECTORY}")
else()
  # Under the prefix /usr, GNUInstallDirs puts the configuration in /etc.
  set(kestrin_working_directory "${CMAKE_INSTALL_FULL_SYSCONFDIR}/kestrin")
endif()
if(KESTRIN_SERVICE_UNIT_DIR)
  set(kestrin_unit_dir "${KESTRIN_SERVICE_UNIT_DIR}")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  # Debian 12 still ships units in /lib; systemd reads /usr/local/lib/... for other prefixes.
  set(kestrin_unit_dir "/lib/systemd/system")
else()
  set(kestrin_unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()

set(kestrin_package_name "kestrin-daemon")
set(kestrin_config_file "${kestrin_working_directory}/config/daemon.properties")

# Refuse an install-time prefix that differs from the one the unit was written for.
install(CODE "
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
    message(FATAL_ERROR \"kestrin-daemon was configured for the prefix ${CMAKE_INSTALL_PREFIX}, \"
      \"not \${CMAKE_INSTALL_PREFIX}: reconfigure with -DCMAKE_INSTALL_PREFIX=..., or stage with DESTDIR\")
  endif()")

install(TARGETS kestrin-daemon RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/config/daemon.properties"
  DESTINATION "${kestrin_working_directory}/config")

set(KESTRIN_UNIT_EXEC "${CMAKE_INSTALL_FULL_BINDIR}/kestrin-daemon")
set(KESTRIN_UNIT_WORKDIR "${kestrin_working_directory}")
set(KESTRIN_UNIT_DOC "${CMAKE_INSTALL_FULL_DOCDIR}/README.md")
configure_file("${PROJECT_SOURCE_DIR}/packaging/kestrin-daemon.service.in"
  "${PROJECT_BINARY_DIR}/packaging/kestrin-daemon.service" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/packaging/kestrin-daemon.service"
  DESTINATION "${kestrin_unit_dir}")

install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
# Debian's name for the licence file of a package.
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DOCDIR}"
  RENAME copyright)

# The Debian package. Its maintainer scripts enable and start the unit where systemd runs.
file(WRITE "${PROJECT_BINARY_DIR}/packaging/deb/conffiles" "${kestrin_config_file}\n")
foreach(script postinst prerm postrm)
  configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/${script}"
    "${PROJECT_BINARY_DIR}/packaging/deb/${script}" @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_PACKAGE_NAME "${kestrin_package_name}")
set(CPACK_PACKAGE_VENDOR "the Kestrin daemon authors")
set(CPACK_PACKAGE_CONTACT "the Kestrin daemon authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "guardian daemon that answers HTTP polls with its identification string")
set(CPACK_PACKAGE_DESCRIPTION
  "Kestrin is a guardian service for a server machine. It reads its port from\n"
  "${kestrin_config_file} and answers every HTTP/1.0 and\n"
  "HTTP/1.1 request on that port, IPv4 and IPv6, with one fixed identification\n"
  "string, so a peer polling the port knows the daemon is up.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# Package what cmake --install puts under the configured prefix, nothing more.
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The binary links only the C and C++ runtimes dynamically; dpkg-shlibdeps turns that into versions.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${PROJECT_BINARY_DIR}/packaging/deb/conffiles"
  "${PROJECT_BINARY_DIR}/packaging/deb/postinst"
  "${PROJECT_BINARY_DIR}/packaging/deb/prerm"
  "${PROJECT_BINARY_DIR}/packaging/deb/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
