#!/usr/bin/env bash
# Builds the Debian package for amd64 or armhf: dist/orvella-agent_<version>_<arch>.deb.
# Usage: package.sh amd64|armhf [BUILD_DIR]
#
# With BUILD_DIR (a build of this architecture that has been built, e.g. scripts/build.sh normal's),
# the package is made from that build's programs instead of a release build of its own; CI's
# install test and scripts/armhf.sh do that to save a second compilation of the agent.
#
# A release build (Debian's hardening flags, built for size: ORVELLA_SMALL; no tests or benchmarks) of everything the install
# rules name; the content is whatever they install. The Depends field joins the shared libraries
# that dpkg-shlibdeps finds for every installed program (for armhf, from the armhf sysroot's
# package data) with the outside programs the agent runs (packaging/package.cmake).
set -euo pipefail
# Standard output carries the package's path and nothing else (callers read it as a value): every
# program below writes to standard error, the path goes to descriptor 3.
exec 3>&1 >&2
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:?usage: package.sh amd64|armhf}
bash "$root/scripts/setup.sh"
cross=()
case "$arch" in
  amd64) ;;
  armhf)
    bash "$root/scripts/setup.sh" "$root/scripts/packages-armhf.txt"
    sysroot=$root/build-armhf-sysroot
    bash "$root/scripts/armhf-sysroot.sh" "$sysroot"
    cross=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" -DORVELLA_SYSROOT="$sysroot")
    ;;
  *) echo "unknown architecture $arch (amd64 or armhf)" >&2; exit 2 ;;
esac
[ "$(dpkg --print-architecture)" = amd64 ] || { echo "package.sh runs on an amd64 host" >&2; exit 2; }

prebuilt=${2:+$(realpath "$2")}
dir=${prebuilt:-$root/build-package-$arch}
export DEB_HOST_ARCH=$arch
# The agent takes its build day from __DATE__ (no clock may be earlier); Debian's -Wdate-time warns of
# it for reproducibility, which SOURCE_DATE_EPOCH (the last commit's time, honoured by GCC) gives.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}
cppflags="$(dpkg-buildflags --get CPPFLAGS) -Wno-date-time"
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
# Compiles through ccache and ORVELLA_JOBS as scripts/build.sh does (a cross build is long).
source "$root/scripts/compile-env.sh"
configure() {
  if [ -n "$prebuilt" ]; then
    cmake -S "$root" -B "$dir" -DORVELLA_DEB_ARCH="$arch" "$@" >/dev/null
  else
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVELLA_SMALL=ON -DORVELLA_BENCH=OFF -DORVELLA_TESTS=OFF \
      -DCMAKE_CXX_FLAGS_RELEASE="$cppflags $cxxflags -DNDEBUG" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
      -DORVELLA_DEB_ARCH="$arch" "${cross[@]}" "${launcher[@]}" "$@" >/dev/null
  fi
}
configure
[ -n "$prebuilt" ] || nice ninja -C "$dir" "${jobs[@]}" >&2

# Shared-library dependencies of every installed program.
stage=$dir/stage
rm -rf "$stage"
DESTDIR=$stage cmake --install "$dir" --prefix /usr >/dev/null
mapfile -t elves < <(find "$stage" -type f -exec sh -c 'head -c4 "$1" | grep -q "^.ELF"' _ {} \; -print)
[ ${#elves[@]} -gt 0 ] || { echo "no program installed" >&2; exit 1; }
search=()
if [ "$arch" = armhf ]; then
  for d in "$sysroot"/.debs/*/; do search+=("-S$d"); done
fi
work=$dir/shlibdeps
rm -rf "$work" && mkdir -p "$work/debian"
printf 'Source: orvella-agent\n\nPackage: orvella-agent\nArchitecture: any\n' >"$work/debian/control"
shlibs=$(cd "$work" && dpkg-shlibdeps -O "${search[@]}" "${elves[@]/#/-e}" | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }

configure -DORVELLA_DEB_SHLIBS="$shlibs"
mkdir -p "$root/dist"
(cd "$dir" && cpack -G DEB >&2)
deb=$(ls "$root/dist/orvella-agent_"*"_$arch.deb")
echo "$deb" >&3
