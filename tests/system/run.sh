#!/usr/bin/env bash
# The system test: the package under a booted Debian 12 (QEMU, no network device), with the real
# service manager, sudo and players, the stand-in gateway inside the guest on 127.0.0.1.
# Usage: run.sh --quick|--long PACKAGE.deb   (as root; exit status 1 on any failed check)
#   The package a device installs and the stand-ins built beside it, as CI runs it:
#     bash scripts/package.sh amd64        # release build in build-package-amd64, dist/*.deb
#     bash tests/system/run.sh --quick dist/orvella-agent_<version>_amd64.deb
#   --quick  (CI) install, READY, the device's life, kill -9, the watchdog (20 s idle, 20 s without
#            gateway), stop, least privilege and the VPN key kept out of the journal, the
#            hardening's features, the package's players, two judged upgrades (a release that exits
#            at its start: rolled back; a good one: committed), 3 power cuts
#   --long   the same with a minute each for the watchdog, the upgrades: exits at start (twice: the
#            failed version asked again), never connects, crashes after 20 s, good; 10 power cuts,
#            then one during dpkg's unpack and one during the judge's health wait
# Environment: ORVELLA_BUILD_DIR  the build that holds standins/kadrel (default: build-package-amd64,
#              package.sh's release build); it must need no library beyond the package's Depends
#              ORVELLA_SYSTEM_CUTS  number of power cuts; ORVELLA_SYSTEM_UPGRADES  the upgrade
#              cases (comma-separated; empty: none); ORVELLA_SYSTEM_ACCEL=kvm|tcg overrides
#              the probe; ORVELLA_SYSTEM_KEEP=1 keeps the work directory (disk, console logs)
# The root image is made once and cached (tests/system/image.sh, /var/cache/orvella-system).
set -euo pipefail
mode=${1:?usage: run.sh --quick|--long PACKAGE.deb}
deb=$(realpath "${2:?usage: run.sh --quick|--long PACKAGE.deb}")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${ORVELLA_BUILD_DIR:-$root/build-package-amd64}
case "$mode" in
  --quick) cuts=${ORVELLA_SYSTEM_CUTS:-3}; upgrade_cases=exit1,good; upgrade_cuts=; idle=20 ;;
  --long) cuts=${ORVELLA_SYSTEM_CUTS:-10}; upgrade_cases=exit1,exit1again,noconnect,crash20,good
    upgrade_cuts=1; idle=60 ;;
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
# The upgrade's releases: the package repacked with a higher version (and, for the broken ones,
# another /usr/bin/orvella-agent), each alone in a local repository repos/<case>.
version=$(dpkg-deb -f "$deb" Version)
repack() {  # repack CASE VERSION
  local dir=$work/unpacked-$1 bin
  rm -rf "$dir"
  dpkg-deb -R "$deb" "$dir"
  sed -i "s/^Version: .*/Version: $2/" "$dir/DEBIAN/control"
  bin=$dir/usr/bin/orvella-agent
  case "$1" in
    exit1) printf '#!/bin/sh\n# A release that exits at its start.\nexit 1\n' >"$bin" ;;
    noconnect)  # runs, tells the service manager it is ready and keeps its watchdog fed, never connects
      cat >"$bin" <<'PY'
#!/usr/bin/python3
import os, socket, time
def notify(text):
    addr = os.environ.get("NOTIFY_SOCKET", "")
    if addr.startswith("@"):
        addr = "\0" + addr[1:]
    if addr:
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(text.encode(), addr)
notify("READY=1")
while True:
    time.sleep(2)
    notify("WATCHDOG=1")
PY
      ;;
    crash20)  # the real agent (it connects and writes its health mark), killed by SIGSEGV after 20 s
      mv "$bin" "$dir/usr/lib/orvella-agent/orvella-agent.real"
      printf '#!/bin/sh\n(sleep 20; kill -SEGV $$) &\nexec /usr/lib/orvella-agent/orvella-agent.real "$@"\n' >"$bin"
      ;;
    unpack)  # a good release with 64 MiB more to unpack: dpkg is caught while it unpacks
      mkdir -p "$dir/usr/share/orvella-agent-ballast"
      head -c 64M /dev/urandom >"$dir/usr/share/orvella-agent-ballast/ballast"
      ;;
  esac
  chmod 0755 "$bin"
  (cd "$dir" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | grep -v '^etc/' | sort | xargs md5sum) \
    >"$dir/DEBIAN/md5sums"
  mkdir -p "$p/repos/$1"
  dpkg-deb -b --root-owner-group "$dir" "$p/repos/$1/orvella-agent_${2}_amd64.deb" >/dev/null
  (cd "$p/repos/$1" && dpkg-scanpackages -m . /dev/null >Packages 2>/dev/null)
  echo "$2" >"$p/repos/$1/version"
  rm -rf "$dir"
}
upgrade_cases=${ORVELLA_SYSTEM_UPGRADES-$upgrade_cases}
# Versions rise in the order the cases run: after a committed one, the next is still higher.
declare -A case_version=([exit1]=sys1exit [noconnect]=sys2noconnect [crash20]=sys3crash [good]=sys4good
  [unpack]=sys5unpack [wait]=sys6good)
for c in "${!case_version[@]}"; do
  wanted=0
  for u in ${upgrade_cases//,/ }; do [ "${u%again}" = "$c" ] && wanted=1; done
  if [ -n "$upgrade_cuts" ] && { [ "$c" = unpack ] || [ "$c" = wait ]; }; then wanted=1; fi
  if [ "$wanted" = 1 ]; then repack "$c" "$version+${case_version[$c]}"; fi
done
mkfs.ext4 -q -F -d "$p" "$work/payload.img" "$(( $(du -sm "$p" | cut -f1) + 64 ))M" >/dev/null

upgrade=(--upgrade "$upgrade_cases")
[ -z "$upgrade_cuts" ] || upgrade+=(--upgrade-cuts)
/usr/bin/python3 "$here/vm.py" --image "$image" --payload "$work/payload.img" --work "$work" --cuts "$cuts" \
  --idle "$idle" "${upgrade[@]}"
