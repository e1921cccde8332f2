#!/usr/bin/env bash
# The recorder end to end: starts the loopback log collector on a free port
# with a throw-away CA, points the recorder demo host at it (the registry
# value LogSource makes its recorder upload; DRAVOLK_UPLOAD_HOST and
# DRAVOLK_CA_FILE point it at the collector), and ends with what the demo
# host recorded (its batch summary) and one line per request the collector
# received. Everything lives in a temporary folder that is removed
# afterwards unless --keep is given; nothing leaves the machine.
# Usage: scripts/upload_demo.sh [--keep]             (installs, configures and builds first)
#        scripts/upload_demo.sh [--keep] --no-build DEMO COLLECTOR
set -euo pipefail
cd "$(dirname "$0")/.."
keep=""
if [ "${1:-}" = "--keep" ]; then
  keep=1
  shift
fi
if [ "${1:-}" = "--no-build" ]; then
  demo="$2"
  collector="$3"
else
  bash scripts/install-deps.sh
  cmake --preset default >/dev/null
  cmake --build --preset default -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target dravolk_demo collector
  demo="build/default/demo/dravolk_demo"
  collector="build/default/tools/collector/collector"
fi
data="$(mktemp -d)"
collector_pid=""
cleanup() {
  if [ -n "$collector_pid" ]; then kill "$collector_pid" 2>/dev/null || true; fi
  if [ -n "$keep" ]; then
    echo "upload demo: the data folder is kept: $data"
  else
    rm -rf "$data"
  fi
}
trap cleanup EXIT

# LogSource 1518 (the recorder's own log source) in the demo's registry.
key="$data/HKEY_LOCAL_MACHINE/SOFTWARE/Vandrel/Drelm Orvik"
mkdir -p "$key"
printf '"LogSource"=dword:000005ee\n' > "$key/values.reg"

"$collector" --make-certificates "$data" --port-file "$data/port" --wait-millis 0 --summary \
  --save-dir "$data" > "$data/collector.log" 2>&1 &
collector_pid=$!
for _ in $(seq 1 500); do
  [ -s "$data/port" ] && break
  kill -0 "$collector_pid" 2>/dev/null || { cat "$data/collector.log" >&2; exit 1; }
  sleep 0.02
done
port="$(cat "$data/port")"

env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
  XDG_DATA_HOME="$data" XDG_RUNTIME_DIR="$data" DRAVOLK_REGISTRY_ROOT="$data" \
  DRAVOLK_UPLOAD_HOST="127.0.0.1:$port" DRAVOLK_CA_FILE="$data/collector-ca.pem" \
  "$demo" > "$data/demo.log" 2>&1 || { cat "$data/demo.log" >&2; exit 1; }

kill -TERM "$collector_pid"
wait "$collector_pid" || true
collector_pid=""
echo "== what the demo host said (its ERROR and INFO lines are expected: it never calls"
echo "   initialize_recorder, so the first export says \"Accessed recorder before"
echo "   initialization\" and the recorder takes its log source from the registry)"
cat "$data/demo.log"
echo "== what the collector received (request bodies: $data/request-*.bin$([ -n "$keep" ] ||
  echo ", removed on exit; --keep keeps them"))"
cat "$data/collector.log"
