#!/usr/bin/env bash
# Builds the default preset and runs every benchmark driver in bench/.
# Extra arguments go to each driver (e.g. --benchmark_filter=Mutex).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
for b in build/default/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
