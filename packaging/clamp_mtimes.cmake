# Run by cpack after it has staged the files and before it packs them (CPACK_PRE_BUILD_SCRIPTS):
# no file or folder in the package is newer than SOURCE_DATE_EPOCH, so that two builds of one
# commit give the same package. (rpmbuild's own clamp leaves the folders as they are.)
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()
find_program(KESTRIN_FIND find REQUIRED)
find_program(KESTRIN_TOUCH touch REQUIRED)
execute_process(
  COMMAND "${KESTRIN_FIND}" "${CPACK_TEMPORARY_DIRECTORY}" -newermt "@$ENV{SOURCE_DATE_EPOCH}"
    -exec "${KESTRIN_TOUCH}" -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
  COMMAND_ERROR_IS_FATAL ANY)
