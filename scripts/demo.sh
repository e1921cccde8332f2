#!/usr/bin/env bash
# Builds what is missing and runs a demo with default settings in a
# temporary data folder (also the recorder's empty registry folder), which
# is removed afterwards.
# Usage: scripts/demo.sh [sentrel|dravolk]   (installs, configures and builds first;
#                                             sentrel by default)
#        scripts/demo.sh --no-build PROGRAM
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--no-build" ]; then
  demo="$2"
else
  name="${1:-sentrel}"
  case "$name" in
    sentrel|dravolk) ;;
    *) echo "usage: scripts/demo.sh [sentrel|dravolk]" >&2; exit 2 ;;
  esac
  bash scripts/install-deps.sh
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$(nproc)" --target "${name}_demo"
  demo="build/default/demo/${name}_demo"
fi
if [[ "$demo" == *.exe ]]; then
  # A Windows demo runs under Wine, in the prefix that $WINEPREFIX names;
  # its data folder is the prefix's local application data, emptied of the
  # demo's earlier reports first.
  : "${WINEPREFIX:?WINEPREFIX must name the Wine prefix}"
  rm -rf "$WINEPREFIX"/drive_c/users/*/AppData/Local/Vandrel/SentrelDemo
  WINEDEBUG=-all exec "${MV_WINE:-wine}" "$demo"
fi
data="$(mktemp -d)"
trap 'rm -rf "$data"' EXIT
XDG_DATA_HOME="$data" XDG_RUNTIME_DIR="$data" DRAVOLK_REGISTRY_ROOT="$data" "$demo"
