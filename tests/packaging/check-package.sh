#!/usr/bin/env bash
# Checks the daemon's Linux packages: two builds of this tree in two folders (the packages'
# prefix /usr), under the umasks 022 and 002, cmake --install into a staging folder, the binary's
# hardening (hardening-check, and every compile and link line's flags), the systemd unit through
# systemd-analyze, the Debian package (contents, control fields, lintian) and the RPM for RHEL 9
# (contents, the folders it owns or requires, no relocation, scriptlets, rpmlint), each
# byte-identical from the two builds, the README's install recipe run as written in a clean copy
# of HEAD, the packaged daemon answering from its installed working directory, and the Debian
# package's life cycle under a real systemd (tests/packaging/check-package-lifecycle.sh). Exits
# non-zero on the first failure.
#
#   check-package.sh                this machine's packages
#   check-package.sh --arch arm64   the arm64 ones, cross-built (cmake/aarch64-linux-gnu.cmake),
#                                   the packaged daemon run under qemu-user; the same checks but
#                                   the README's recipe and the life cycle, which are the native
#                                   build's (tests/arm64/run.sh runs it)
#
# SOURCE_DATE_EPOCH (the packages' time stamps) is the last commit's time unless set.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"

fail() { echo "check-package: FAILED: $*" >&2; exit 1; }
step() { printf '\n== %s ==\n' "$*"; }

# What differs between the architectures: the packages' names for them, the word file(1) uses,
# the control-flow protection flag, and how the build and the packaged daemon are made and run.
native_arch="$(dpkg --print-architecture)"
arch="$native_arch"
if [ "${1:-}" = "--arch" ]; then arch="${2:?--arch names an architecture}"; fi
cross=()
run=()
# dpkg-dev: dpkg-shlibdeps; devscripts: hardening-check; rpm: rpmbuild.
deps=(systemd dpkg-dev lintian rpm rpmlint devscripts file)
case "$arch" in
  amd64) rpm_arch=x86_64 machine="x86-64" cf_flag=-fcf-protection ;;
  arm64) rpm_arch=aarch64 machine="ARM aarch64" cf_flag=-mbranch-protection=standard ;;
  *) fail "no packages are known for the architecture $arch" ;;
esac
if [ "$arch" != "$native_arch" ]; then
  [ "$arch" = arm64 ] || fail "only arm64 packages are cross-built"
  cross=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/aarch64-linux-gnu.cmake")
  run=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
  deps+=(g++-aarch64-linux-gnu qemu-user)
fi
"$root/scripts/install-deps.sh" "${deps[@]}"
echo "architecture: $arch (rpm: $rpm_arch)${cross:+, cross-built, run under ${run[*]}}"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct 2>/dev/null)" ||
    fail "SOURCE_DATE_EPOCH is not set and $root is not a git checkout"
fi
export SOURCE_DATE_EPOCH
echo "SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH"))"

work="$(mktemp -d /tmp/kestrin-package.XXXXXX)"
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

step "two builds of the daemon, in two folders, under the umasks 022 and 002"
# Fresh folders, so that every compile and link line is in the log; two of them, at different
# paths and each built and packed under another umask, so that the packages' comparison below
# covers the build as well as the packing, and the files' and the archives' modes.
build="$work/build-a"
mkdir -p "$work/other"
build_b="$work/other/build-b"
umask_of() { if [ "$1" = "$build" ]; then echo 022; else echo 002; fi; }
for folder in "$build" "$build_b"; do
  echo "$folder: umask $(umask_of "$folder")"
  (umask "$(umask_of "$folder")" &&
    cmake -S "$root" -B "$folder" -G Ninja "${cross[@]}" -DCMAKE_BUILD_TYPE=Release -DKESTRIN_WARNINGS_AS_ERRORS=ON \
      -DKESTRIN_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr) >"$folder.configure.log" ||
    { cat "$folder.configure.log" >&2; fail "configuring $folder"; }
  grep -E -- '-- (Hardening|Package version|systemd unit folder):' "$folder.configure.log"
  (umask "$(umask_of "$folder")" && cmake --build "$folder" -j3 --verbose) >"$folder.build.log" 2>&1 ||
    { tail -n 50 "$folder.build.log" >&2; fail "building in $folder"; }
