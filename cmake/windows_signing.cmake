# Authenticode signing of the Windows build, when asked for:
#   KESTRIN_SIGN_PKCS12          the code-signing key and certificate (.pfx or .p12)
#   KESTRIN_SIGN_PASSWORD_FILE   a file holding the PKCS#12 file's password
#   KESTRIN_SIGN_TIMESTAMP_URL   optional: an RFC 3161 time-stamping server
# The cache holds the two paths only; the password is read from its file each time a file is
# signed. Signed, with Debian's osslsigncode and SHA-256: kestrin-daemon.exe, kestrin-setup.exe and
# kestrin-setup.dll once linked (and stripped first, since stripping a signed file would break its
# signature), so that the ZIP, the NSIS installer and the MSI pack signed files; the NSIS
# installer and its uninstaller (makensis's !finalize and !uninstfinalize); the MSI once built.
# Without both settings the build is unsigned, and configure says so.
#
# What the other Windows files use:
#   KESTRIN_SIGNING                 ON when signing
#   kestrin_sign_after_link(target) signs a program or DLL after each link (called where the
#                                   target is made: the daemon's packaging, the setup folder)
#   KESTRIN_SIGN_COMMAND            the command that signs the file given as its last word (a list)
#   KESTRIN_NSIS_SIGNING_DEFINES    the !finalize lines for the installer's global scope
#   kestrin_stage_binary_command(out target destination)  the command that stages a program for a
#                                   package: stripped where unsigned, copied as signed otherwise

if(NOT WIN32)
  return()
endif()

set(KESTRIN_SIGN_PKCS12 "" CACHE FILEPATH "Authenticode key and certificate (PKCS#12, .pfx/.p12); empty: unsigned")
set(KESTRIN_SIGN_PASSWORD_FILE "" CACHE FILEPATH "A file holding the PKCS#12 file's password (read when signing)")
set(KESTRIN_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamping URL for the signatures (optional)")

set(KESTRIN_SIGNING OFF)
set(KESTRIN_SIGN_COMMAND)
set(KESTRIN_NSIS_SIGNING_DEFINES "")
if(KESTRIN_SIGN_PKCS12 OR KESTRIN_SIGN_PASSWORD_FILE)
  if(NOT KESTRIN_SIGN_PKCS12 OR NOT KESTRIN_SIGN_PASSWORD_FILE)
    message(FATAL_ERROR "Signing needs both KESTRIN_SIGN_PKCS12 and KESTRIN_SIGN_PASSWORD_FILE")
  endif()
  foreach(file KESTRIN_SIGN_PKCS12 KESTRIN_SIGN_PASSWORD_FILE)
    if(NOT IS_ABSOLUTE "${${file}}" OR NOT EXISTS "${${file}}")
      message(FATAL_ERROR "${file}: \"${${file}}\" is not an existing file's absolute path")
    endif()
  endforeach()
  find_program(KESTRIN_OSSLSIGNCODE osslsigncode)
  if(NOT KESTRIN_OSSLSIGNCODE)
    message(FATAL_ERROR "Signing needs osslsigncode (Debian package osslsigncode)")
  endif()
  set(KESTRIN_SIGNING ON)
  set(KESTRIN_SIGN_COMMAND "${CMAKE_COMMAND}" "-DKESTRIN_OSSLSIGNCODE=${KESTRIN_OSSLSIGNCODE}"
    "-DKESTRIN_SIGN_PKCS12=${KESTRIN_SIGN_PKCS12}" "-DKESTRIN_SIGN_PASSWORD_FILE=${KESTRIN_SIGN_PASSWORD_FILE}"
    "-DKESTRIN_SIGN_TIMESTAMP_URL=${KESTRIN_SIGN_TIMESTAMP_URL}"
    -P "${PROJECT_SOURCE_DIR}/cmake/windows_sign_file.cmake")
  # makensis runs these on the finished installer and on the uninstaller it holds (%1), and
  # fails when one does not return 0.
  set(kestrin_nsis_sign "")
  foreach(word IN LISTS KESTRIN_SIGN_COMMAND ITEMS "%1")
    string(APPEND kestrin_nsis_sign "\"${word}\" ")
  endforeach()
  string(STRIP "${kestrin_nsis_sign}" kestrin_nsis_sign)
  set(KESTRIN_NSIS_SIGNING_DEFINES "
  !finalize '${kestrin_nsis_sign}' = 0
  !uninstfinalize '${kestrin_nsis_sign}' = 0")
  if(KESTRIN_SIGN_TIMESTAMP_URL)
    message(STATUS "Authenticode signing: ${KESTRIN_SIGN_PKCS12}, SHA-256, time-stamped by ${KESTRIN_SIGN_TIMESTAMP_URL}")
  else()
    message(STATUS "Authenticode signing: ${KESTRIN_SIGN_PKCS12}, SHA-256, no time stamp")
  endif()
else()
  message(STATUS "Authenticode signing: off, the build is unsigned "
    "(set KESTRIN_SIGN_PKCS12 and KESTRIN_SIGN_PASSWORD_FILE to sign)")
endif()

# Signs the target's file after each link, stripped first where the toolchain strips.
function(kestrin_sign_after_link target)
  if(NOT KESTRIN_SIGNING)
    return()
  endif()
  if(CMAKE_STRIP)
    add_custom_command(TARGET ${target} POST_BUILD COMMAND "${CMAKE_STRIP}" "$<TARGET_FILE:${target}>" VERBATIM)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${KESTRIN_SIGN_COMMAND} "$<TARGET_FILE:${target}>"
    COMMENT "Signing $<TARGET_FILE_NAME:${target}>" VERBATIM)
endfunction()

# The command (a list) that puts a target's file into a package's staging folder: stripped
# where unsigned, as the ZIP and the NSIS installer strip; copied as it is where signed, since it
# was stripped before its signature, which stripping again would break.
function(kestrin_stage_binary_command out target destination)
  if(CMAKE_STRIP AND NOT KESTRIN_SIGNING)
    set(${out} "${CMAKE_STRIP}" -o "${destination}" "$<TARGET_FILE:${target}>" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:${target}>" "${destination}" PARENT_SCOPE)
  endif()
endfunction()
