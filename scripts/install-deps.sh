#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Each scripts/deps/*.txt lists the packages of one part of the project (one
# name per line, '#' starts a comment). Usage: scripts/install-deps.sh [PART...]
# (default: every part). Runs apt-get as root, or through sudo.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

lists=()
if [ "$#" -eq 0 ]; then
  lists=("$here"/deps/*.txt)
else
  for part in "$@"; do
    [ -f "$here/deps/$part.txt" ] || { echo "install-deps: no package list scripts/deps/$part.txt" >&2; exit 2; }
    lists+=("$here/deps/$part.txt")
  done
fi

mapfile -t packages < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "${lists[@]}" | grep -v '^$' | sort -u)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