done
# cpack, in the umask its folder was built under.
pack() {  # pack GENERATOR BUILD-FOLDER OUTPUT-FOLDER
  (umask "$(umask_of "$2")" && cpack -G "$1" --config "$2/CPackConfig.cmake" -B "$3") >"$3.log" 2>&1 ||
    { cat "$3.log" >&2; fail "cpack -G $1 in $2"; }
}

# What the Debian package must hold, and nothing besides (directories aside).
binary=usr/sbin/kestrin-daemon
config=etc/kestrin/config/daemon.properties
unit_dir="$(pkg-config --variable=systemdsystemunitdir systemd)"
unit="${unit_dir#/}/kestrin-daemon.service"
man=usr/share/man/man8/kestrin-daemon.8.gz
firewalld=usr/lib/firewalld/services/kestrin-daemon.xml
ufw=etc/ufw/applications.d/kestrin-daemon
doc=usr/share/doc/kestrin-daemon
expected_files=(
  "$config" "$ufw" "$unit" "$binary" "$firewalld" "$man"
  "$doc/README.md.gz" "$doc/changelog.Debian.gz" "$doc/copyright"
)

step "cmake --install into a staging folder"
stage="$work/stage"
DESTDIR="$stage" cmake --install "$build"
for f in "${expected_files[@]}"; do
  [ -f "$stage/$f" ] || fail "cmake --install did not install /$f"
done
[ -x "$stage/$binary" ] || fail "/$binary is not executable"
cmp -s "$stage/$config" config/daemon.properties || fail "/$config differs from config/daemon.properties"
cmp -s "$stage/$doc/copyright" LICENSE || fail "the installed licence differs from LICENSE"
cmp -s <(gzip -dc "$stage/$doc/README.md.gz") README.md || fail "README.md.gz is not README.md"
readelf -S "$stage/$binary" | grep -q '\.comment' && fail "/$binary still has a .comment section"

step "dynamic libraries of /$binary"
# The build's own objdump, which reads the target's symbol versions.
objdump="$(sed -n 's/^CMAKE_OBJDUMP:FILEPATH=//p' "$build/CMakeCache.txt")"
needed="$("$objdump" -p "$stage/$binary" | awk '$1 == "NEEDED" { print $2 }')"
echo "$needed"
while read -r lib; do
  case "$lib" in
    libc.so.*|libm.so.*|libstdc++.so.*|libgcc_s.so.*|ld-linux*) ;;
    *) fail "the daemon links $lib dynamically: only the C and C++ runtimes are expected" ;;
  esac
done <<<"$needed"
# The RPM's binary is this one: RHEL 9 has glibc 2.34 and GCC 11's C++ runtime.
newest() { "$objdump" -T "$stage/$binary" | grep -oE "\($1_[0-9.]+\)" | tr -d '()' | sort -V | tail -n1; }
for limit in GLIBC_2.34 GLIBCXX_3.4.29 CXXABI_1.3.13; do
  got="$(newest "${limit%%_*}")"
  echo "newest ${limit%%_*} version needed: ${got:-none} (RHEL 9: $limit)"
  [ -z "$got" ] || [ "$(printf '%s\n%s\n' "$got" "$limit" | sort -V | tail -n1)" = "$limit" ] ||
    fail "the daemon needs $got, newer than RHEL 9's $limit"
done

