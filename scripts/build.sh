#!/usr/bin/env bash
# Configures and builds one variant. Usage: build.sh [normal|asan|tsan]  (prints the build dir)
# Compiles go through ccache, ORVELLA_JOBS limits the compile jobs (scripts/compile-env.sh).
set -euo pipefail
# Standard output carries the build directory and nothing else (callers read it as a value).
exec 3>&1 >&2
root=$(cd "$(dirname "$0")/.." && pwd)
variant=${1:-normal}
case "$variant" in
  normal) dir="$root/build"; san=""; bench=ON ;;
  asan) dir="$root/build-asan"; san="address"; bench=OFF ;;
  tsan) dir="$root/build-tsan"; san="thread"; bench=OFF ;;
  *) echo "unknown variant $variant" >&2; exit 2 ;;
esac
source "$root/scripts/compile-env.sh"
cmake -S "$root" -B "$dir" -G Ninja -DORVELLA_SANITIZE="$san" -DORVELLA_BENCH=$bench -DORVELLA_TESTS=ON \
  "${launcher[@]}" >/dev/null
ninja -C "$dir" "${jobs[@]}" >&2
echo "$dir" >&3
