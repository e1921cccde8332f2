#!/usr/bin/env bash
# Installs the Debian packages that a preset's build, tests and benchmarks
# need: the Linux presets' set, and for the windows presets also the
# mingw-w64 cross compilers, GoogleTest's sources and Wine (about 940 MiB,
# which Linux users need not fetch).
# Idempotent: installs only what is missing, and updates the package lists
# only when something must be installed.
# Usage: scripts/install-deps.sh [preset]      (default by default)
#        scripts/install-deps.sh --list [preset]  prints the packages, one a line
set -euo pipefail

list_only=false
if [ "${1:-}" = "--list" ]; then
  list_only=true
  shift
fi
preset="${1:-default}"

packages=(
  cmake ninja-build g++ clang clang-format make pkg-config git
  libicu-dev zlib1g-dev libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libxxhash-dev libdw-dev lldb
  python3 openssl tzdata binutils
)
case "$preset" in
  windows*)
    packages+=(
      g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev googletest
      wine wine64
    ) ;;
esac

if $list_only; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
