#!/usr/bin/env bash
# The long form of the renewal kill test: kill -9 at random instants around certificate renewals of
# the real agent, KILLS times (default 150), then checks after every kill that certificate and key
# match, the CA verifies the certificate and it names the same device. Needs root (namespaces).
# Usage: renewal-kill.sh [KILLS] [SEED]   (the agent of build/, see scripts/build.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export ORVELLA_RENEWAL_KILLS=${1:-150} ORVELLA_RENEWAL_SEED=${2:-$RANDOM}
echo "kills: $ORVELLA_RENEWAL_KILLS, seed: $ORVELLA_RENEWAL_SEED"
cd "$root/build"
exec /usr/bin/python3 "$root/tests/e2e/test_renewal.py" --agent ./orvella-agent \
  Renewal.test_kill_at_random_instants_around_renewals
