#!/usr/bin/env bash
# Configures and builds one variant. Usage: build.sh [normal|asan|tsan]  (prints the build dir)
# ORVELLA_JOBS limits the compile jobs (default: ninja's own choice). Compiles go through ccache
# when it is installed; its cache lies outside the checkout (ORVELLA_CCACHE_DIR, default
# /var/cache/orvella-ccache), and paths are hashed relative to the checkout, so a later run or
# another checkout of the same sources reuses what was compiled.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
variant=${1:-normal}
case "$variant" in
  normal) dir="$root/build"; san=""; bench=ON ;;
  asan) dir="$root/build-asan"; san="address"; bench=OFF ;;
  tsan) dir="$root/build-tsan"; san="thread"; bench=OFF ;;
  *) echo "unknown variant $variant" >&2; exit 2 ;;
esac
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${ORVELLA_CCACHE_DIR:-/var/cache/orvella-ccache}
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
  mkdir -p "$CCACHE_DIR"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$dir" -G Ninja -DORVELLA_SANITIZE="$san" -DORVELLA_BENCH=$bench -DORVELLA_TESTS=ON \
  "${launcher[@]}" >/dev/null
jobs=()
[ -z "${ORVELLA_JOBS:-}" ] || jobs=(-j "$ORVELLA_JOBS")
ninja -C "$dir" "${jobs[@]}" >&2
echo "$dir"