step "hardening of /$binary"
# Control-flow protection (-fcf-protection, on arm64 -mbranch-protection=standard) is compiled in,
# but Debian 12's C library start files (Scrt1.o, crti.o, crtn.o) carry no CET (or BTI) marks, so
# the linker gives no binary of this system the mark hardening-check reads: that one line is "no"
# for every program built here, Debian's own included. Stack-clash protection only shows where a
# function's frame passes a page, which none of the daemon's does ("unknown"; on arm64 also because
# hardening-check disassembles for x86 alone). The compile lines below show both flags everywhere.
hardening-check "$stage/$binary" || true
hardening-check --nocfprotection --quiet "$stage/$binary" || fail "hardening-check: the binary lacks hardening"
# Every compile line, and the link line, as blhc reads a build log.
compile_lines="$(grep -E ' -c .*\.cpp$| -c .*\.cpp ' "$build.build.log" | grep -E '(^| )(/usr/bin/)?([a-z0-9_-]+-)?(c\+\+|g\+\+)' || true)"
[ -n "$compile_lines" ] || fail "no compile lines in the build log"
for flag in -fstack-protector-strong -D_FORTIFY_SOURCE=3 -fstack-clash-protection "$cf_flag" -Wformat \
  -Werror=format-security; do
  missing="$(grep -vE -- " $flag( |$)" <<<"$compile_lines" || true)"
  [ -z "$missing" ] || { echo "$missing" >&2; fail "compile lines without $flag"; }
done
# Position-independent code: -fPIE for the program's own files, -fPIC for the library's.
missing="$(grep -vE -- " -fPI[EC]( |$)" <<<"$compile_lines" || true)"
[ -z "$missing" ] || { echo "$missing" >&2; fail "compile lines without -fPIE or -fPIC"; }
link_line="$(grep -E ' -o kestrin-daemon( |$)' "$build.build.log" | tail -n1)"
for flag in -Wl,-z,relro,-z,now -pie; do
  [[ " $link_line " == *" $flag "* ]] || { echo "$link_line" >&2; fail "the link line lacks $flag"; }
done
echo "all $(wc -l <<<"$compile_lines") compile lines and the link line carry the hardening flags"

step "systemd unit /$unit"
cat "$stage/$unit"
# The unit must keep these settings; systemd-analyze checks that they parse, not that they are there.
required_settings=(
  "Documentation=man:kestrin-daemon(8)"
  "Type=notify"
  "NotifyAccess=main"
  "ExecStart=/$binary"
  "WorkingDirectory=/etc/kestrin"
  "Restart=always"
  "RestartSec=5s"
  "LimitNOFILE=1048576"
  "DynamicUser=yes"
  "AmbientCapabilities=CAP_NET_BIND_SERVICE"
  "CapabilityBoundingSet=CAP_NET_BIND_SERVICE"
  "NoNewPrivileges=yes"
  "ProtectSystem=strict"
  "PrivateTmp=yes"
  "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6"
  "SystemCallFilter=@system-service"
  "SystemCallFilter=~@privileged @resources"
  "WantedBy=multi-user.target"
)
for setting in "${required_settings[@]}"; do
  grep -qxF "$setting" "$stage/$unit" || fail "the unit lacks $setting"
done
# The unit's working directory must be where the configuration was installed.
[ -f "$stage/etc/kestrin/config/daemon.properties" ] || fail "WorkingDirectory has no config/daemon.properties"

# systemd-analyze verify insists that ExecStart names an executable that exists, and with --root
# it also wants systemd's own targets inside that root. So the unit is verified as a copy whose
# two paths point into the staging folder; the diff shows that nothing else was changed.
verify_dir="$work/verify"
mkdir -p "$verify_dir"
sed -e "s|^ExecStart=/|ExecStart=$stage/|" -e "s|^WorkingDirectory=/|WorkingDirectory=$stage/|" \
  "$stage/$unit" >"$verify_dir/kestrin-daemon.service"
echo "-- the verified copy differs from the installed unit only in:"
diff "$stage/$unit" "$verify_dir/kestrin-daemon.service" || true
verify_log="$work/verify.log"
if ! (cd "$work" && systemd-analyze verify --man=no "$verify_dir/kestrin-daemon.service") >"$verify_log" 2>&1; then
  cat "$verify_log" >&2
  fail "systemd-analyze verify rejected the unit"
