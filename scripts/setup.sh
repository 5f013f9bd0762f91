#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need (scripts/packages.txt).
# Usage: setup.sh [--demo | LIST]  --demo: only what the demo needs (the "Tests only" section of
# packages.txt is left out); LIST: the packages of another list instead. Idempotent: when all
# packages are already there it does nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
list=$here/packages.txt
skip='^$'
case "${1:-}" in
  --demo) skip='^# Tests only' ;;
  "") ;;
  *) list=$1 ;;
esac
# Package names, one a line; a "#" line opens a section.
mapfile -t pkgs < <(awk -v skip="$skip" '/^#/ {skipping = ($0 ~ skip); next} !skipping && NF {print $1}' "$list")
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "Installing: ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
