# For the cross toolchains: Asio is header-only, but it lives in the host's /usr/include, which
# must not be searched as a whole (the host's C library headers would shadow the target's). Only
# Asio is linked into a folder of the build tree, KESTRIN_ASIO_INCLUDE_DIR, which the toolchain
# then has searched as a system folder.
set(KESTRIN_ASIO_INCLUDE_DIR "${CMAKE_BINARY_DIR}/asio-include")
if(NOT EXISTS "${KESTRIN_ASIO_INCLUDE_DIR}/asio.hpp")
  if(NOT EXISTS /usr/include/asio.hpp)
    message(FATAL_ERROR "standalone Asio not found in /usr/include (Debian package libasio-dev)")
  endif()
  file(MAKE_DIRECTORY "${KESTRIN_ASIO_INCLUDE_DIR}")
  file(CREATE_LINK /usr/include/asio "${KESTRIN_ASIO_INCLUDE_DIR}/asio" SYMBOLIC)
  file(CREATE_LINK /usr/include/asio.hpp "${KESTRIN_ASIO_INCLUDE_DIR}/asio.hpp" SYMBOLIC)
endif()
