# Read by cpack before it packs a cross build (CPACK_PROJECT_CONFIG_FILE, set by cmake/install.cmake):
# the Debian package's Depends are computed against the target's libraries, those of the cross
# toolchain, by packaging/cross_shlibdeps.sh in dpkg-shlibdeps' place.
set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
set(SHLIBDEPS_EXECUTABLE "${CPACK_KESTRIN_CROSS_SHLIBDEPS}")
