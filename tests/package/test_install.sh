#!/usr/bin/env bash
# Installs the amd64 package into a fresh Debian 12 root (debootstrap, minbase) and checks it
# there, in a mount namespace of its own (no service manager runs): files, owners and modes, the
# service user and its groups, the sudoers file (visudo -c, sudo -l -U orvella-admin lists exactly
# the allowed command lines, and a table of allowed and refused command lines), the version query,
# systemd-analyze verify of the unit, lintian, removal (keeps /etc/orvella) and purge (removes it).
#
# Usage: test_install.sh dist/orvella-agent_<version>_amd64.deb   (as root; prints its seconds)
#        test_install.sh --make-root DIR   only makes the fresh root; ORVELLA_FRESH_ROOT=DIR then
#                                          hands it to a test run, which uses it up (CI makes it
#                                          while the builds run: it mostly waits for the network)
set -euo pipefail
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
make_root() { debootstrap --variant=minbase bookworm "$1" "$mirror"; }
if [ "${1:-}" = --make-root ]; then
  make_root "${2:?usage: test_install.sh --make-root DIR}"
  exit
fi
deb=$(realpath "${1:?usage: test_install.sh PACKAGE.deb}")
here=$(cd "$(dirname "$0")" && pwd)
if [ "${ORVELLA_IN_NAMESPACE:-}" != 1 ]; then
  exec env ORVELLA_IN_NAMESPACE=1 unshare --mount --propagation private --fork "$0" "$deb"
