#!/usr/bin/env bash
# Builds what is missing and runs the sentrel demo with default settings in
# a temporary data folder, which is removed afterwards.
# Usage: scripts/demo.sh            (installs, configures and builds first)
#        scripts/demo.sh --no-build PROGRAM
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--no-build" ]; then
  demo="$2"
else
  bash scripts/install-deps.sh
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$(nproc)" --target sentrel_demo
  demo=build/default/demo/sentrel_demo
fi
data="$(mktemp -d)"
trap 'rm -rf "$data"' EXIT
XDG_DATA_HOME="$data" XDG_RUNTIME_DIR="$data" "$demo"
