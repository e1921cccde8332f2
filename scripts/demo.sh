#!/usr/bin/env bash
# Builds what is missing and runs a demo with default settings in a
# temporary data folder (also the recorder's empty registry folder), which
# is removed afterwards unless --keep is given; then its path is printed.
#
# The dravolk demo records one batch; the recorder prints it on standard
# output (kept in the data folder as dravolk_demo.out) and the demo ends
# with a summary of it.
#
# The sentrel demo shows the whole road of a crash report: the loopback
# collector starts on a free port with a throw-away CA, the demo host
# registers the crash handler (pointed at the collector through
# SENTREL_CRASH_UPLOAD_URL and SENTREL_CA_FILE), sends a dump without crash
# and lets a child crash; the handler writes both reports, uploads them, and
# the collector prints each one it received with its symbolized stacks.
# Nothing leaves the machine.
# Usage: scripts/demo.sh [--keep] [sentrel|dravolk]   (installs, configures and builds
#                                                      first; sentrel by default)
#        scripts/demo.sh [--keep] --no-build PROGRAM [COLLECTOR]
set -euo pipefail
cd "$(dirname "$0")/.."
collector=""
keep=""
if [ "${1:-}" = "--keep" ]; then
  keep=1
  shift
fi
if [ "${1:-}" = "--no-build" ]; then
  demo="$2"
  collector="${3:-}"
else
  name="${1:-sentrel}"
  case "$name" in
    sentrel|dravolk) ;;
    *) echo "usage: scripts/demo.sh [--keep] [sentrel|dravolk]" >&2; exit 2 ;;
  esac
  bash scripts/install-deps.sh
  cmake --preset default >/dev/null
  targets="${name}_demo"
  if [ "$name" = sentrel ]; then targets="$targets collector crashview"; fi
  # shellcheck disable=SC2086
  cmake --build --preset default -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target $targets
  demo="build/default/demo/${name}_demo"
  if [ "$name" = sentrel ]; then collector="build/default/tools/collector/collector"; fi
fi
if [[ "$demo" == *.exe ]]; then
  # A Windows demo runs under Wine, in the prefix that $WINEPREFIX names;
  # its data folder is the prefix's local application data, emptied of the
  # sentrel demo's earlier reports first (by that demo only: the recorder
  # demo may run beside it).
  : "${WINEPREFIX:?WINEPREFIX must name the Wine prefix}"
  if [[ "$(basename "$demo")" == sentrel_demo* ]]; then
    rm -rf "$WINEPREFIX"/drive_c/users/*/AppData/Local/Vandrel/SentrelDemo
  fi
  WINEDEBUG=-all exec "${MV_WINE:-wine}" "$demo"
fi
data="$(mktemp -d)"
collector_pid=""
cleanup() {
  if [ -n "$collector_pid" ]; then kill "$collector_pid" 2>/dev/null || true; fi
  if [ -n "$keep" ]; then
    echo "demo: the data folder is kept: $data"
  else
    rm -rf "$data"
  fi
}
trap cleanup EXIT
if [ -z "$collector" ]; then
  status=0
  XDG_DATA_HOME="$data" XDG_RUNTIME_DIR="$data" DRAVOLK_REGISTRY_ROOT="$data" "$demo" \
    > "$data/dravolk_demo.out" || status=$?
  echo "(The recorder's ERROR and INFO lines on standard error are expected: the demo never"
  echo "calls initialize_recorder, so the first export says \"Accessed recorder before"
  echo "initialization\" and the fallback recorder finds no LogSource in the empty registry"
  echo "folder; \"Buffer cannot be null\" answers the demo asking for a buffer's size.)"
  echo "The batch as the recorder printed it: $data/dravolk_demo.out$([ -n "$keep" ] ||
    echo " (removed on exit; --keep keeps it)")"
  sed -n '/^batch summary:/,$p' "$data/dravolk_demo.out"
  exit "$status"
fi

mkdir -p "$data/collected"
"$collector" --make-certificates "$data" --port-file "$data/port" --crash-dir "$data/collected" \
  > "$data/collector.log" 2>&1 &
collector_pid=$!
for _ in $(seq 1 500); do
  [ -s "$data/port" ] && break
  kill -0 "$collector_pid" 2>/dev/null || { cat "$data/collector.log" >&2; exit 1; }
  sleep 0.02
done
port="$(cat "$data/port")"

status=0
env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
  XDG_DATA_HOME="$data" XDG_RUNTIME_DIR="$data" DRAVOLK_REGISTRY_ROOT="$data" \
  SENTREL_CRASH_UPLOAD_URL="https://127.0.0.1:$port/cr/report" \
  SENTREL_CA_FILE="$data/collector-ca.pem" \
  "$demo" || status=$?
# The handler uploads its reports before it ends; the collector keeps them.
for _ in $(seq 1 1500); do
  [ -e "$data/collected/report-000002.dmp" ] && break
  sleep 0.02
done
kill -TERM "$collector_pid"
wait "$collector_pid" || true
collector_pid=""
echo
echo "== what the collector received"
cat "$data/collector.log"
received=$(find "$data/collected" -name 'report-*.dmp' | wc -l)
echo "sentrel demo: the collector received $received crash reports"
if [ -n "$keep" ]; then
  echo "the crash database: $data/Vandrel/SentrelDemo/Sentrel/Crashkit"
  echo "what the collector kept: $data/collected"
fi
exit "$status"
