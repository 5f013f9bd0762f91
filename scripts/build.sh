#!/usr/bin/env bash
# Configures and builds one variant. Usage: build.sh [normal|asan|tsan]  (prints the build dir)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
variant=${1:-normal}
case "$variant" in
  normal) dir="$root/build"; san=""; bench=ON ;;
  asan) dir="$root/build-asan"; san="address"; bench=OFF ;;
  tsan) dir="$root/build-tsan"; san="thread"; bench=OFF ;;
  *) echo "unknown variant $variant" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$dir" -G Ninja -DORVELLA_SANITIZE="$san" -DORVELLA_BENCH=$bench -DORVELLA_TESTS=ON >/dev/null
ninja -C "$dir" >&2
echo "$dir"
