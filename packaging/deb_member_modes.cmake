# Run by cpack after it has made the Debian package (CPACK_POST_BUILD_SCRIPTS): the package's ar
# members (debian-binary, control.tar.gz, data.tar.gz) get the mode 100644 in their headers, as
# dpkg-deb writes them. CPack writes each member's mode as the file had it, which follows the
# builder's umask (0644 under 022, 0664 under 002), so the same tree would give two packages.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" package_size)
  file(READ "${package}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${package} is not an ar archive")
  endif()
  set(mode_file "${CPACK_TOPLEVEL_DIRECTORY}/deb-member-mode")
  file(WRITE "${mode_file}" "100644  ")
  # Each member: a 60-byte header (name 16, time 12, owner 6, group 6, mode 8, size 10, "`\n"),
  # then its data, padded to an even length.
  set(offset 8)
  while(offset LESS package_size)
    file(READ "${package}" header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    if(NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no ar member header at offset ${offset}")
    endif()
    math(EXPR mode_offset "${offset} + 40")
    execute_process(COMMAND dd "of=${package}" bs=1 "seek=${mode_offset}" count=8 conv=notrunc status=none
      INPUT_FILE "${mode_file}" COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
