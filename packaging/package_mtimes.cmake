# Run by cpack after it has staged the files and before it packs them (CPACK_PRE_BUILD_SCRIPTS):
# every file and folder in the package gets SOURCE_DATE_EPOCH as its time, so that two builds of
# one commit give the same package however old their checkouts' files are. (rpmbuild's own clamp
# only lowers times newer than SOURCE_DATE_EPOCH, and leaves the folders as they are: a file older
# than the commit, in a working tree, kept its own time.)
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()
find_program(KESTRIN_FIND find REQUIRED)
find_program(KESTRIN_TOUCH touch REQUIRED)
execute_process(
  COMMAND "${KESTRIN_FIND}" "${CPACK_TEMPORARY_DIRECTORY}" -exec "${KESTRIN_TOUCH}" -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
  COMMAND_ERROR_IS_FATAL ANY)