fi
# Warnings do not change the exit status, so any output at all is a failure.
[ -s "$verify_log" ] && { cat "$verify_log" >&2; fail "systemd-analyze verify reported problems"; }
echo "systemd-analyze verify: no problems"
security_log="$work/security.log"
# The threshold is in tenths of the exposure level printed: 14 fails anything above 1.4, the
# unit's level, so that no change of it loosens the sandbox unnoticed.
if ! systemd-analyze security --offline=yes --threshold=14 "$verify_dir/kestrin-daemon.service" >"$security_log" 2>&1; then
  cat "$security_log" >&2
  fail "the unit's exposure level is above 1.4"
fi
grep 'Overall exposure' "$security_log"

step "the firewall files"
python3 - "$stage/$firewalld" "$stage/$ufw" <<'EOF'
import configparser, sys
import xml.etree.ElementTree as ET
service = ET.parse(sys.argv[1]).getroot()
ports = [(p.get("protocol"), p.get("port")) for p in service.findall("port")]
assert service.tag == "service" and service.findtext("short") and ports == [("tcp", "8080")], ports
profile = configparser.ConfigParser()
profile.read(sys.argv[2])
assert profile.sections() == ["Kestrin daemon"] and profile["Kestrin daemon"]["ports"] == "8080/tcp"
print("firewalld service kestrin-daemon and ufw profile \"Kestrin daemon\": TCP port 8080")
EOF

step "cpack -G DEB, from both builds (umasks 022 and 002)"
pack DEB "$build" "$work/deb-a"
pack DEB "$build_b" "$work/deb-b"
deb="$(ls "$work"/deb-a/kestrin-daemon_*.deb)"
deb_b="$(ls "$work"/deb-b/kestrin-daemon_*.deb)"
echo "package: $(basename "$deb")"
cmp "$deb" "$deb_b" || fail "the two builds' Debian packages differ (other folders, umasks 022 and 002)"
echo "the two builds' Debian packages are byte-identical: $(sha256sum "$deb" | cut -d' ' -f1)"
# dpkg-deb writes every ar member as 100644; so must the package, whatever the umask.
modes="$(python3 - "$deb" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
offset, modes = 8, []
while offset < len(data):
    header = data[offset:offset + 60]
    modes.append(header[:16].decode().strip() + " " + header[40:48].decode().strip())
    size = int(header[48:58])
    offset += 60 + size + size % 2
print(", ".join(modes))
EOF
)"
echo "ar members: $modes"
[ "$modes" = "debian-binary 100644, control.tar.gz 100644, data.tar.gz 100644" ] ||
  fail "the package's ar members are not debian-binary, control.tar.gz and data.tar.gz, each 100644"

step "dpkg-deb -c $(basename "$deb")"
dpkg-deb -c "$deb"
listed="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort)"
wanted="$(printf '%s\n' "${expected_files[@]}" | sort)"
[ "$listed" = "$wanted" ] || { diff <(echo "$wanted") <(echo "$listed") >&2 || true; fail "the package's files are not the expected ones"; }

step "package control fields"
dpkg-deb -f "$deb" Package Version Architecture Maintainer Homepage Depends
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "the package's architecture is not $arch"
[ "$(basename "$deb")" = "kestrin-daemon_$(dpkg-deb -f "$deb" Version)_$arch.deb" ] ||
  fail "$(basename "$deb") is not named kestrin-daemon_VERSION_$arch.deb"
[ "$(dpkg-deb -f "$deb" Version)" = "$(sed -n '1s/^kestrin-daemon (\([^)]*\)).*/\1/p' packaging/changelog)" ] ||
  fail "the package's version is not packaging/changelog's latest"
depends="$(dpkg-deb -f "$deb" Depends)"
depends_names=" $(sed -e 's/([^)]*)//g' -e 's/,/ /g' <<<"$depends" | tr -s ' ') "
for dep in libc6 libstdc++6 init-system-helpers; do
  [[ "$depends_names" == *" $dep "* ]] || fail "Depends lacks $dep"
