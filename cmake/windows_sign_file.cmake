# Signs one file in place with Authenticode: osslsigncode, SHA-256, the key and certificate from a
# PKCS#12 file, and an RFC 3161 time stamp where a time-stamping URL is given. Run as
#   cmake -DKESTRIN_OSSLSIGNCODE=... -DKESTRIN_SIGN_PKCS12=... -DKESTRIN_SIGN_PASSWORD_FILE=...
#         [-DKESTRIN_SIGN_TIMESTAMP_URL=...] -P windows_sign_file.cmake FILE
# by the build's signing steps (cmake/windows_signing.cmake); the file comes last, so that a
# command can be given it as its last word. The password stays in its file: osslsigncode reads
# it there, so it is on no command line and in no build file.
math(EXPR kestrin_last_argument "${CMAKE_ARGC} - 1")
set(KESTRIN_SIGN_FILE "${CMAKE_ARGV${kestrin_last_argument}}")
if(KESTRIN_SIGN_FILE MATCHES "windows_sign_file[.]cmake$")
  set(KESTRIN_SIGN_FILE "")
endif()
foreach(setting KESTRIN_OSSLSIGNCODE KESTRIN_SIGN_PKCS12 KESTRIN_SIGN_PASSWORD_FILE KESTRIN_SIGN_FILE)
  if(NOT ${setting})
    message(FATAL_ERROR "windows_sign_file.cmake: ${setting} is not set")
  endif()
endforeach()

set(signed "${KESTRIN_SIGN_FILE}.signed")
set(arguments sign -pkcs12 "${KESTRIN_SIGN_PKCS12}" -readpass "${KESTRIN_SIGN_PASSWORD_FILE}" -h sha256
  -n "Kestrin daemon")
if(KESTRIN_SIGN_TIMESTAMP_URL)
  list(APPEND arguments -ts "${KESTRIN_SIGN_TIMESTAMP_URL}")
endif()
file(REMOVE "${signed}")
execute_process(COMMAND "${KESTRIN_OSSLSIGNCODE}" ${arguments} -in "${KESTRIN_SIGN_FILE}" -out "${signed}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  file(REMOVE "${signed}")
  message(FATAL_ERROR "Signing ${KESTRIN_SIGN_FILE} failed (osslsigncode ${status}):\n${output}")
endif()
file(RENAME "${signed}" "${KESTRIN_SIGN_FILE}")
message(STATUS "Signed ${KESTRIN_SIGN_FILE}")
