#!/usr/bin/env bash
# The armhf package in an emulated ARM Debian 12: qemu-system-arm's `virt` machine with Debian's
# armmp kernel, the root made by debootstrap --foreign on this host and finished inside the guest
# (its second stage runs under the emulated ARM CPU, so no binfmt handler is needed on the host),
# then the system test's checks a-f (tests/system/guest.py, booted by tests/system/vm.py).
# Outside CI: emulated ARM takes far longer than the amd64 system test.
#
# Usage: system-arm.sh [PACKAGE_armhf.deb]   (as root; without a package, scripts/package.sh armhf
#        builds one)
#        system-arm.sh --image DEPENDS       only the images for this Depends field (prints the
#        directory), e.g. while the package is still being built
#
# Two cached images in $ORVELLA_SYSTEM_CACHE (default /var/cache/orvella-system):
#   armhf-KEY       the base root (debootstrap's two stages; about half an hour under emulation,
#                   most of it update-initramfs), keyed by its recipe below, not by this file;
#   armhf-deps-KEY  the base with the package's Depends and the stand-in gateway's python installed
#                   (downloaded for armhf on this host by apt in a state directory of its own,
#                   resolved against the base's package database, brought in as a local repository
#                   on a second disk and installed by apt in one emulated boot) and the test
#                   driver's unit; keyed by the base, the Depends field and that recipe.
# Environment: ORVELLA_SYSTEM_IDLE (watchdog quiet times, default 60 s), ORVELLA_SYSTEM_WATCHDOG
# (the drop-in's WatchdogSec, default 45 s), ORVELLA_SYSTEM_KEEP=1 keeps the work directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
here=$root/tests/system
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
cache=${ORVELLA_SYSTEM_CACHE:-/var/cache/orvella-system}
for p in qemu-system-arm debootstrap dpkg-scanpackages debugfs; do
  command -v "$p" >/dev/null || { echo "system-arm.sh: $p missing (scripts/packages.txt, tests section)" >&2; exit 2; }
done
deb=
depends=
exec 3>&1
if [ "${1:-}" = --image ]; then
  # Standard output then carries the image directory and nothing else.
  exec >&2
  depends=${2:?usage: system-arm.sh --image DEPENDS}
else
  deb=${1:-}
  if [ -z "$deb" ]; then deb=$(ORVELLA_JOBS=${ORVELLA_JOBS:-10} bash "$root/scripts/package.sh" armhf); fi
  deb=$(realpath "$deb")
  [ "$(dpkg-deb -f "$deb" Architecture)" = armhf ] || { echo "system-arm.sh: $deb is no armhf package" >&2; exit 2; }
  depends=$(dpkg-deb -f "$deb" Depends)
fi
t0=$SECONDS
mkdir -p "$cache"
exec 9>"$cache/.lock-armhf"
flock 9
cleanup=()
trap 'for d in "${cleanup[@]}"; do rm -rf "$d"; done' EXIT

boot() {  # boot DISK KERNEL INITRD APPEND LOG LIMIT [PAYLOAD]: one run of the emulated machine
  local payload=()
  [ -z "${7:-}" ] || payload=(-drive "file=$7,format=raw,if=none,id=payload,readonly=on" -device virtio-blk-device,drive=payload)
  # virt's virtio-mmio disks are named in the reverse order of the command line: root last is vda.
  timeout "$6" qemu-system-arm -machine virt -accel tcg,thread=multi -cpu cortex-a15 -smp 4 -m 1024 -nodefaults \
    -display none -no-reboot -nic none -kernel "$2" -initrd "$3" -append "$4" "${payload[@]}" \
    -drive "file=$1,format=raw,if=none,id=root,cache=writeback" -device virtio-blk-device,drive=root \
    -serial "file:$5" || true
}

