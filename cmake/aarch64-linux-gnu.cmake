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

include("${CMAKE_CURRENT_LIST_DIR}/cross_asio_include.cmake")
set(CMAKE_CXX_FLAGS_INIT "-isystem \"${KESTRIN_ASIO_INCLUDE_DIR}\"")
