#!/usr/bin/env bash
# Makes the Debian 12 armhf sysroot the cross build compiles and links against and the emulator
# runs in: the armhf twins of the development packages in scripts/packages.txt, with everything
# they depend on, unpacked into one directory.
#
# The packages are resolved by apt for armhf alone, in a state directory of its own (the host's
# package database is never touched), and unpacked with dpkg-deb. That keeps armhf -dev packages
# that cannot be installed beside their amd64 twins (GStreamer's) out of the host, and needs no
# emulated package scripts: a sysroot only needs the files. Each package's control data stays
# under .debs/ too, so dpkg-shlibdeps can compute the armhf package's dependencies.
#
# Usage: armhf-sysroot.sh DIR   (reuses DIR when it was made from the same package list)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sysroot=${1:?usage: armhf-sysroot.sh DIR}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}

# The development packages of the build and the tests (every "-dev" of packages.txt); the tools
# (compiler, cmake, ninja, pkg-config) run on the host.
mapfile -t pkgs < <(grep -E '^[a-z0-9][a-z0-9.+-]*-dev$' "$root/scripts/packages.txt")
pkgs+=(libc6-dev libstdc++-12-dev)
stamp="$(printf '%s\n' "${pkgs[@]}" | sort | tr '\n' ' ')"
if [ -f "$sysroot/.packages" ] && [ "$(cat "$sysroot/.packages")" = "$stamp" ]; then
  exit 0
fi

rm -rf "$sysroot"
state="$sysroot/.apt"
mkdir -p "$state/etc/apt/apt.conf.d" "$state/etc/apt/preferences.d" "$state/etc/apt/sources.list.d" \
  "$state/var/lib/apt/lists/partial" "$state/var/cache/apt/archives/partial" "$state/var/lib/dpkg"
touch "$state/var/lib/dpkg/status"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat >"$state/etc/apt/sources.list" <<LIST
deb [arch=armhf signed-by=$keyring] $mirror bookworm main
deb [arch=armhf signed-by=$keyring] $mirror bookworm-updates main
deb [arch=armhf signed-by=$keyring] $security bookworm-security main
LIST
apt_opts=(-o "Dir=$state" -o "Dir::State::status=$state/var/lib/dpkg/status" -o "Dir::Etc::trusted=/dev/null"
  -o "Dir::Etc::trustedparts=/nonexistent" -o APT::Architecture=armhf -o APT::Architectures::=armhf
  -o APT::Install-Recommends=false -o Debug::NoLocking=true -o quiet=2)
apt-get "${apt_opts[@]}" update
apt-get "${apt_opts[@]}" install --download-only -y "${pkgs[@]}"

mkdir -p "$sysroot/.debs"
for deb in "$state"/var/cache/apt/archives/*.deb; do
  dpkg-deb -x "$deb" "$sysroot"
  name=$(dpkg-deb -f "$deb" Package)
  # Control data of shared-library packages, laid out as package build trees for dpkg-shlibdeps -S.
  members=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
  if grep -qE '^\./(shlibs|symbols)$' <<<"$members"; then
    mkdir -p "$sysroot/.debs/$name"
    dpkg-deb -R "$deb" "$sysroot/.debs/$name"
  fi
done
rm -rf "$state/var/cache/apt/archives"
printf '%s' "$stamp" >"$sysroot/.packages"
echo "armhf sysroot: $(du -sh "$sysroot" | cut -f1) in $sysroot" >&2
