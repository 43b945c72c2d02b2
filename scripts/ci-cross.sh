#!/usr/bin/env bash
# One architecture's cross build for CI: what cross-deps.sh installs, then the
# cross-ARCH preset's configure (warnings as errors), build and tests under
# qemu-user. The full output goes to a log file (build/cross-ARCH.log, or the
# second argument); standard output gets each step's time and CTest's
# summary, and the log's end when a step fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[[ $# -ge 1 && $# -le 2 ]] || { echo "usage: $0 aarch64|ppc64el|s390x|riscv64 [LOG]" >&2; exit 2; }
arch=$1
log=${2:-$here/build/cross-$arch.log}
mkdir -p "$(dirname "$log")"
: > "$log"
cd "$here"

step() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name: $*" >> "$log"
  if ! "$@" >> "$log" 2>&1; then
    echo "cross $arch: $name failed after $((SECONDS - start)) s; the end of $log:"
    tail -n 40 "$log"
    exit 1
  fi
  echo "cross $arch: $name $((SECONDS - start)) s"
}

step deps scripts/cross-deps.sh "$arch"
step configure cmake --preset "cross-$arch" -DXOR_WARNINGS_AS_ERRORS=ON
step build cmake --build --preset "cross-$arch"
# Under the emulator a test is some 20 times slower; more tests at once than
# cores starve the ones that time themselves (a 2-core machine ran 16).
step test ctest --preset "cross-$arch" -j "$(nproc)"
# CTest's closing lines: the count, and the tests it skipped.
sed -n '/tests passed/,$p' "$log"
