#!/usr/bin/env bash
# Builds and runs every test, every run: the normal build, the AddressSanitizer + UndefinedBehavior-
# Sanitizer build, the ThreadSanitizer build (unit tests and the end-to-end tests of the concurrent
# paths, label "concurrent"), and the release package's install test and quick system test (its
# VM image made from nothing every run). Nothing is skipped for time and nothing is retried: a test
# that fails once is a failure. Prints each phase's time at the end.
#
# Order, so that the machine is never idle while a single step waits:
#   fresh Debian root (debootstrap, mostly network) ···········┐
#   build normal ─┬─ release build, package ───────────────────┴─ install test ── system test
#                 ├─ normal tests                                              (background, nice)
#                 └─ build asan ── build tsan (nice) ── asan tests ── tsan tests
# ORVELLA_TEST_JOBS sets the tests run at once (default: one per CPU); ORVELLA_JOBS the compile jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
export TZ=${TZ:-Europe/Berlin}   # times carry the local offset; never test in UTC only
cpus=$(nproc)
# The end-to-end tests spend most of their time waiting out the agent's own pauses and intervals,
# each in namespaces of its own, so one per CPU keeps the CPUs busy without judging timings on
# a saturated machine; the load test runs alone (RUN_SERIAL).
test_jobs=${ORVELLA_TEST_JOBS:-$cpus}
work=$(mktemp -d /var/tmp/orvella-ci.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0

# --- phases: each one's wall time and result, in the order they ended --------------------------
phase_lines=()
declare -A bg_pid bg_start
record() {  # record NAME SECONDS RC
  local result=ok
  [ "$3" -eq 0 ] || { result="FAILED (exit $3)"; status=1; }
  phase_lines+=("$(printf '%-34s %5d s  %s' "$1" "$2" "$result")")
}
phase() {  # phase NAME COMMAND...: runs in the foreground
  local name=$1 start=$SECONDS rc=0; shift
  echo "=== $name ==="
  "$@" || rc=$?
  record "$name" $((SECONDS - start)) $rc
  return $rc
}
phase_bg() {  # phase_bg NAME COMMAND...: runs beside the others, its output kept until joined
  local name=$1; shift
  bg_start[$name]=$SECONDS
  (rc=0; "$@" || rc=$?; echo "$SECONDS $rc" >"$work/$name.end"; exit $rc) >"$work/$name.log" 2>&1 &
  bg_pid[$name]=$!
}
join() {  # join NAME: waits for a background phase, shows its output and its own time
  local name=$1 rc=0 end
  wait "${bg_pid[$name]}" || rc=$?
  echo "=== $name (in the background from ${bg_start[$name]} s) ==="
  cat "$work/$name.log"
  local start=${bg_start[$name]}
  [ ! -e "$work/$name.start" ] || read -r start <"$work/$name.start"
  read -r end _ <"$work/$name.end" 2>/dev/null || end=$SECONDS
  record "$name" $((end - start)) $rc
  return $rc
}
tests() {  # tests VARIANT CTEST-ARGS...: the variant's tests, all at once as far as they allow
  local variant=$1; shift
  (cd "$(variant_dir "$variant")" && ctest --output-on-failure --parallel "$test_jobs" "$@") |
    tee "$work/tests-$variant.log"
}
variant_dir() { case "$1" in normal) echo "$root/build" ;; *) echo "$root/build-$1" ;; esac; }
build() {  # build VARIANT NICENESS JOBS (empty: ninja's choice)
  ORVELLA_JOBS=$3 nice -n "$2" bash "$root/scripts/build.sh" "$1" >/dev/null
}
build_after() {  # build_after PHASE VARIANT NICENESS JOBS: builds once PHASE has ended
  local phase=$1; shift
  while [ ! -e "$work/$phase.end" ]; do sleep 1; done
  echo $SECONDS >"$work/build $1.start"
  build "$@"
}