# --- The base root's recipe: everything its key covers.
suite=bookworm
include=systemd,systemd-sysv,udev,dbus,sudo,kmod,procps,e2fsprogs,linux-image-armmp,busybox-static
# The initramfs' modules, dependencies first (ext4 needs jbd2, mbcache and crc16; none of the
# others needs any).
mods=(virtio_mmio virtio_blk crc16 mbcache jbd2 crc32c_generic libcrc32c ext4)
init_script=$(cat <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
for m in ${mods[*]}; do insmod /lib/modules/\$m.ko; done
for n in 1 2 3 4 5 6 7 8 9 10; do [ -b /dev/vda ] && break; sleep 1; done
mount -t ext4 -o rw /dev/vda /root || { echo "no root file system"; poweroff -f; }
init=\$(sed -n 's/.*orvella.init=\([^ ]*\).*/\1/p' /proc/cmdline)
exec switch_root /root \${init:-/sbin/init}
EOF
)
# The second stage, run in the guest, ends by switching the machine off.
second_stage=$(cat <<'EOF'
#!/bin/sh
/debootstrap/debootstrap --second-stage >/dev/console 2>&1
echo "second stage: exit $?" >/dev/console
sync
echo o >/proc/sysrq-trigger
EOF
)
key=$(printf '%s\n' armhf "$suite" "$mirror" "$include" "$init_script" "$second_stage" | sha256sum | cut -c1-16)
out=$cache/armhf-$key

