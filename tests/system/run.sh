#!/usr/bin/env bash
# The system test: the package under a booted Debian 12 (QEMU, no network device), with the real
# service manager, sudo and players, the stand-in gateway inside the guest on 127.0.0.1.
# Usage: run.sh --quick|--long PACKAGE.deb   (as root; exit status 1 on any failed check)
#   The package a device installs and the stand-ins built beside it, as CI runs it:
#     bash scripts/package.sh amd64        # release build in build-package-amd64, dist/*.deb
#     bash tests/system/run.sh --quick dist/orvella-agent_<version>_amd64.deb
#   --quick  (CI) install, READY, the device's life, kill -9, the watchdog (20 s idle, 20 s without
#            gateway), stop, least privilege, the hardening's features, the package's players,
#            3 power cuts
#   --long   the same with a minute each for the watchdog, the upgrade from a local file:
#            repository and 10 power cuts
# Environment: ORVELLA_BUILD_DIR  the build that holds standins/kadrel (default: build-package-amd64,
#              package.sh's release build); it must need no library beyond the package's Depends
#              ORVELLA_SYSTEM_CUTS  number of power cuts; ORVELLA_SYSTEM_ACCEL=kvm|tcg overrides
#              the probe; ORVELLA_SYSTEM_KEEP=1 keeps the work directory (disk, console logs)
# The root image is made once and cached (tests/system/image.sh, /var/cache/orvella-system).
set -euo pipefail
mode=${1:?usage: run.sh --quick|--long PACKAGE.deb}
deb=$(realpath "${2:?usage: run.sh --quick|--long PACKAGE.deb}")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${ORVELLA_BUILD_DIR:-$root/build-package-amd64}
case "$mode" in
  --quick) cuts=${ORVELLA_SYSTEM_CUTS:-3}; upgrade=(); idle=20 ;;
  --long) cuts=${ORVELLA_SYSTEM_CUTS:-10}; upgrade=(--upgrade); idle=60 ;;
  *) echo "usage: run.sh --quick|--long PACKAGE.deb" >&2; exit 2 ;;
esac
[ -x "$build/standins/kadrel" ] || { echo "no $build/standins/kadrel: run scripts/package.sh amd64 first" >&2; exit 2; }
echo "package $(basename "$deb"), Depends: $(dpkg-deb -f "$deb" Depends)"
# The guest has the package's dependencies and nothing else: a stand-in that needs a shared
# library none of the package's programs needs cannot start there (the normal build's kadrel
# links {fmt} and Boost.URL as shared libraries; the release build's does not).
needed() { readelf -d "$@" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u; }
unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
mapfile -t elves < <(find "$unpacked" -type f -exec sh -c 'head -c4 "$1" | grep -q "^.ELF"' _ {} \; -print)
extra=$(comm -23 <(needed "$build/standins/kadrel") <(needed "${elves[@]}"))
rm -rf "$unpacked"
if [ -n "$extra" ]; then
  echo "run.sh: $build/standins/kadrel needs libraries the package does not bring:" $extra >&2
  echo "run.sh: use the stand-ins of the package's release build (ORVELLA_BUILD_DIR=build-package-amd64)" >&2
  exit 2
fi
t0=$SECONDS
image=$(bash "$here/image.sh" amd64 "$deb")
echo "image $image ($((SECONDS - t0)) s)"
work=$(mktemp -d /var/tmp/orvella-system.XXXXXX)
if [ "${ORVELLA_SYSTEM_KEEP:-}" = 1 ]; then echo "work directory $work"; else trap 'rm -rf "$work"' EXIT; fi

# The second disk: the package, the guest's driver, the stand-in gateway and the stand-ins.
p=$work/payload
mkdir -p "$p/gateway" "$p/standins"
cp "$deb" "$p/"
cp "$here/guest.py" "$root/tests/package/sudo-l.expected" "$p/"
cp "$root/tests/gateway/gateway.py" "$root/tests/gateway/pki.py" "$p/gateway/"
cp "$build/standins/kadrel" "$root/tests/standins/sceneclip" "$root/tests/standins/tailscale" "$p/standins/"
# A clip for the real VLC (made here: the guest's emulated CPU takes long to encode).
ffmpeg -loglevel error -f lavfi -i testsrc=duration=60:size=320x240:rate=25 -pix_fmt yuv420p "$p/clip.mp4"
if [ ${#upgrade[@]} -gt 0 ]; then
  # A higher version of the same package in a local repository: the upgrade's source.
  version=$(dpkg-deb -f "$deb" Version)+systest1
  mkdir -p "$p/repo" "$work/unpacked"
  dpkg-deb -R "$deb" "$work/unpacked"
  sed -i "s/^Version: .*/Version: $version/" "$work/unpacked/DEBIAN/control"
  dpkg-deb -b --root-owner-group "$work/unpacked" "$p/repo/orvella-agent_${version}_amd64.deb" >/dev/null
  (cd "$p/repo" && dpkg-scanpackages -m . /dev/null >Packages 2>/dev/null)
  echo "$version" >"$p/repo/version"
fi
mkfs.ext4 -q -F -d "$p" "$work/payload.img" "$(( $(du -sm "$p" | cut -f1) + 64 ))M" >/dev/null

/usr/bin/python3 "$here/vm.py" --image "$image" --payload "$work/payload.img" --work "$work" --cuts "$cuts" \
  --idle "$idle" "${upgrade[@]}"
