#!/usr/bin/env bash
# Makes sure a cross build for ARCH (aarch64, ppc64el, s390x, riscv64) has what
# it needs, and nothing else of packages.txt: Debian's cross compiler,
# qemu-user, the build tools, the host programs the tests call, and the
# target's GoogleTest, GMP, MPFR, libpng, oneTBB and libfaketime. Installs the missing host
# packages when run as root (otherwise names the one command to run), as
# ensure-packages.sh does.
#
# The target's libraries are Debian's own packages for that architecture,
# fetched with `apt-get download` and unpacked with `dpkg -x` into
# build/cross-deps/ARCH (nothing foreign is installed: multiarch would first
# upgrade the host's libc and its dependants to the security suite's, and
# fails outright for s390x, whose libc there lags the host's). The cross
# compiler's own sysroot gives libc and libstdc++. riscv64 is no architecture
# of this Debian release: only its compiler and emulator exist, GoogleTest is
# built from Debian's shipped source (/usr/src/googletest) by the project's
# CMake, and the tests that need GMP or MPFR are reported as skipped.
#
# Quick and silent when everything is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

usage() { echo "usage: $0 aarch64|ppc64el|s390x|riscv64" >&2; exit 2; }
[[ $# -eq 1 ]] || usage
arch=$1
case "$arch" in
  aarch64) debarch=arm64;   triplet=aarch64-linux-gnu ;;
  ppc64el) debarch=ppc64el; triplet=powerpc64le-linux-gnu ;;
  s390x)   debarch=s390x;   triplet=s390x-linux-gnu ;;
  riscv64) debarch=riscv64; triplet=riscv64-linux-gnu ;;
  *) usage ;;
esac

# The target's packages; each one's files land in the deps folder.
target_pkgs=(libgtest-dev libgmock-dev libgmp-dev libgmp10 libgmpxx4ldbl
             libmpfr-dev libmpfr6 libpng-dev libpng16-16 zlib1g zlib1g-dev
             libtbb-dev libtbb12 libtbbmalloc2 libtbbbind-2-5 libfaketime)
[[ "$arch" == riscv64 ]] && target_pkgs=()
# The toolchain files look there too (XOR_CROSS_DEPS moves it for both).
deps=${XOR_CROSS_DEPS:-$here/build/cross-deps/$arch}

# (Whole outputs compared, not piped into grep -q: with pipefail, grep
# leaving early would fail the pipe at random.)
installed() { [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) == "install ok installed" ]]; }

# Waits for another apt or dpkg run instead of failing on its lock.
apt_opts=(-o DPkg::Lock::Timeout=600 -q)
export DEBIAN_FRONTEND=noninteractive

host_missing=()
# The host's part: the build tools, and the programs the tests run on the
# host (rsvg-convert and the picture's font, GNU parallel).
for pkg in "g++-$triplet" qemu-user googletest cmake ninja-build make librsvg2-bin fonts-dejavu-core parallel; do
  installed "$pkg" || host_missing+=("$pkg")
done
need_arch=false
if [[ ${#target_pkgs[@]} -gt 0 && $'\n'$(dpkg --print-foreign-architectures)$'\n' != *$'\n'$debarch$'\n'* ]]; then
  need_arch=true
fi
# The stamp names what was unpacked: a longer list fetches again.
need_download=false
if [[ ${#target_pkgs[@]} -gt 0 && "$(cat "$deps/.complete" 2>/dev/null)" != "${target_pkgs[*]}" ]]; then
  need_download=true
fi

if [[ ${#host_missing[@]} -eq 0 && $need_arch == false && $need_download == false ]]; then
  exit 0
fi

if [[ $(id -u) -ne 0 ]] && { [[ ${#host_missing[@]} -gt 0 ]] || $need_arch; }; then
  echo "missing for the $arch cross build; run:" >&2
  $need_arch && echo "  sudo dpkg --add-architecture $debarch && sudo apt-get update" >&2
  [[ ${#host_missing[@]} -gt 0 ]] && echo "  sudo apt-get install -y ${host_missing[*]}" >&2
  exit 1
fi

updated=false
if $need_arch; then
  # Only the package lists: no package of that architecture gets installed.
  echo "adding the $debarch package lists"
  dpkg --add-architecture "$debarch"
  apt-get "${apt_opts[@]}" update -qq
  updated=true
fi
if [[ ${#host_missing[@]} -gt 0 ]]; then
  echo "installing: ${host_missing[*]}"
  $updated || apt-get "${apt_opts[@]}" update -qq
  apt-get "${apt_opts[@]}" install -y -qq "${host_missing[@]}" >/dev/null
fi

if $need_download; then
  echo "unpacking the $debarch libraries into ${deps#"$here"/}"
  mkdir -p "$deps"
  find "$deps" -mindepth 1 -delete
  mkdir "$deps/debs"
  # apt fetches as its own _apt user where it can: as root, into a folder of
  # ours, it cannot, and says so; root fetches as itself.
  [[ $(id -u) -eq 0 ]] && apt_opts+=(-o APT::Sandbox::User=root)
  fetch() { (cd "$deps/debs" && apt-get "${apt_opts[@]}" download "${target_pkgs[@]/%/:$debarch}" >/dev/null); }
  # Stale lists name versions the mirror no longer has: refresh once.
  fetch || { $updated || apt-get "${apt_opts[@]}" update -qq; fetch; }
  for deb in "$deps"/debs/*.deb; do dpkg -x "$deb" "$deps"; done
  rm -rf "$deps/debs"
  # Links that name the target's root (libz.so -> /lib/...) point into ours.
  find "$deps" -type l -lname '/*' | while read -r link; do
    ln -sfn "$deps$(readlink "$link")" "$link"
  done
  echo "${target_pkgs[*]}" > "$deps/.complete"
fi