done
# The target's own package names: no cross toolchain's package (libc6-arm64-cross) and no
# architecture qualifier (libc6:arm64), which packaging/cross_shlibdeps.sh turns back.
[[ "$depends" != *-cross* && "$depends" != *:* ]] || fail "Depends names a cross toolchain's package: $depends"
# The C library's version is at least the newest one whose symbols the binary takes.
libc_floor="$(sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p' <<<"$depends")"
glibc_needed="$(newest GLIBC)"
[ -n "$libc_floor" ] && [ "$(printf '%s\n%s\n' "${glibc_needed#GLIBC_}" "$libc_floor" | sort -V | tail -n1)" = "$libc_floor" ] ||
  fail "Depends' libc6 (>= ${libc_floor:-?}) is older than the binary's $glibc_needed"
echo "libc6 (>= $libc_floor) covers the binary's newest C library version, $glibc_needed"
conffiles="$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)"
for f in "$config" "$ufw"; do
  grep -qxF "/$f" <<<"$conffiles" || fail "/$f is not a conffile"
done
echo "conffiles: $(echo $conffiles)"

step "lintian $(basename "$deb")"
lintian --fail-on error,warning --display-level '>=warning' "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error,warning "$deb" >/dev/null 2>&1 || fail "lintian reports errors or warnings"
echo "lintian: no errors, no warnings"

step "cpack -G RPM (RHEL 9 and later), from both builds (umasks 022 and 002)"
for folder in "$build" "$build_b"; do
  (umask "$(umask_of "$folder")" && cmake "$folder" -DKESTRIN_PACKAGE=RPM && cmake --build "$folder" -j3) >/dev/null
done
pack RPM "$build" "$work/rpm-a"
pack RPM "$build_b" "$work/rpm-b"
rpm="$(ls "$work"/rpm-a/kestrin-daemon-*.rpm)"
echo "package: $(basename "$rpm")"
cmp "$rpm" "$(ls "$work"/rpm-b/kestrin-daemon-*.rpm)" || fail "the two builds' RPMs differ"
echo "the two builds' RPMs are byte-identical: $(sha256sum "$rpm" | cut -d' ' -f1)"
rpm -qp --qf '%{NAME} %{VERSION}-%{RELEASE} %{ARCH}, License: %{LICENSE}, Packager: %{PACKAGER}, URL: %{URL}\n' "$rpm"
[ "$(rpm -qp --qf '%{ARCH}' "$rpm")" = "$rpm_arch" ] || fail "the RPM's architecture is not $rpm_arch"
[ "$(basename "$rpm")" = "kestrin-daemon-$(rpm -qp --qf '%{VERSION}-%{RELEASE}' "$rpm").$rpm_arch.rpm" ] ||
  fail "$(basename "$rpm") is not named kestrin-daemon-VERSION.$rpm_arch.rpm"
# rpmbuild records file(1)'s word for each file.
rpm_binary_class="$(rpm -qp --qf '[%{FILENAMES}: %{FILECLASS}\n]' "$rpm" | sed -n "s|^/$binary: ||p")"
echo "/$binary in the RPM: $rpm_binary_class"
[[ "$rpm_binary_class" == *", $machine,"* ]] || fail "the RPM's /$binary is not a $machine program"
[ "$(rpm -qp --qf '%{LICENSE}' "$rpm")" = MIT ] || fail "the RPM's licence is not MIT"
rpm -qlvp "$rpm"
# The Debian package's files, less the ufw profile (RHEL has no ufw), with RHEL's unit folder,
# README and licence.
rpm_license=usr/share/licenses/kestrin-daemon/LICENSE
rpm_expected="$(printf '%s\n' "$binary" "$config" usr/lib/systemd/system/kestrin-daemon.service "$man" "$firewalld" \
  "$doc/README.md" "$rpm_license" | sort)"
rpm_files="$(rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm" | awk '$1 !~ /^d/ { print substr($2, 2) }' | sort)"
[ "$rpm_files" = "$rpm_expected" ] ||
  { diff <(echo "$rpm_expected") <(echo "$rpm_files") >&2 || true; fail "the RPM's files are not the expected ones"; }
# The folders it owns are its own; every other folder it puts a file in belongs to a package it
# requires, or to filesystem, which every RHEL has (RHEL 9's owners).
owned_dirs="$(rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm" | awk '$1 ~ /^d/ { print $2 }' | sort | tr '\n' ' ')"
[ "$owned_dirs" = "/etc/kestrin /etc/kestrin/config /usr/share/doc/kestrin-daemon /usr/share/licenses/kestrin-daemon " ] ||
  fail "the RPM owns other folders than its own: $owned_dirs"