if [ ! -f "$out/root.img" ]; then
  work=$(mktemp -d "$cache/.make-armhf.XXXXXX")
  cleanup+=("$work")
  r=$work/root
  debootstrap --foreign --arch=armhf --variant=minbase --include="$include" \
    "$suite" "$r" "$mirror" >"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log" >&2; exit 1; }
  echo "armhf: foreign root $((SECONDS - t0)) s" >&2
  # The kernel and busybox, unpacked here for the initramfs (the second stage installs them again).
  k=$work/kernel
  for d in "$r"/var/cache/apt/archives/linux-image-*-armmp_*.deb "$r"/var/cache/apt/archives/busybox-static_*.deb; do
    dpkg-deb -x "$d" "$k"
  done
  version=$(ls "$k/lib/modules")
  i=$work/initrd
  mkdir -p "$i/bin" "$i/lib/modules" "$i/proc" "$i/sys" "$i/dev" "$i/root"
  cp "$k/bin/busybox" "$i/bin/busybox"
  for m in "${mods[@]}"; do cp "$(find "$k/lib/modules/$version" -name "$m.ko")" "$i/lib/modules/"; done
  printf '%s\n' "$init_script" >"$i/init"
  chmod 755 "$i/init"
  (cd "$i" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.img"
  cp "$k/boot/vmlinuz-$version" "$work/vmlinuz"
  printf '%s\n' "$second_stage" >"$r/second-stage"
  chmod 755 "$r/second-stage"
  printf '/dev/vda / ext4 rw 0 1\n' >"$r/etc/fstab"
  echo systest-arm >"$r/etc/hostname"
  size=$(( $(du -sm "$r" | cut -f1) + 2048 ))
  mkfs.ext4 -q -F -L orvella-root -d "$r" "$work/root.img" "${size}M" >/dev/null
  t1=$SECONDS
  boot "$work/root.img" "$work/vmlinuz" "$work/initrd.img" \
    "console=ttyAMA0 panic=-1 orvella.init=/second-stage" "$work/second-stage.log" 3600
  grep -a -q "second stage: exit 0" "$work/second-stage.log" ||
    { tail -40 "$work/second-stage.log" >&2; echo "armhf: the second stage failed" >&2; exit 1; }
  echo "armhf: second stage in the emulated machine $((SECONDS - t1)) s" >&2
  # The machine was switched off, not shut down: its journal is replayed here, before anything is
  # written into the file system from outside (exit status 1: corrected).
  e2fsck -fy "$work/root.img" >/dev/null 2>&1 || [ $? -le 1 ]
  mkdir -p "$out.new"
  mv "$work/root.img" "$work/vmlinuz" "$work/initrd.img" "$out.new/"
  rm -rf "$out" && mv "$out.new" "$out"
fi
echo "armhf: base image $out" >&2

# --- The layer: the package's dependencies, the gateway's python, the test driver's unit.
gateway_pkgs="python3, python3-websockets, python3-aiohttp, python3-cryptography"
layer_script=$(cat <<'EOF'
#!/bin/sh
exec >/dev/console 2>&1
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev 2>/dev/null
mount -t tmpfs tmpfs /run
mkdir -p /mnt/layer && mount -o ro /dev/vdb /mnt/layer
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive
echo "deb [trusted=yes] file:/mnt/layer/repo ./" >/etc/apt/sources.list.d/layer.list
rm -f /etc/apt/sources.list
echo force-unsafe-io >/etc/dpkg/dpkg.cfg.d/unsafe-io
apt-get update -q && apt-get satisfy -y -q --no-install-recommends "$(cat /mnt/layer/satisfy)"
status=$?
rm -f /etc/apt/sources.list.d/layer.list /etc/dpkg/dpkg.cfg.d/unsafe-io /second-stage
apt-get clean; rm -rf /var/lib/apt/lists/*
sh /mnt/layer/configure.sh
echo "layer: exit $status"
umount /mnt/layer; sync
echo o >/proc/sysrq-trigger
EOF
)
# What the test guest needs beside packages (as tests/system/image.sh gives the amd64 root).
configure_script=$(cat <<'EOF'
echo systest >/etc/hostname
printf '127.0.0.1 localhost\n127.0.1.1 systest\n' >/etc/hosts
ln -sf /usr/share/zoneinfo/Europe/Berlin /etc/localtime
echo Europe/Berlin >/etc/timezone
: >/etc/machine-id
for u in apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer e2scrub_reap.service fstrim.timer \
  systemd-timesyncd.service getty@tty1.service serial-getty@ttyAMA0.service serial-getty@hvc0.service; do
  ln -sf /dev/null /etc/systemd/system/$u
done
install -m 0644 /mnt/layer/guest-unit.service /etc/systemd/system/orvella-systest.service
mkdir -p /etc/systemd/system/multi-user.target.wants /mnt/systest
ln -sf ../orvella-systest.service /etc/systemd/system/multi-user.target.wants/orvella-systest.service
EOF
)
lkey=$(printf '%s\n' "$key" "$depends" "$gateway_pkgs" "$layer_script" "$configure_script" | cat - "$here/guest-unit.service" |
  sha256sum | cut -c1-16)
image=$cache/armhf-deps-$lkey
if [ ! -f "$image/root.img" ]; then
  t1=$SECONDS
  work=$(mktemp -d "$cache/.make-armhf-deps.XXXXXX")
  cleanup+=("$work")
  # The downloads: apt for armhf alone in a state directory of its own, with the base's package
  # database as its status, so it fetches exactly what the guest lacks.
  state=$work/apt
  mkdir -p "$state/etc/apt/apt.conf.d" "$state/etc/apt/preferences.d" "$state/etc/apt/sources.list.d" \
    "$state/var/lib/apt/lists/partial" "$state/var/cache/apt/archives/partial" "$state/var/lib/dpkg"
  debugfs -R "dump /var/lib/dpkg/status $state/var/lib/dpkg/status" "$out/root.img" >/dev/null 2>&1
  grep -q '^Package: systemd$' "$state/var/lib/dpkg/status" || { echo "armhf: no package database in $out" >&2; exit 1; }
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  cat >"$state/etc/apt/sources.list" <<LIST
deb [arch=armhf signed-by=$keyring] $mirror $suite main
deb [arch=armhf signed-by=$keyring] $mirror $suite-updates main
deb [arch=armhf signed-by=$keyring] $security $suite-security main
LIST
  apt_opts=(-o "Dir=$state" -o "Dir::State::status=$state/var/lib/dpkg/status" -o "Dir::Etc::trusted=/dev/null"
    -o "Dir::Etc::trustedparts=/nonexistent" -o APT::Architecture=armhf -o APT::Architectures::=armhf
    -o APT::Install-Recommends=false -o Debug::NoLocking=true -o quiet=2)
  p=$work/payload
  mkdir -p "$p/repo"
  satisfy="$depends, $gateway_pkgs"
  apt-get "${apt_opts[@]}" update
  apt-get "${apt_opts[@]}" satisfy --download-only -y "$satisfy" >"$work/download.log" 2>&1 ||
    { tail -30 "$work/download.log" >&2; exit 1; }
  mv "$state"/var/cache/apt/archives/*.deb "$p/repo/"
  (cd "$p/repo" && dpkg-scanpackages -m . /dev/null >Packages 2>/dev/null)
  echo "armhf: $(ls "$p/repo" | grep -c '\.deb$') packages downloaded ($(du -sh "$p/repo" | cut -f1)) in $((SECONDS - t1)) s" >&2
  printf '%s\n' "$satisfy" >"$p/satisfy"
  printf '%s\n' "$configure_script" >"$p/configure.sh"
  cp "$here/guest-unit.service" "$p/"
  mkfs.ext4 -q -F -d "$p" "$work/payload.img" "$(( $(du -sm "$p" | cut -f1) + 64 ))M" >/dev/null
  mkdir -p "$work/out"
  cp --sparse=always "$out/root.img" "$work/out/root.img"
  # A base made before its journal was replayed on the host would lose debugfs' write at boot.
  e2fsck -fy "$work/out/root.img" >/dev/null 2>&1 || [ $? -le 1 ]
  printf '%s\n' "$layer_script" >"$work/layer.sh"
  debugfs -w -R "write $work/layer.sh /layer" "$work/out/root.img" >/dev/null 2>&1
  debugfs -w -R "sif /layer mode 0100755" "$work/out/root.img" >/dev/null 2>&1
  t2=$SECONDS
  boot "$work/out/root.img" "$out/vmlinuz" "$out/initrd.img" "console=ttyAMA0 panic=-1 orvella.init=/layer" \
    "$work/layer.log" 7200 "$work/payload.img"
  grep -a -q "layer: exit 0" "$work/layer.log" ||
    { cp "$work/layer.log" "$cache/armhf-deps-failed.log"; grep -a -v '^\[' "$work/layer.log" | tail -60 >&2
      echo "armhf: installing the dependencies failed (console: $cache/armhf-deps-failed.log)" >&2; exit 1; }
  echo "armhf: dependencies installed in the emulated machine $((SECONDS - t2)) s" >&2
  e2fsck -fy "$work/out/root.img" >/dev/null 2>&1 || [ $? -le 1 ]
  debugfs -w -R "rm /layer" "$work/out/root.img" >/dev/null 2>&1
  cp "$out/vmlinuz" "$out/initrd.img" "$work/out/"
  printf '%s\n' "$depends" >"$work/out/depends.txt"
  rm -rf "$image" && mv "$work/out" "$image"
fi
echo "armhf: image $image ($((SECONDS - t0)) s)" >&2
if [ -z "$deb" ]; then echo "$image" >&3; exit 0; fi

# --- The run: checks a-f, as the amd64 system test runs them (tests/system/run.sh).
sysroot=$root/build-armhf-sysroot
standins=$root/build-armhf-standins
bash "$root/scripts/armhf-sysroot.sh" "$sysroot"
# Only the stand-in player is compiled (the grab tool and the VPN client are scripts).
# Built small, as the package is (fmt header-only, the C++ runtime linked in), so that it needs no
# library the package does not depend on.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${ORVELLA_CCACHE_DIR:-/var/cache/orvella-ccache}
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$standins" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" \
  -DORVELLA_SYSROOT="$sysroot" -DORVELLA_SMALL=ON -DORVELLA_TESTS=OFF -DORVELLA_BENCH=OFF "${launcher[@]}" >/dev/null
nice ninja -C "$standins" ${ORVELLA_JOBS:+-j "$ORVELLA_JOBS"} kadrel >&2
file "$standins/standins/kadrel" | grep -q 'ARM, EABI5' || { echo "system-arm.sh: no armhf kadrel" >&2; exit 1; }

work=$(mktemp -d /var/tmp/orvella-system-arm.XXXXXX)
if [ "${ORVELLA_SYSTEM_KEEP:-}" = 1 ]; then echo "work directory $work"; else cleanup+=("$work"); fi
p=$work/payload
mkdir -p "$p/gateway" "$p/standins"
cp "$deb" "$p/"
cp "$here/guest.py" "$root/tests/package/sudo-l.expected" "$p/"
cp "$root/tests/gateway/gateway.py" "$root/tests/gateway/pki.py" "$p/gateway/"
cp "$standins/standins/kadrel" "$root/tests/standins/sceneclip" "$root/tests/standins/tailscale" "$p/standins/"
mkfs.ext4 -q -F -d "$p" "$work/payload.img" "$(( $(du -sm "$p" | cut -f1) + 64 ))M" >/dev/null
echo "armhf: package $(basename "$deb")"
/usr/bin/python3 "$here/vm.py" --arch armhf --image "$image" --payload "$work/payload.img" --work "$work" --cuts 0 \
  --idle "${ORVELLA_SYSTEM_IDLE:-60}" --watchdog "${ORVELLA_SYSTEM_WATCHDOG:-45}" --checks a-f
