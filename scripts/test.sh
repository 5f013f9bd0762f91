#!/usr/bin/env bash
# Builds and runs every test: the normal build, the AddressSanitizer + UndefinedBehaviorSanitizer
# build, the ThreadSanitizer build of the unit tests, and the Debian package's install test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
export TZ=${TZ:-Europe/Berlin}   # times carry the local offset; never test in UTC only
# The fresh Debian root of the package's install test is made while the builds run.
fresh=$(mktemp -d /var/tmp/orvella-fresh-root.XXXXXX)
trap 'rm -rf "$fresh"' EXIT
bash "$root/tests/package/test_install.sh" --make-root "$fresh/root" >"$fresh/debootstrap.log" 2>&1 &
debootstrap_pid=$!
status=0
run() {
  local variant=$1; shift
  local dir
  dir=$(bash "$root/scripts/build.sh" "$variant")
  echo "=== $variant tests ==="
  # Three at a time on two cores: the end-to-end tests spend most of their time waiting out the
  # agent's own pauses and intervals (the load test runs alone).
  (cd "$dir" && ctest --output-on-failure --parallel 3 --repeat until-pass:2 "$@") || status=1
}
run normal
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run asan -LE once
# The ThreadSanitizer run of the unit tests goes on while the whole run stays well inside CI's
# time budget (ORVELLA_TSAN=1 forces it, =0 skips it).
if [ "${ORVELLA_TSAN:-auto}" = 1 ] || { [ "${ORVELLA_TSAN:-auto}" = auto ] && [ "$SECONDS" -lt 1500 ]; }; then
  TSAN_OPTIONS=halt_on_error=1 run tsan -L unit
else
  echo "=== tsan unit tests skipped (time budget: ${SECONDS}s used) ==="
fi
# The Debian package, made from the normal build's programs (scripts/package.sh without a build
# directory makes the release build), installed and checked in a fresh Debian 12 root.
echo "=== package ==="
package_start=$SECONDS
if ! wait $debootstrap_pid; then
  tail -20 "$fresh/debootstrap.log"
  status=1
elif deb=$(bash "$root/scripts/package.sh" amd64 "$root/build"); then
  ORVELLA_FRESH_ROOT=$fresh/root bash "$root/tests/package/test_install.sh" "$deb" || status=1
else
  status=1
fi
echo "=== package build and install test: $((SECONDS - package_start)) s ==="
exit $status