fi
version=$(dpkg-deb -f "$deb" Version)
work=$(mktemp -d /var/tmp/orvella-install-test.XXXXXX)
trap 'umount -R "$work/root/proc" "$work/root/dev" 2>/dev/null || true; rm -rf "$work"' EXIT
r=$work/root
failures=0
check() {  # check DESCRIPTION COMMAND...: the command must succeed
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
in_root() { chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

t0=$SECONDS
# ORVELLA_BASE_ROOT=FILE.tar keeps the fresh root between local runs (made when missing); CI
# starts from nothing.
if [ -n "${ORVELLA_FRESH_ROOT:-}" ]; then
  mv "$ORVELLA_FRESH_ROOT" "$r"
elif [ -n "${ORVELLA_BASE_ROOT:-}" ] && [ -f "$ORVELLA_BASE_ROOT" ]; then
  mkdir -p "$r" && tar -xpf "$ORVELLA_BASE_ROOT" -C "$r"
else
  make_root "$r" >"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log"; exit 1; }
  if [ -n "${ORVELLA_BASE_ROOT:-}" ]; then tar -cpf "$ORVELLA_BASE_ROOT" -C "$r" .; fi
fi
t1=$SECONDS
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
cp /etc/resolv.conf "$r/etc/resolv.conf"
echo "127.0.1.1 $(hostname)" >>"$r/etc/hosts"  # sudo looks its host up
# This root is thrown away: dpkg need not wait for the disk after every file.
echo force-unsafe-io >"$r/etc/dpkg/dpkg.cfg.d/unsafe-io"
cp "$deb" "$r/tmp/"
in_root apt-get update -q >"$work/apt.log" 2>&1 || { tail -20 "$work/apt.log"; exit 1; }
DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")" \
  >>"$work/apt.log" 2>&1 || { tail -40 "$work/apt.log"; exit 1; }
t2=$SECONDS
echo "debootstrap ${t1}s (from ${t0}s), package with its dependencies $((t2 - t1))s," \
  "$(grep -c '^Setting up' "$work/apt.log") packages set up"

# Files, owners and modes.
expect_stat() {  # path mode owner:group (names as the new root knows them)
  local got
  got=$(in_root stat -c '%a %U:%G' "$1" 2>/dev/null || echo missing)
  check "$1 is $2 $3 (got $got)" [ "$got" = "$2 $3" ]
}
expect_stat /usr/bin/orvella-agent 755 root:root
expect_stat /usr/lib/orvella-agent/agent-upgrade-run 755 root:root
expect_stat /usr/lib/orvella-agent/agent-upgrade 755 root:root
expect_stat /lib/systemd/system/orvella-agent.service 644 root:root
expect_stat /lib/systemd/system/orvella-agent-upgrade-resume.service 644 root:root
expect_stat /etc/sudoers.d/orvella-agent 440 root:root
expect_stat /etc/orvella 755 orvella-admin:orvella-admin
expect_stat /home/orvella-admin 755 orvella-admin:orvella-admin
expect_stat /home/orvella-admin/.orvella 755 orvella-admin:orvella-admin
check "the binary is stripped" sh -c "! readelf -S '$r/usr/bin/orvella-agent' | grep -q '\.symtab'"
check "the service is enabled" [ -L "$r/etc/systemd/system/multi-user.target.wants/orvella-agent.service" ]
check "the upgrade's boot unit is enabled" [ -L "$r/etc/systemd/system/multi-user.target.wants/orvella-agent-upgrade-resume.service" ]
check "dpkg-repack (the upgrade's way back) came as a dependency" in_root sh -c "command -v dpkg-repack >/dev/null"
check "/etc/sudoers.d/orvella-agent is a conffile" in_root sh -c "dpkg-query -W -f='\${Conffiles}' orvella-agent | grep -q /etc/sudoers.d/orvella-agent"

# The service user.
IFS=: read -r _ _ uid _ _ home shell < <(in_root getent passwd orvella-admin)
check "orvella-admin is a system user (uid $uid)" [ "$uid" -lt 1000 ]
check "its home is /home/orvella-admin ($home)" [ "$home" = /home/orvella-admin ]
check "it has no login shell ($shell)" [ "$shell" = /usr/sbin/nologin ]
groups=$(in_root id -nG orvella-admin)
for g in video audio; do
  check "orvella-admin is in group $g ($groups)" grep -qw "$g" <<<"$groups"
done
if in_root getent group tss >/dev/null; then
  check "orvella-admin is in group tss ($groups)" grep -qw tss <<<"$groups"
fi

# sudo: the file parses, and the user may run exactly these command lines.
check "visudo -c accepts the sudoers files" in_root visudo -c
in_root sudo -l -U orvella-admin >"$work/sudo-l.txt"
# sudo wraps its list at blanks: joined again, one command line per row.
sed -n '/may run the following commands/,$p' "$work/sudo-l.txt" | tail -n +2 | tr -s ' \n' ' ' |
  sed -e 's/^ //' -e 's/ $//' -e 's/NOPASSWD: /NOPASSWD:\n/' -e 's/, \//\n\//g' >"$work/sudo-allowed.txt"
echo >>"$work/sudo-allowed.txt"
check "sudo -l -U orvella-admin lists exactly the allowed lines" diff -u "$here/sudo-l.expected" "$work/sudo-allowed.txt"
allowed=(
  "/usr/bin/systemctl restart orvella-agent"
  "/usr/lib/orvella-agent/agent-upgrade-run"
  "/usr/local/bin/sceneclip --screenshot -d /dev/dri/card1 -o /tmp/orvella-watchdog.png"
  "/usr/local/bin/sceneclip --screenshot -d /dev/dri/card1 -o /tmp/orvella-preview-frame.png"
  "/usr/local/bin/sceneclip --screenshot -d /dev/dri/card1 -o /tmp/pi-10000000abcdef12-screenshot-grab.png"
  "/usr/bin/tailscale up --authkey tskey-auth-k1 --hostname pi-10000000abcdef12 --accept-routes=true --accept-dns=false --ssh"
  "/usr/bin/tailscale up --authkey tskey-auth-k1 --hostname pi-1 --accept-routes=true --accept-dns=false --ssh --login-server https://hs.example"
  "/usr/bin/tailscale down"
)
refused=(
  "/usr/bin/systemctl restart ssh"
  "/usr/bin/systemctl stop orvella-agent"
  "/usr/bin/systemctl restart orvella-agent --now"
  "/usr/lib/orvella-agent/agent-upgrade-run --other"
  "/usr/local/bin/sceneclip --screenshot -d /dev/dri/card1 -o /etc/shadow"
  "/usr/local/bin/sceneclip --screenshot -d /dev/dri/card1 -o /tmp/../etc/x-screenshot-grab.png"
  "/usr/local/bin/sceneclip --screenshot -d /dev/sda -o /tmp/orvella-watchdog.png"
  "/usr/bin/tailscale up --authkey k --hostname h --accept-routes=true --accept-dns=false --ssh --exit-node=1.2.3.4"
  "/usr/bin/tailscale up --authkey k --hostname h --accept-routes=true --accept-dns=false --ssh --login-server a --reset"
  "/usr/bin/tailscale logout"
  "/usr/bin/apt-get install -y orvella-agent"
  "/bin/sh"
)
# sudo -l with a command line wants the program to exist: the grab tool and the VPN client are
# separate products, stood in for by empty programs.
for p in /usr/local/bin/sceneclip /usr/bin/tailscale; do
  mkdir -p "$r$(dirname "$p")" && printf '#!/bin/sh\nexit 0\n' >"$r$p" && chmod 755 "$r$p"
done
sudo_allows() { in_root sudo -l -U orvella-admin "$@" >/dev/null 2>&1; }
sudo_refuses() { ! sudo_allows "$@"; }
for line in "${allowed[@]}"; do
  # shellcheck disable=SC2086
  check "sudo allows: $line" sudo_allows $line
done
for line in "${refused[@]}"; do
  # shellcheck disable=SC2086
  check "sudo refuses: $line" sudo_refuses $line
done
# A blank inside one argument cannot smuggle in another option.
check "sudo refuses a key with a blank in it" sudo_refuses /usr/bin/tailscale up \
  --authkey 'k --exit-node=1.2.3.4' --hostname h --accept-routes=true --accept-dns=false --ssh

# The program runs; the unit passes the service manager's checks.
check "orvella-agent -v prints its version" sh -c "chroot '$r' /usr/bin/orvella-agent -v | grep -qx 'orvella-agent version $version'"
check "systemd-analyze verify accepts the units" in_root systemd-analyze verify /lib/systemd/system/orvella-agent.service \
  /lib/systemd/system/orvella-agent-upgrade-resume.service

# lintian finds nothing beyond the package's overrides (packaging/lintian-overrides says why each).
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v '^running with root privileges' || true)
check "lintian reports nothing beyond the overrides" [ -z "$lintian_out" ] || printf '%s\n' "$lintian_out"

# Removal keeps the configuration and identity; purge deletes them.
echo '{"gatewayUrl": "gw.example"}' >"$r/etc/orvella/agent.json"
mkdir -p "$r/var/lib/orvella-agent" && echo "1.0.0+x $(date -Iseconds) test" >"$r/var/lib/orvella-agent/failed-versions"
in_root dpkg --remove orvella-agent >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; exit 1; }
check "removal deletes the program" [ ! -e "$r/usr/bin/orvella-agent" ]
check "removal keeps /etc/orvella and its files" [ -f "$r/etc/orvella/agent.json" ]
in_root dpkg --purge orvella-agent >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; exit 1; }
check "purge deletes /etc/orvella" [ ! -e "$r/etc/orvella" ]
check "purge deletes the sudoers file" [ ! -e "$r/etc/sudoers.d/orvella-agent" ]
check "purge deletes the upgrades' state" [ ! -e "$r/var/lib/orvella-agent" ]

echo "package install test: $((SECONDS - t0)) s in all, $failures failures"
[ "$failures" -eq 0 ]
