#!/usr/bin/env bash
# The armhf package in an emulated ARM Debian 12: qemu-system-arm's `virt` machine with Debian's
# armmp kernel, the root made by debootstrap --foreign on this host and finished inside the guest
# (its second stage runs under the emulated ARM CPU, so no binfmt handler is needed on the host).
# Usage: system-arm.sh [PACKAGE_armhf.deb]   (as root; without a package, scripts/package.sh armhf
#        builds one)
#
# State: the root image is made once in $ORVELLA_SYSTEM_CACHE (default /var/cache/orvella-system).
# What it does today: the package, the foreign root, a small initramfs of its own (busybox and the
# virtio and ext4 modules of the armmp kernel), the boot of the emulated machine and the second
# stage of debootstrap in it (most of its time goes to update-initramfs under emulation: 20 minutes
# and more); then it boots the finished root once and prints the guest's kernel, architecture and
# systemd version. The checks a-f (tests/system/guest.py) do not run on ARM yet:
# the package's dependencies still have to reach the offline guest (an armhf download of the
# Depends field on the host, a local repository on the second disk) and the stand-in gateway's
# python with them; and the armhf stand-ins (a whole armhf build, as scripts/armhf.sh makes, not
# the package's release build). Until then the script ends with exit status 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=${ORVELLA_SYSTEM_CACHE:-/var/cache/orvella-system}
for p in qemu-system-arm debootstrap; do
  command -v "$p" >/dev/null || { echo "system-arm.sh: $p missing (scripts/packages.txt, tests section)" >&2; exit 2; }
done
deb=${1:-}
if [ -z "$deb" ]; then deb=$(bash "$root/scripts/package.sh" armhf); fi
deb=$(realpath "$deb")
[ "$(dpkg-deb -f "$deb" Architecture)" = armhf ] || { echo "system-arm.sh: $deb is no armhf package" >&2; exit 2; }
t0=$SECONDS
key=$(cat "$0" | sha256sum | cut -c1-16)
out=$cache/armhf-$key
mkdir -p "$cache"
exec 9>"$cache/.lock-armhf"
flock 9

boot() {  # boot DISK KERNEL INITRD APPEND LOG LIMIT: one run of the emulated machine
  timeout "$6" qemu-system-arm -machine virt -cpu cortex-a15 -smp 2 -m 1024 -nodefaults -display none \
    -no-reboot -nic none -kernel "$2" -initrd "$3" -append "$4" \
    -drive "file=$1,format=raw,if=none,id=root" -device virtio-blk-device,drive=root \
    -serial "file:$5" || true
}

if [ ! -f "$out/root.img" ]; then
  work=$(mktemp -d "$cache/.make-armhf.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  r=$work/root
  debootstrap --foreign --arch=armhf --variant=minbase \
    --include=systemd,systemd-sysv,udev,dbus,sudo,kmod,procps,e2fsprogs,linux-image-armmp,busybox-static \
    bookworm "$r" "$mirror" >"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log" >&2; exit 1; }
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
  # Dependencies first (ext4 needs jbd2, mbcache and crc16; none of the others needs any).
  mods=(virtio_mmio virtio_blk crc16 mbcache jbd2 crc32c_generic libcrc32c ext4)
  for m in "${mods[@]}"; do cp "$(find "$k/lib/modules/$version" -name "$m.ko")" "$i/lib/modules/"; done
  cat >"$i/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
for m in ${mods[*]}; do insmod /lib/modules/\$m.ko; done
for n in 1 2 3 4 5 6 7 8 9 10; do [ -b /dev/vda ] && break; sleep 1; done
mount -t ext4 -o rw /dev/vda /root || { echo "no root file system"; poweroff -f; }
init=\$(sed -n 's/.*orvella.init=\([^ ]*\).*/\1/p' /proc/cmdline)
exec switch_root /root \${init:-/sbin/init}
EOF
  chmod 755 "$i/init"
  (cd "$i" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.img"
  cp "$k/boot/vmlinuz-$version" "$work/vmlinuz"
  # The second stage, run in the guest, ends by switching the machine off.
  cat >"$r/second-stage" <<'EOF'
#!/bin/sh
/debootstrap/debootstrap --second-stage >/dev/console 2>&1
echo "second stage: exit $?" >/dev/console
sync
echo o >/proc/sysrq-trigger
EOF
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

# One boot of the finished root: what the guest is.
work=$(mktemp -d /var/tmp/orvella-system-arm.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp --sparse=always "$out/root.img" "$work/disk.img"
e2fsck -fy "$work/disk.img" >/dev/null 2>&1 || [ $? -le 1 ]
mkdir -p "$work/probe"
cat >"$work/probe.sh" <<'EOF'
#!/bin/sh
echo "guest: $(uname -srm), $(dpkg --print-architecture), $(systemctl --version | head -1)" >/dev/console
sync
echo o >/proc/sysrq-trigger
EOF
debugfs -w -R "write $work/probe.sh /probe" "$work/disk.img" >/dev/null 2>&1
debugfs -w -R "sif /probe mode 0100755" "$work/disk.img" >/dev/null 2>&1
t2=$SECONDS
boot "$work/disk.img" "$out/vmlinuz" "$out/initrd.img" "console=ttyAMA0 panic=-1 orvella.init=/probe" \
  "$work/probe.log" 600
grep -a '^guest: ' "$work/probe.log" || { tail -30 "$work/probe.log"; exit 1; }
echo "armhf: boot of the emulated machine to its first program $((SECONDS - t2)) s; package $(basename "$deb")"
echo "armhf: checks a-f not run on ARM yet (see the head of this script)"
exit 1
