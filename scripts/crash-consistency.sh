#!/usr/bin/env bash
# The long kill -9 run: kills the real agent at random instants during configuration saves and
# during playlist synchronisations, restarts it, and checks the on-disk invariants after each kill.
# Usage: crash-consistency.sh [kills per test, default 1000]   (needs root: Linux namespaces)
# Prints per test: kills, corrupt (a broken file or a hash that vouches for missing files), lost
# (an acknowledged save not on disk, or a playlist file missing after the last run).
# ORVELLA_CRASH_SEED=N repeats a run's kill instants.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kills=${1:-1000}
bash "$root/scripts/setup.sh"
dir=$(bash "$root/scripts/build.sh" normal)
export TZ=${TZ:-Europe/Berlin}
ORVELLA_CRASH_KILLS=$kills ORVELLA_BUILD_DIR="$dir" ORVELLA_SOURCE_DIR="$root" \
  /usr/bin/python3 "$root/tests/e2e/test_crash_consistency.py" --agent "$dir/orvella-agent" 2>&1 |
  tee "$dir/crash-consistency.log" | grep -E "^(configuration saves|playlist synchronisations):|^(OK|FAILED)|^Ran "
