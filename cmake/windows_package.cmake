# Windows release packages from the cross build: cpack -G ZIP and cpack -G NSIS.
#
# Both hold, in one folder:
#   kestrin-daemon.exe
#   config/daemon.properties       read beside the .exe, the service's working directory
#   README.md, LICENSE
# The NSIS installer puts that folder in Program Files, registers the service kestrin-daemon
# (automatic start, restarted on failure), adds an inbound firewall rule for its port and
# starts the service; its uninstaller takes all of that away again. The steps it adds to the
# standard installer are in packaging/windows/*.nsh. The Windows Installer package is
# cmake/windows_msi.cmake's.

if(NOT WIN32)
  return()
endif()

set(kestrin_vendor "the Kestrin daemon authors")
set(kestrin_product "Kestrin daemon")

# The version resource (product, company, the project's version, the file's own name and
# description) and the icon, of the program and of the installers' checks.
set(kestrin_icon "${PROJECT_SOURCE_DIR}/packaging/windows/kestrin-daemon.ico")
enable_language(RC)
function(kestrin_version_resource target file_type description)
  get_target_property(folder ${target} SOURCE_DIR)
  set(kestrin_file_type ${file_type})
  set(kestrin_file_description "${description}")
  get_target_property(kestrin_file_internal_name ${target} OUTPUT_NAME)
  if(NOT kestrin_file_internal_name)
    set(kestrin_file_internal_name ${target})
  endif()
  if(file_type STREQUAL "VFT_DLL")
    set(kestrin_file_name "${kestrin_file_internal_name}.dll")
  else()
    set(kestrin_file_name "${kestrin_file_internal_name}.exe")
  endif()
  set(resource "${PROJECT_BINARY_DIR}/${target}.rc")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in" "${resource}" @ONLY)
  target_sources(${target} PRIVATE "${resource}")
  set_source_files_properties("${resource}" DIRECTORY "${folder}" PROPERTIES OBJECT_DEPENDS "${kestrin_icon}")
endfunction()
kestrin_version_resource(kestrin-daemon VFT_APP "${kestrin_product}")
kestrin_version_resource(kestrin-setup VFT_APP "${kestrin_product}: the installers' checks")
kestrin_version_resource(kestrin-setup-dll VFT_DLL "${kestrin_product}: the MSI's checks")
kestrin_sign_after_link(kestrin-daemon)

install(TARGETS kestrin-daemon RUNTIME DESTINATION .)
install(FILES "${PROJECT_SOURCE_DIR}/config/daemon.properties" DESTINATION config)
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION .)

set(CPACK_PACKAGE_NAME "kestrin-daemon")
set(CPACK_PACKAGE_VENDOR "${kestrin_vendor}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "guardian service that answers HTTP polls with its identification string")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "kestrin-daemon-${PROJECT_VERSION}-win64")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_GENERATOR "ZIP;NSIS")
# The values below are written into CPackConfig.cmake as they stand, quotes included.
set(CPACK_VERBATIM_VARIABLES ON)
# A signed program was stripped before it was signed (cmake/windows_signing.cmake).
if(CMAKE_STRIP AND NOT KESTRIN_SIGNING)
  set(CPACK_STRIP_FILES ON)
endif()

# The installers' shared checks, which the installer unpacks for its own use only
# (packaging/windows/setup_checks.nsh): the path of the built kestrin-setup.exe, known once the
# build is generated.
file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/kestrin-setup-path.nsh"
  CONTENT "!define KESTRIN_SETUP_EXE \"$<TARGET_FILE:kestrin-setup>\"\n")

# The installer itself is a 64-bit program (NSIS's amd64 stubs), like the daemon, so that
# $PROGRAMFILES64 and $SYSDIR are the 64-bit folders and no 32-bit layer is needed to run it.
# At the installer's global scope: the target, the values its own steps need, and those steps'
# functions (packaging/windows/globals.nsh).
set(CPACK_NSIS_DEFINES "Target amd64-unicode
  !include \"${PROJECT_BINARY_DIR}/kestrin-setup-path.nsh\"
  !define KESTRIN_IDENTIFICATION \"${kestrin_identification_lower}\"
  !define KESTRIN_INSTALL_KEY \"Software\\${kestrin_vendor}\\kestrin-daemon\"
  !define KESTRIN_UNINSTALL_KEY \"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\kestrin-daemon\"
  !include \"${PROJECT_SOURCE_DIR}/packaging/windows/globals.nsh\"")
# Signed builds sign the installer and its uninstaller as makensis finishes each.
string(APPEND CPACK_NSIS_DEFINES "${KESTRIN_NSIS_SIGNING_DEFINES}")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Kestrin daemon")
set(CPACK_NSIS_PACKAGE_NAME "Kestrin daemon")
set(CPACK_NSIS_DISPLAY_NAME "Kestrin daemon")
# One key for every version, so an upgrade replaces the entry in the list of installed programs.
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "kestrin-daemon")
set(CPACK_NSIS_UNINSTALL_NAME "Uninstall")
# The entry in the list of installed programs: the program's icon and the project's page
# (postinstall.nsh adds the quiet removal and NoModify/NoRepair as numbers).
set(CPACK_NSIS_INSTALLED_ICON_NAME "kestrin-daemon.exe")
set(CPACK_NSIS_URL_INFO_ABOUT "${KESTRIN_HOMEPAGE}")
# The installer stops and replaces an installed version itself, keeping its configuration; the
# standard "uninstall the old version first" would delete that configuration.
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL OFF)

set(kestrin_nsis_dir "${PROJECT_SOURCE_DIR}/packaging/windows")
set(CPACK_NSIS_EXTRA_PREINSTALL_COMMANDS "!include \"${kestrin_nsis_dir}/preinstall.nsh\"")
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "!include \"${kestrin_nsis_dir}/postinstall.nsh\"")
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "!include \"${kestrin_nsis_dir}/uninstall.nsh\"")

include(CPack)
