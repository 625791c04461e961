#!/bin/sh
# dpkg-shlibdeps for a cross build's package, run by CPack in its place (packaging/cross_package.cmake
# names it, with DEB_HOST_ARCH set to the package's architecture). The target's C library and C++
# runtime are the cross toolchain's, in /usr/<triplet>/lib, from packages that dpkg-cross renamed
# (libc6-arm64-cross): their shlibs and symbols files name the library's package on the target
# either with its architecture (libc6:arm64) or by the renamed package (libgcc-s1-arm64-cross).
# Both are turned back into the name the target's own package has (libc6, libgcc-s1); the
# versions stay as those files give them.
set -eu
: "${DEB_HOST_ARCH:?names the package's architecture}"
triplet="$(dpkg-architecture -a "$DEB_HOST_ARCH" -q DEB_HOST_GNU_TYPE 2>/dev/null)"
case " $* " in
  *" -O "*) ;;
  *) exec dpkg-shlibdeps "$@" ;;  # --version, --help
esac
computed="$(dpkg-shlibdeps "-l/usr/$triplet/lib" "$@")"
printf '%s\n' "$computed" | sed -e "s/-$DEB_HOST_ARCH-cross\\b//g" -e "s/:$DEB_HOST_ARCH\\b//g"
