#!/usr/bin/env bash
# Makes sure every Debian package of packages.txt is installed: installs the
# missing ones when run as root, otherwise names the one command to run.
# A package marked no-recommends there comes without its recommendations.
# Nothing installed is started: a package's own service (munge's, say) would
# be of no use to the tests, which start their own daemons, and a machine
# without an init system has nothing to start it with.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
missing=()
bare=()
while read -r pkg mark _; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    if [[ "${mark:-}" == no-recommends ]]; then bare+=("$pkg"); else missing+=("$pkg"); fi
  fi
done < "$here/packages.txt"
[[ ${#missing[@]} -eq 0 && ${#bare[@]} -eq 0 ]] && exit 0
if [[ $(id -u) -eq 0 ]]; then
  echo "installing: ${missing[*]} ${bare[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # invoke-rc.d asks policy-rc.d whether to start a service: 101 says no.
  policy=/usr/sbin/policy-rc.d
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get update -qq
  [[ ${#missing[@]} -eq 0 ]] || apt-get install -y -qq "${missing[@]}"
  [[ ${#bare[@]} -eq 0 ]] || apt-get install -y -qq --no-install-recommends "${bare[@]}"
else
  echo "missing Debian packages; run:" >&2
  [[ ${#missing[@]} -eq 0 ]] || echo "  sudo apt-get install -y ${missing[*]}" >&2
  [[ ${#bare[@]} -eq 0 ]] || echo "  sudo apt-get install -y --no-install-recommends ${bare[*]}" >&2
  exit 1
fi
