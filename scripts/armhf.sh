#!/usr/bin/env bash
# The 32-bit ARM (Debian armhf) build, from one command, outside CI (it takes far longer than the
# amd64 build): set-up, the armhf sysroot, a cross build of everything the amd64 build has (agent,
# stand-ins, unit tests, benchmarks), the unit tests under qemu-arm-static, the armhf package, and
# figures: stripped binary and package sizes of both architectures, and the armhf agent's resident
# memory, connected and idle, under qemu-arm against the stand-in gateway.
#
# Usage: armhf.sh [ctest arguments]   (e.g. armhf.sh -R support_test to run fewer unit tests)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/setup.sh" "$root/scripts/packages-armhf.txt"
sysroot=$root/build-armhf-sysroot
bash "$root/scripts/armhf-sysroot.sh" "$sysroot"
export TZ=${TZ:-Europe/Berlin}

dir=$root/build-armhf
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" \
  -DORVELLA_SYSROOT="$sysroot" -DORVELLA_BENCH=ON -DORVELLA_TESTS=ON >/dev/null
# The agent first: it is what a device runs, and what the figures below measure.
nice ninja -C "$dir" orvella-agent >&2
nice ninja -C "$dir" >&2
file "$dir/orvella-agent" | grep -q 'ARM, EABI5' || { echo "not an armhf program: $dir/orvella-agent" >&2; exit 1; }

echo "=== armhf unit tests under qemu-arm-static ==="
status=0
# Every unit test program runs through the emulator (CMAKE_CROSSCOMPILING_EMULATOR); the outside
# programs the tests start (openssl, swtpm, python3, sh) are the host's own.
(cd "$dir" && ctest --output-on-failure --parallel 2 -L unit --timeout 1800 "$@") || status=1

echo "=== packages ==="
debs=()
for arch in amd64 armhf; do
  debs+=("$(bash "$root/scripts/package.sh" "$arch")")
done

echo "=== figures ==="
for arch in amd64 armhf; do
  bin=$root/build-package-$arch/stage/usr/bin/orvella-agent
  stat -c %s "$bin" | awk -v a="$arch" '{printf "stripped orvella-agent %-6s %9d bytes (%.2f MiB; goal <= 4 MB)\n", a, $1, $1 / 1048576}' 
done
for deb in "${debs[@]}"; do
  printf 'package %-40s %9d bytes, installed size %s KiB\n' "$(basename "$deb")" "$(stat -c %s "$deb")" \
    "$(dpkg-deb -f "$deb" Installed-Size)"
done

# The armhf agent, connected and idle, under qemu-arm: the idle benchmark with the emulator in
# front of the agent (the stand-ins are the host's own). The emulator's own share is shown by an
# armhf program that does nothing.
wrap=$dir/qemu-agent
printf '#!/bin/sh\nexec qemu-arm-static -L %s %s "$@"\n' "$sysroot" "$dir/orvella-agent" >"$wrap"
chmod +x "$wrap"
cmake -S "$root" -B "$root/build" -G Ninja -DORVELLA_SANITIZE= -DORVELLA_BENCH=ON -DORVELLA_TESTS=ON >/dev/null
nice ninja -C "$root/build" demo >&2
echo "--- armhf agent under qemu-arm, connected and idle (RSS includes the emulator) ---"
ORVELLA_BUILD_DIR=$root/build /usr/bin/python3 "$root/bench/agent_idle.py" --agent "$wrap" --idle 20 --settle 10
idle=$dir/idle-armhf
printf '#include <unistd.h>\nint main(void) { sleep(5); return 0; }\n' >"$idle.c"
arm-linux-gnueabihf-gcc --sysroot="$sysroot" -O2 -o "$idle" "$idle.c"
qemu-arm-static -L "$sysroot" "$idle" &
qpid=$!
sleep 2
echo "--- the emulator alone (an armhf program that only sleeps): $(grep VmRSS /proc/$qpid/status | awk '{print $2}') kB RSS"
wait $qpid
exit $status
