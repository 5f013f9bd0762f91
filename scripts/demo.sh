#!/usr/bin/env bash
# Builds the agent and runs it against the bundled stand-in gateway in fresh namespaces,
# shows its log, and stops it cleanly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
dir=$(bash "$root/scripts/build.sh" normal)
export TZ=${TZ:-Europe/Berlin}
exec /usr/bin/python3 "$root/tests/e2e/demo.py" --agent "$dir/orvella-agent" "$@"
