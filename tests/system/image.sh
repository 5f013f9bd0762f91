#!/usr/bin/env bash
# Makes (once) the Debian 12 root image the system test boots, and prints its directory:
#   root.img     ext4 file system of the whole root (made by mkfs.ext4 -d, no loop device needed)
#   vmlinuz, initrd.img   the image's own kernel and initramfs, booted directly by QEMU
# Usage: image.sh amd64 PACKAGE.deb   (as root)
#
# The root holds systemd, sudo, a kernel, python3 with what the stand-in gateway imports, and every
# package the .deb depends on (apt-get satisfy with its Depends field, no recommends), so that
# `apt-get install ./orvella-agent_*.deb` works in the guest without a network. It holds nothing
# else the package might need: a dependency missing from the package is missing in the guest.
# The image is cached in $ORVELLA_SYSTEM_CACHE (default /var/cache/orvella-system), keyed by a hash
# of the Depends field and of this recipe, so a change of either makes a new one.
set -euo pipefail
# Standard output carries the image directory and nothing else (run.sh reads it as a value): every
# program below writes to standard error, the directory goes to descriptor 3.
exec 3>&1 >&2
arch=${1:?usage: image.sh amd64 PACKAGE.deb}
deb=$(realpath "${2:?usage: image.sh amd64 PACKAGE.deb}")
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=${ORVELLA_SYSTEM_CACHE:-/var/cache/orvella-system}
here=$(cd "$(dirname "$0")" && pwd)
depends=$(dpkg-deb -f "$deb" Depends)
key=$(printf '%s\n%s\n' "$arch" "$depends" | cat - "$here/image.sh" "$here/guest-unit.service" | sha256sum | cut -c1-16)
out=$cache/$arch-$key
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -f "$out/root.img" ]; then echo "$out" >&3; exit 0; fi

case "$arch" in
  amd64) kernel=linux-image-amd64 ;;
  *) echo "image.sh: unknown architecture $arch" >&2; exit 2 ;;
esac
work=$(mktemp -d "$cache/.make.XXXXXX")
trap 'umount -R "$work/root/proc" 2>/dev/null || true; rm -rf "$work"' EXIT
r=$work/root
t0=$SECONDS
include=systemd,systemd-sysv,udev,dbus,sudo,kmod,procps,e2fsprogs
# The kernel and the stand-in gateway's python come through apt (debootstrap does not resolve
# virtual packages such as python3-cryptography's cffi dependency).
extra=("$kernel" initramfs-tools python3 python3-websockets python3-aiohttp python3-cryptography)
debootstrap --variant=minbase --include="$include" bookworm "$r" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -30 "$work/debootstrap.log" >&2; exit 1; }
echo "image: debootstrap $((SECONDS - t0)) s" >&2
cp /etc/resolv.conf "$r/etc/resolv.conf"
in_root() {
  unshare --mount --fork sh -c 'mount -t proc proc "$0/proc" && exec chroot "$0" /usr/bin/env -i \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"' "$r" "$@"
}
echo force-unsafe-io >"$r/etc/dpkg/dpkg.cfg.d/unsafe-io"
in_root apt-get update -q >"$work/apt.log" 2>&1 || { tail -20 "$work/apt.log" >&2; exit 1; }
in_root apt-get install -y -q --no-install-recommends "${extra[@]}" >>"$work/apt.log" 2>&1 ||
  { tail -40 "$work/apt.log" >&2; exit 1; }
in_root apt-get satisfy -y -q --no-install-recommends "$depends" >>"$work/apt.log" 2>&1 ||
  { tail -40 "$work/apt.log" >&2; exit 1; }
echo "image: the package's dependencies $((SECONDS - t0)) s" >&2
in_root apt-get clean
rm -f "$r/etc/dpkg/dpkg.cfg.d/unsafe-io" "$r/etc/resolv.conf"
# Offline: no archive to reach. The upgrade check adds a file: repository of its own.
rm -f "$r/etc/apt/sources.list" "$r"/etc/apt/sources.list.d/*
rm -rf "$r"/var/lib/apt/lists/*

echo systest >"$r/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 systest\n' >"$r/etc/hosts"
printf '/dev/vda / ext4 rw,errors=remount-ro 0 1\n' >"$r/etc/fstab"
ln -sf /usr/share/zoneinfo/Europe/Berlin "$r/etc/localtime"
echo Europe/Berlin >"$r/etc/timezone"
: >"$r/etc/machine-id"
# Timers and jobs that only cost boot time in a test guest.
for u in apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer e2scrub_reap.service fstrim.timer \
  systemd-timesyncd.service getty@tty1.service serial-getty@ttyS0.service; do
  ln -sf /dev/null "$r/etc/systemd/system/$u"
done
# The test driver: started at every boot from the second disk (see guest-unit.service).
install -m 0644 "$here/guest-unit.service" "$r/etc/systemd/system/orvella-systest.service"
mkdir -p "$r/etc/systemd/system/multi-user.target.wants" "$r/mnt/systest"
ln -sf ../orvella-systest.service "$r/etc/systemd/system/multi-user.target.wants/orvella-systest.service"

mkdir -p "$work/out"
cp -L "$r/vmlinuz" "$work/out/vmlinuz"
cp -L "$r/initrd.img" "$work/out/initrd.img"
umount -R "$r/proc" 2>/dev/null || true
size=$(( $(du -sm "$r" | cut -f1) + 1536 ))
mkfs.ext4 -q -F -L orvella-root -d "$r" "$work/out/root.img" "${size}M"
printf '%s\n' "$depends" >"$work/out/depends.txt"
mv "$work/out" "$out"
echo "image: made in $((SECONDS - t0)) s ($size MiB file system)" >&2
echo "$out" >&3
