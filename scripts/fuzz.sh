#!/usr/bin/env bash
# Fuzzes every parser of outside input with libFuzzer (clang, ASan + UBSan).
# Usage: fuzz.sh [seconds per target, default 60] [target ...]
# Each target starts from its saved corpus (tests/fuzz/corpus/<target>); new inputs that reach new
# code go to build-fuzz/corpus/<target>, crashes, hangs and leaks to build-fuzz/artifacts/<target>.
# A found input belongs in tests/fuzz/corpus/<target> once the fault is fixed: every regular and
# sanitizer build replays that corpus as a test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
bash "$root/scripts/setup.sh"
if ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1; then
  apt-get install -y -q clang libclang-rt-dev >&2 || apt-get install -y -q clang libclang-rt-14-dev >&2
fi
dir="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DORVELLA_FUZZ=ON -DORVELLA_BENCH=OFF >/dev/null
ninja -C "$dir" fuzz_targets >&2

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$root"/tests/fuzz/*.cpp; do
    name=$(basename "$src" .cpp)
    [ "$name" = replay_main ] || targets+=("$name")
  done
fi

total_runs=0
total_findings=0
printf '%-22s %12s %8s %9s\n' target executions exec/s findings
for t in "${targets[@]}"; do
  work="$dir/corpus/$t" artifacts="$dir/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  log="$dir/fuzz-$t.log"
  # -timeout: one input taking longer is a hang; -rss_limit_mb: a parser that balloons is a fault
  # on a 1 GB board. Findings stop the run of this target; the others still run.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "$root/tests/fuzz/corpus/$t" >"$log" 2>&1 || true
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  findings=$(find "$artifacts" -type f | wc -l)
  printf '%-22s %12s %8s %9s\n' "$t" "${runs:-0}" "${rate:-0}" "$findings"
  total_runs=$((total_runs + ${runs:-0}))
  total_findings=$((total_findings + findings))
done
echo "targets: ${#targets[@]}  executions: $total_runs  findings: $total_findings"
if [ "$total_findings" -gt 0 ]; then
  find "$dir/artifacts" -type f
  exit 1
fi