declare -A folder_owner=(
  [/etc]=filesystem [/usr]=filesystem [/usr/sbin]=filesystem [/usr/lib]=filesystem [/usr/share]=filesystem
  [/usr/share/doc]=filesystem [/usr/share/licenses]=filesystem [/usr/share/man]=filesystem
  [/usr/share/man/man8]=filesystem
  [/usr/lib/systemd]=systemd [/usr/lib/systemd/system]=systemd
  [/usr/lib/firewalld]=firewalld-filesystem [/usr/lib/firewalld/services]=firewalld-filesystem
)
requires=" $(rpm -qp --requires "$rpm" | awk '{ print $1 }' | sort -u | tr '\n' ' ') "
while read -r file; do
  folder="$(dirname "/$file")"
  while [ "$folder" != / ]; do
    if [[ " $owned_dirs " != *" $folder "* ]]; then
      owner="${folder_owner[$folder]:-}"
      [ -n "$owner" ] || fail "/$file: the RPM neither owns $folder nor knows which package does"
      [ "$owner" = filesystem ] || [[ "$requires" == *" $owner "* ]] ||
        fail "/$file: $folder belongs to $owner, which the RPM does not require (it requires:$requires)"
    fi
    folder="$(dirname "$folder")"
  done
done <<<"$rpm_files"
echo "folders: its own are $owned_dirs; the others are filesystem's, systemd's and firewalld-filesystem's, which it requires"
rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$rpm" | grep -qx "cn /$config" ||
  fail "/$config is not %config(noreplace) in the RPM"
rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$rpm" | grep -qx "l /$rpm_license" ||
  fail "/$rpm_license is not %license in the RPM"
# Not relocatable: the unit names the binary by its path, so rpm --relocate must refuse.
prefixes="$(rpm -qp --qf '%{PREFIXES}' "$rpm")"
[ "$prefixes" = "(none)" ] || fail "the RPM declares a Prefix, so it could be relocated: $prefixes"
# rpm itself refuses to move it (a trial install into an empty root, which installs nothing).
relocate_root="$work/relocate-root"
mkdir -p "$relocate_root"
if rpm --root "$relocate_root" --nodeps --noscripts --test -i --relocate /usr=/opt/k "$rpm" >"$work/relocate.log" 2>&1 ||
  ! grep -q 'is not relocatable' "$work/relocate.log"; then
  cat "$work/relocate.log" >&2
  fail "rpm --relocate /usr=/opt/k does not refuse the RPM"
fi
grep 'is not relocatable' "$work/relocate.log"
[ "$(rpm -qp --qf '%{GROUP}' "$rpm")" = Unspecified ] || fail "the RPM has a Group tag: $(rpm -qp --qf '%{GROUP}' "$rpm")"
echo "no Prefix (not relocatable), no Group"
rpm -qp --scripts "$rpm" >"$work/rpm-scripts.txt"
for helper in "install-system-units kestrin-daemon.service" "remove-system-units kestrin-daemon.service" \
  "mark-restart-system-units kestrin-daemon.service"; do
  grep -qF "systemd-update-helper $helper" "$work/rpm-scripts.txt" ||
    { cat "$work/rpm-scripts.txt" >&2; fail "the RPM's scriptlets lack systemd-update-helper $helper"; }
done
echo "scriptlets: %systemd_post, %systemd_preun, %systemd_postun_with_restart"

