# Cross-builds the Linux daemon for arm64 (aarch64) with Debian's cross toolchain
# (g++-aarch64-linux-gnu), whose C library and C++ runtime live in /usr/aarch64-linux-gnu: the
# machine's own package architectures stay as they are. The tests run under qemu-user, which
# takes that folder as the emulated program's root for its loader and libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KESTRIN_CROSS_TRIPLET aarch64-linux-gnu)
set(KESTRIN_CROSS_ROOT /usr/${KESTRIN_CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${KESTRIN_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KESTRIN_CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH ${KESTRIN_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs, the tests' discovery and the wire tests' daemon run through this.
find_program(KESTRIN_QEMU_AARCH64 qemu-aarch64)
if(NOT KESTRIN_QEMU_AARCH64)
  message(FATAL_ERROR "qemu-aarch64 not found (Debian package qemu-user)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${KESTRIN_QEMU_AARCH64};-L;${KESTRIN_CROSS_ROOT}")

# Asio is header-only, but it lives in the host's /usr/include, which must not be searched as a
# whole (the host's C library headers would shadow the arm64 ones): only Asio is linked into a
# folder of the build tree, searched as a system folder.
set(KESTRIN_ASIO_INCLUDE_DIR "${CMAKE_BINARY_DIR}/asio-include")
if(NOT EXISTS "${KESTRIN_ASIO_INCLUDE_DIR}/asio.hpp")
  if(NOT EXISTS /usr/include/asio.hpp)
    message(FATAL_ERROR "standalone Asio not found in /usr/include (Debian package libasio-dev)")
  endif()
  file(MAKE_DIRECTORY "${KESTRIN_ASIO_INCLUDE_DIR}")
  file(CREATE_LINK /usr/include/asio "${KESTRIN_ASIO_INCLUDE_DIR}/asio" SYMBOLIC)
  file(CREATE_LINK /usr/include/asio.hpp "${KESTRIN_ASIO_INCLUDE_DIR}/asio.hpp" SYMBOLIC)
endif()
set(CMAKE_CXX_FLAGS_INIT "-isystem \"${KESTRIN_ASIO_INCLUDE_DIR}\"")
