#!/usr/bin/env bash
# Builds the agent and the stand-ins (no tests or benchmarks) and runs the agent against the
# bundled stand-in gateway in fresh namespaces, shows its log, and stops it cleanly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" --demo
dir=$root/build
cmake -S "$root" -B "$dir" -G Ninja -DORVELLA_SANITIZE= -DORVELLA_TESTS=OFF -DORVELLA_BENCH=OFF >/dev/null
ninja -C "$dir" demo >&2
export TZ=${TZ:-Europe/Berlin}
exec /usr/bin/python3 "$root/tests/e2e/demo.py" --agent "$dir/orvella-agent" "$@"
