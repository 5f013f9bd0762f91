#!/usr/bin/env bash
# The 32-bit ARM (Debian armhf) build, from one command, outside CI (it takes far longer than the
# amd64 build): set-up, the armhf sysroot, the armhf package from a release build of its own,
# figures, then a cross build of everything the amd64 build has (agent, stand-ins, unit tests,
# benchmarks) and its unit tests under qemu-arm-static. Figures: stripped binary and package sizes (of the packages in dist/, amd64
# when scripts/package.sh amd64 made one), and the armhf agent's resident memory, connected and
# idle, under qemu-arm against the stand-in gateway.
#
# Usage: armhf.sh [ctest arguments]   (e.g. armhf.sh -R support_test to run fewer unit tests)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/setup.sh" "$root/scripts/packages-armhf.txt"
sysroot=$root/build-armhf-sysroot
bash "$root/scripts/armhf-sysroot.sh" "$sysroot"
export TZ=${TZ:-Europe/Berlin}

echo "=== armhf package (a release build of its own, as a device gets it) ==="
bash "$root/scripts/package.sh" armhf
agent=$root/build-package-armhf/orvella-agent
file "$agent" | grep -q 'ARM, EABI5' || { echo "not an armhf program: $agent" >&2; exit 1; }

echo "=== figures ==="
for deb in "$root"/dist/orvella-agent_*_amd64.deb "$root"/dist/orvella-agent_*_armhf.deb; do
  [ -f "$deb" ] || continue
  bin=$(mktemp -d)
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$bin" ./usr/bin/orvella-agent
  size=$(stat -c %s "$bin/usr/bin/orvella-agent")
  rm -rf "$bin"
  awk -v d="$(basename "$deb")" -v s="$size" -v p="$(stat -c %s "$deb")" -v i="$(dpkg-deb -f "$deb" Installed-Size)" \
    'BEGIN {printf "%s: stripped orvella-agent %d bytes (%.2f MiB; goal <= 4 MB), package %d bytes, installed %d KiB\n", d, s, s / 1048576, p, i}'
done

# The armhf agent, connected and idle, under qemu-arm: the idle benchmark with the emulator in
# front of the agent (the stand-ins are the host's own, from the amd64 build). The emulator's own
# share is shown by an armhf program that only sleeps.
cmake -S "$root" -B "$root/build" -G Ninja -DORVELLA_SANITIZE= >/dev/null
nice ninja -C "$root/build" demo >&2
dir=$root/build-armhf
mkdir -p "$dir"
wrap=$dir/qemu-agent
printf '#!/bin/sh\nexec qemu-arm-static -L %s %s "$@"\n' "$sysroot" "$agent" >"$wrap"
chmod +x "$wrap"
echo "--- armhf agent under qemu-arm, connected and idle (RSS includes the emulator) ---"
ORVELLA_BUILD_DIR=$root/build /usr/bin/python3 "$root/bench/agent_idle.py" --agent "$wrap" --idle 20 --settle 10 ||
  echo "(the idle benchmark did not run)"
idle=$dir/idle-armhf
printf '#include <unistd.h>\nint main(void) { sleep(4); return 0; }\n' >"$idle.c"
arm-linux-gnueabihf-gcc --sysroot="$sysroot" -O2 -o "$idle" "$idle.c"
qemu-arm-static -L "$sysroot" "$idle" &
qpid=$!
sleep 2
echo "--- qemu-arm alone (an armhf program that only sleeps): $(awk '/VmRSS/ {print $2}' "/proc/$qpid/status") kB RSS"
wait $qpid

echo "=== armhf unit tests under qemu-arm-static ==="
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" \
  -DORVELLA_SYSROOT="$sysroot" -DORVELLA_BENCH=ON -DORVELLA_TESTS=ON >/dev/null
nice ninja -C "$dir" >&2
# Every unit test program runs through the emulator (CMAKE_CROSSCOMPILING_EMULATOR); the outside
# programs the tests start (openssl, swtpm, python3, sh) are the host's own.
(cd "$dir" && ctest --output-on-failure --parallel 2 -L unit --timeout 1800 "$@")