step "rpmlint $(basename "$rpm")"
rpmlint -c "$root/packaging/rpm/rpmlint.toml" "$rpm" | tee "$work/rpmlint.log" || true
grep -qE ' 0 errors, ' "$work/rpmlint.log" || fail "rpmlint reports errors"

step "the README's install recipe, run as written in a clean copy of HEAD"
# The commands are README.md's own (the sh block under "### Linux"), read from it here so that the
# recipe and its check cannot drift apart, and run line by line in a fresh clone of this commit,
# as a reader would paste them. Two lines are not run: "sudo apt-get install ./PACKAGE.deb" would
# install the package on this machine, and the curl after it asks the daemon so installed. Of
# those, this checks that the package exists where the line says; installing it, and its answer,
# are the life cycle's to check (below, under systemd in a container).
if [ -n "${cross[*]}" ]; then
  echo "not run for $arch: the README's recipe is the native build's"
elif ! head="$(git -C "$root" rev-parse --verify -q HEAD)"; then
  echo "not a git checkout: the recipe (which dates the packages by the last commit) is not run"
else
  clean="$work/readme"
  git clone -q --shared --no-checkout "$root" "$clean"
  git -C "$clean" checkout -q --detach "$head"
  recipe="$(awk '/^### / { linux = ($0 == "### Linux") } linux && /^```sh$/ { block = 1; next }
    block && /^```$/ { exit } block' "$clean/README.md")"
  grep -q 'cpack -G DEB' <<<"$recipe" || fail "README.md has no sh block under \"### Linux\" that runs cpack -G DEB"
  sed 's/^/  /' <<<"$recipe"
  script="$work/readme-recipe.sh"
  installed_deb=""
  {
    echo 'set -e'
    while IFS= read -r line; do
      case "$line" in
        "sudo apt-get install ./"*.deb)
          installed_deb="$(awk '{ print $4 }' <<<"$line")"
          printf 'echo "not run here (the life cycle installs it): %s"\n' "$line"
          printf '[ -f %q ] || { echo "there is no %s" >&2; exit 1; }\n' "$installed_deb" "$installed_deb" ;;
        curl\ *) printf 'echo "not run here (the life cycle asks the installed daemon): %s"\n' "$line" ;;
        sudo\ *) fail "README.md's recipe has a sudo line this check does not know: $line" ;;
        *) printf '%s\n' "$line" ;;
      esac
    done <<<"$recipe"
  } >"$script"
  [ -n "$installed_deb" ] || fail "README.md's recipe installs no package with sudo apt-get install ./....deb"
  # The packages the recipe's comments say it makes (# build/...).
  made=($(grep -oE '# build/[^ ]+\.(deb|rpm)' <<<"$recipe" | cut -c3- || true))
  for package in "${made[@]}"; do
    printf '[ -f %q ] || { echo "there is no %s, which the recipe says it makes" >&2; exit 1; }\n' \
      "$package" "$package" >>"$script"
  done
  # The recipe's own builds take no more processors than this check's.
  (cd "$clean" && CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-3}" bash "$script") \
    >"$work/readme-recipe.log" 2>&1 || { tail -n 40 "$work/readme-recipe.log" >&2; fail "the README's install recipe failed"; }
  grep '^not run here' "$work/readme-recipe.log"
  echo "the recipe ran, and made ${made[*]}"
  # Of a committed tree, dated by its commit, they are the packages checked above.
  if [ -z "$(git -C "$root" status --porcelain)" ] &&
    [ "$SOURCE_DATE_EPOCH" = "$(git -C "$root" log -1 --format=%ct)" ]; then
    for package in "${made[@]}"; do
      case "$package" in *.deb) checked="$deb" ;; *) checked="$rpm" ;; esac
      cmp "$clean/$package" "$checked" || fail "the README's $package differs from the package checked above"
    done
    echo "each is byte-identical to the package checked above"
  else
    echo "(uncommitted changes, or SOURCE_DATE_EPOCH is not the commit's time: not compared with the packages above)"
  fi
fi

step "the packaged daemon, started from its installed working directory"
installed="$work/root"
dpkg -x "$deb" "$installed"
file "$installed/$binary"
file -b "$installed/$binary" | grep -qF ", $machine," || fail "the Debian package's /$binary is not a $machine program"
grep -qx 'port=8080' "$installed/$config" || fail "the packaged configuration does not say port=8080"
expected_body="$(printf 'Kestrin daemon' | md5sum | cut -d' ' -f1)"

# Picks a port below the usual ephemeral range (where busy clients on this machine take theirs)
# that can be bound on the wildcard address now, as the daemon will bind it.
pick_port() {
  python3 - <<'EOF'
import random, socket
for _ in range(200):
    port = random.randrange(20000, 32000)
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::", port))
    except OSError:
        continue
    print(port)
    break
else:
    raise SystemExit("no free port found")
EOF
}

# Waits for the daemon to answer on 127.0.0.1, then checks one answer. Exit status 3: the daemon
# reported that its port was taken in the meantime.
probe() {
  python3 - "$1" "$expected_body" "$work/daemon.err" <<'EOF'
import socket, sys, time
port, expected, err_path = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3]
conn = None
for attempt in range(100):  # up to ten seconds for the daemon to start listening
    try:
        conn = socket.create_connection(("127.0.0.1", port), timeout=5)
        break
    except OSError:
        with open(err_path, "rb") as err:
            if b"bind: Address already in use" in err.read():
                sys.exit(3)
        time.sleep(0.1)
if conn is None:
    sys.exit("nothing listens on 127.0.0.1:%d" % port)
with conn:
    conn.sendall(b"GET /check-package HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    answer = b""
    while chunk := conn.recv(4096):  # the daemon closes after the answer, as asked
        answer += chunk
head, _, body = answer.partition(b"\r\n\r\n")
status = head.split(b"\r\n")[0]
print("answer:", status.decode(), "/", body.decode(errors="replace"))
if not status.startswith(b"HTTP/1.1 200 ") or body != expected:
    sys.exit("expected 200 with %s" % expected.decode())
EOF
}

# The shipped port 8080 may be taken on this machine, so the throw-away extracted copy of the
# configuration is given a free port instead; the binary and the working directory stay as
# installed. A port taken between the pick and the daemon's bind gets another try, five at most.
answered=""
for attempt in 1 2 3 4 5; do
  port="$(pick_port)"
  printf 'port=%s\n' "$port" >"$installed/$config"
  echo "working directory: $installed/etc/kestrin, port $port"
  (cd "$installed/etc/kestrin" && exec "${run[@]}" "$installed/$binary") 2>"$work/daemon.err" &
  daemon_pid=$!
  status=0
  probe "$port" || status=$?
  if [ "$status" -eq 0 ]; then answered=yes; break; fi
  cat "$work/daemon.err" >&2
  kill "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=""
  [ "$status" -eq 3 ] || fail "the packaged daemon did not answer as expected"
  echo "port $port was taken meanwhile; trying another"
done
[ -n "$answered" ] || fail "the packaged daemon found no free port in five tries"
grep -qx 'The daemons have started successfully and are protecting the server.' "$work/daemon.err" ||
  { cat "$work/daemon.err" >&2; fail "the daemon did not write its start message"; }
echo "standard error: $(head -n1 "$work/daemon.err")"
kill "$daemon_pid"
wait "$daemon_pid" 2>/dev/null || true
daemon_pid=""

step "the Debian package's life cycle under systemd"
if [ -n "${cross[*]}" ]; then
  # An arm64 systemd in the container would need qemu-user registered with binfmt_misc, which is
  # the whole machine's setting; the unit and the scripts are the same files as the native package's.
  echo "not run for $arch: the container's systemd would be an emulated one (the native check runs it)"
else
  "$root/tests/packaging/check-package-lifecycle.sh" "$deb" "$build"
fi

printf '\ncheck-package: %s: the hardened binary, the unit, both packages (reproducible, lint-clean), the packaged daemon%s are all as expected\n' \
  "$arch" "$([ -n "${cross[*]}" ] || echo " and its life cycle")"
