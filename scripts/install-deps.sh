#!/usr/bin/env bash
# Installs the Debian packages of the given sets (scripts/packages/SET.txt) that are missing:
#   build    the sensor and its probe; every target needs it
#   demo     make demo: the development collector, namespaces, traffic
#   package  make package
#   check    scripts/package-check.sh, the package's check in CI
#   test     make test, CI, the checked builds and the benchmarks (with all the others)
# As root it uses apt-get; otherwise it only reports what is missing.
# Usage: install-deps.sh SET...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[[ $# -gt 0 ]] || { echo "usage: install-deps.sh SET... (build demo package check test)" >&2; exit 2; }
missing=()
for set in "$@"; do
  list=$here/packages/$set.txt
  [[ -f $list ]] || { echo "no package set $set ($list)" >&2; exit 2; }
  while read -r pkg; do
    [[ -z $pkg || $pkg == \#* ]] && continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done <"$list"
done
[[ ${#missing[@]} -eq 0 ]] && exit 0
if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages (run as root to install): ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