# The fresh Debian root of the package's install test is made while the builds run.
phase_bg "fresh Debian root (debootstrap)" bash "$root/tests/package/test_install.sh" --make-root "$work/root"
phase "build normal" build normal 0 "${ORVELLA_JOBS:-}" || true
# The sanitizer builds, one after the other, yield to the tests that run beside them (most of those
# wait out the agent's own intervals). Compiles take up to 1 GiB each, the heaviest units (the
# WebSocket and HTTP clients) 2-3 GiB: 2 GiB of the machine's memory per job leaves the tests theirs.
mem_gib=$(awk '/^MemTotal:/ {print int($2 / 1048576)}' /proc/meminfo)
sanitizer_jobs=${ORVELLA_JOBS:-$(( mem_gib / 2 < cpus ? (mem_gib / 2 > 0 ? mem_gib / 2 : 1) : cpus ))}
phase_bg "build asan" build asan 10 "$sanitizer_jobs"
phase_bg "build tsan" build_after "build asan" tsan 10 "$sanitizer_jobs"

# The package a device installs: package.sh's own release build (small, Debian's hardening flags;
# its stand-ins are built the same way, so they need nothing beyond the package's Depends),
# installed and checked in the fresh Debian 12 root, then booted in a virtual machine whose root
# image is made from nothing in this run (an empty cache of its own), so a fault of the image maker
# shows here before a fresh machine finds it. It goes on beside the sanitizer builds and tests.
package_tests() {
  local deb rc=0 start=$SECONDS
  echo "=== release build and package ==="
  deb=$(ORVELLA_JOBS=$sanitizer_jobs nice -n 10 bash "$root/scripts/package.sh" amd64)
  echo "=== package $(basename "$deb") ($((SECONDS - start)) s), Depends: $(dpkg-deb -f "$deb" Depends) ==="
  while [ ! -e "$work/fresh Debian root (debootstrap).end" ]; do sleep 1; done
  local root_rc
  read -r _ root_rc <"$work/fresh Debian root (debootstrap).end"
  [ "$root_rc" -eq 0 ] || { echo "no fresh Debian root: no install test"; return 1; }
  ORVELLA_FRESH_ROOT=$work/root bash "$root/tests/package/test_install.sh" "$deb" || rc=1
  # The package under a booted Debian in a virtual machine (quick form; tests/system/run.sh --long
  # and scripts/system-arm.sh are the long and the ARM forms).
  start=$SECONDS
  echo "=== system test (quick), root image made from an empty cache ==="
  ORVELLA_SYSTEM_CACHE=$work/system-cache ORVELLA_BUILD_DIR=$root/build-package-amd64 \
    bash "$root/tests/system/run.sh" --quick "$deb" || rc=1
  echo "=== system test: $((SECONDS - start)) s ==="
  return $rc
}
phase_bg "package: deb, install and system test" package_tests

phase "normal tests" tests normal || true
join "fresh Debian root (debootstrap)" || true

join "build asan" || true
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  phase "asan tests" tests asan -LE once || true
join "build tsan" || true
TSAN_OPTIONS=halt_on_error=1 phase "tsan tests (unit, concurrent e2e)" tests tsan -L 'unit|concurrent' || true

[ -z "${bg_pid["package: deb, install and system test"]:-}" ] || join "package: deb, install and system test" || true

echo "=== slowest tests ==="
for log in "$work"/tests-*.log; do
  variant=${log##*/tests-}
  sed -n "s/^.*Test *#[0-9]*: \([^ ]*\) .* \([0-9.]*\) sec$/\2 s  ${variant%.log} \1/p" "$log"
done | sort -rn | head -12
echo "=== time by phase ==="
printf '%s\n' "${phase_lines[@]}"
printf '%-34s %5d s  %s\n' total "$SECONDS" "$([ $status -eq 0 ] && echo ok || echo FAILED)"
exit $status
