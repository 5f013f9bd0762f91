#!/usr/bin/env bash
# Builds and runs every test: the normal build, the AddressSanitizer + UndefinedBehaviorSanitizer
# build, and the ThreadSanitizer build of the unit tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
export TZ=${TZ:-Europe/Berlin}   # times carry the local offset; never test in UTC only
status=0
run() {
  local variant=$1; shift
  local dir
  dir=$(bash "$root/scripts/build.sh" "$variant")
  echo "=== $variant tests ==="
  (cd "$dir" && ctest --output-on-failure "$@") || status=1
}
run normal
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run asan
TSAN_OPTIONS=halt_on_error=1 run tsan -L unit
exit $status
