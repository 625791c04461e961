# The Windows Installer package: cmake --build --preset windows --target msi gives
# kestrin-daemon-<version>-win64.msi in the build folder, built by wixl and msibuild (Debian's
# msitools) from packaging/windows/kestrin-daemon.wxs with packaging/windows/build-msi.sh. The
# files and the package's settings other than its version are staged in msi/ in the build
# folder, so that a package of another version (as the upgrade test builds) is one call of that
# script.

if(NOT WIN32)
  return()
endif()

find_program(KESTRIN_WIXL wixl)
find_program(KESTRIN_MSIBUILD msibuild)
if(NOT KESTRIN_WIXL OR NOT KESTRIN_MSIBUILD)
  message(STATUS "wixl or msibuild not found: no msi target (Debian's msitools has them)")
  return()
endif()

# The port a fresh configuration gets: the shipped configuration's.
file(STRINGS "${PROJECT_SOURCE_DIR}/config/daemon.properties" kestrin_shipped_port_line REGEX "^port=[0-9]+$")
string(REGEX REPLACE "^port=" "" kestrin_shipped_port "${kestrin_shipped_port_line}")
if(NOT kestrin_shipped_port MATCHES "^[0-9]+$")
  message(FATAL_ERROR "config/daemon.properties: no port=<number> line for the package")
endif()


# The program in the package is stripped, as in the ZIP and the NSIS installer.
set(kestrin_msi_stage "${PROJECT_BINARY_DIR}/msi")
set(kestrin_msi_program "${kestrin_msi_stage}/kestrin-daemon.exe")
set(kestrin_msi_defines "${kestrin_msi_stage}/msi-defines.wxi")
file(CONFIGURE OUTPUT "${kestrin_msi_defines}" @ONLY CONTENT [[<?xml version="1.0" encoding="utf-8"?>
<Include>
  <?define Vendor="@CPACK_PACKAGE_VENDOR@"?>
  <?define DefaultPort="@kestrin_shipped_port@"?>
  <?define ProjectUrl="@KESTRIN_HOMEPAGE@"?>
</Include>
]])

set(kestrin_msi_source "${PROJECT_SOURCE_DIR}/packaging/windows/kestrin-daemon.wxs")
set(kestrin_msi "${PROJECT_BINARY_DIR}/kestrin-daemon-${PROJECT_VERSION}-win64.msi")
kestrin_stage_binary_command(kestrin_msi_stage_program kestrin-daemon "${kestrin_msi_program}")
# The custom actions' DLL (packaging/windows/setup), from the Binary table, staged the same way.
set(kestrin_msi_setup_dll "${kestrin_msi_stage}/kestrin-setup.dll")
kestrin_stage_binary_command(kestrin_msi_stage_setup_dll kestrin-setup-dll "${kestrin_msi_setup_dll}")
# A signed build signs the package once it is built (cmake/windows_signing.cmake).
if(KESTRIN_SIGNING)
  set(kestrin_msi_sign COMMAND ${KESTRIN_SIGN_COMMAND} "${kestrin_msi}")
endif()
add_custom_command(OUTPUT "${kestrin_msi}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${kestrin_msi_stage}"
  COMMAND ${kestrin_msi_stage_program}
  COMMAND ${kestrin_msi_stage_setup_dll}
  COMMAND "${CMAKE_COMMAND}" -E copy "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE"
          "${PROJECT_SOURCE_DIR}/packaging/windows/kestrin-daemon.ico" "${kestrin_msi_stage}"
  COMMAND bash "${PROJECT_SOURCE_DIR}/packaging/windows/build-msi.sh" "${kestrin_msi_stage}" "${PROJECT_VERSION}" "${kestrin_msi}"
  ${kestrin_msi_sign}
  WORKING_DIRECTORY "${kestrin_msi_stage}"
  DEPENDS kestrin-daemon kestrin-setup-dll "${kestrin_msi_source}" "${PROJECT_SOURCE_DIR}/packaging/windows/build-msi.sh" "${kestrin_msi_defines}"
          "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_SOURCE_DIR}/packaging/windows/kestrin-daemon.ico"
  COMMENT "Building the Windows Installer package kestrin-daemon-${PROJECT_VERSION}-win64.msi"
  VERBATIM)
add_custom_target(msi DEPENDS "${kestrin_msi}")
