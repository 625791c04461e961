# Cross-builds a static Windows x86-64 console program with Debian's mingw-w64 (posix threads).
# The posix variant is named explicitly: the plain compiler name may be the win32-threads one,
# which has no std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTRIN_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTRIN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRIN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRIN_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTRIN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime, libgcc and winpthreads go into the .exe, so it needs only system DLLs.
# Hardened: stack canaries in every function with an array or an address taken (libssp, the
# check's runtime, linked in statically too), and an image the loader places at a random high
# address with no executable data pages (the linker's default today, asked for by name).
set(kestrin_mingw_hardening "-fstack-protector-strong")
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-static ${kestrin_mingw_hardening} -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat")

include("${CMAKE_CURRENT_LIST_DIR}/cross_asio_include.cmake")
set(CMAKE_CXX_FLAGS_INIT "${kestrin_mingw_hardening} -isystem \"${KESTRIN_ASIO_INCLUDE_DIR}\"")
