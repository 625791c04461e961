# The hardening a distribution builds its packages with (Debian's dpkg-buildflags with
# hardening=+all, Fedora's and RHEL's redhat-hardened-cc1), for every build and not only a
# package's: the daemon parses untrusted bytes from every interface with no time-outs.
#
#   -fstack-protector-strong           canaries in every function with an array or an address taken
#   -D_FORTIFY_SOURCE=3                checked string and memory functions (optimised builds only)
#   -fstack-clash-protection           stack growth probed page by page, never past the guard page
#   -fcf-protection                    Intel CET branch and return markers (x86)
#   -mbranch-protection=standard       their arm64 counterpart: BTI landing pads, signed returns (PAC)
#   -Wformat -Werror=format-security   no format string that is not a literal
#   -Wl,-z,relro,-z,now                relocations resolved at start, then made read-only
#   PIE                                through CMAKE_POSITION_INDEPENDENT_CODE, where the tools support it
#
# Each flag is added only where the compiler or linker takes it. These are the Linux builds'
# (every preset but windows); the mingw-w64 build has hardening of its own. KESTRIN_HARDENING=OFF
# leaves them all out, to measure what they cost.
option(KESTRIN_HARDENING "Build with the distributions' hardening flags" ON)
if(NOT KESTRIN_HARDENING OR WIN32 OR MSVC)
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

# A flag the compiler only warns about (as GCC does for a flag that means nothing for the target)
# counts as missing.
# (-Werror=format-security is taken only beside -Wformat.)
set(CMAKE_REQUIRED_FLAGS "-Werror -Wformat")
foreach(flag IN ITEMS -fstack-protector-strong -fstack-clash-protection -fcf-protection
                      -mbranch-protection=standard -Wformat -Werror=format-security)
  string(MAKE_C_IDENTIFIER "KESTRIN_HAS${flag}" has_flag)
  check_cxx_compiler_flag("${flag}" ${has_flag})
  if(${has_flag})
    add_compile_options("${flag}")
    list(APPEND kestrin_hardening_flags "${flag}")
  endif()
endforeach()
unset(CMAKE_REQUIRED_FLAGS)

# The fortified functions work only where the compiler optimises (the C library warns otherwise).
# Left out under the sanitizers, whose own checks of the same functions they would bypass (ASan
# intercepts memcpy, not __memcpy_chk). -U first: a compiler that defines it already (Ubuntu's,
# Fedora's) would otherwise warn of a redefinition.
if(NOT KESTRIN_SANITIZE)
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")
  list(APPEND kestrin_hardening_flags "-D_FORTIFY_SOURCE=3 (optimised builds)")
endif()

check_linker_flag(CXX "-Wl,-z,relro,-z,now" KESTRIN_HAS_RELRO_NOW)
if(KESTRIN_HAS_RELRO_NOW)
  add_link_options("-Wl,-z,relro,-z,now")
  list(APPEND kestrin_hardening_flags "-Wl,-z,relro,-z,now")
endif()

check_pie_supported(OUTPUT_VARIABLE kestrin_pie_output LANGUAGES CXX)
if(CMAKE_CXX_LINK_PIE_SUPPORTED)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  list(APPEND kestrin_hardening_flags "PIE")
endif()

list(JOIN kestrin_hardening_flags " " kestrin_hardening_text)
message(STATUS "Hardening: ${kestrin_hardening_text}")
