#!/usr/bin/env bash
# A library end to end on Windows: its demo host runs under Wine and uploads
# over HTTPS (WinINet) to the Linux build's loopback collector. The
# collector's throw-away CA goes into the Wine prefix's root store for the
# run and is taken out again afterwards.
#   recorder: dravolk_demo.exe with dravolk.dll uploads its record batches;
#     the registry value LogSource goes into the prefix's machine registry
#     for the run.
#   crash: sentrel_demo.exe with sentrel.dll and crashkit_handler.exe; the
#     handler writes its reports with the system's dump writer and uploads
#     them, and the collector prints each report it received.
# Usage: scripts/wine_upload_demo.sh recorder|crash DEMO.exe TRUST_ROOT.exe COLLECTOR
#        ($WINEPREFIX names the prefix; exits 77 when COLLECTOR is missing)
set -euo pipefail
usage="usage: wine_upload_demo.sh recorder|crash DEMO.exe TRUST_ROOT.exe COLLECTOR"
[ $# -eq 4 ] || { echo "$usage" >&2; exit 2; }
what="$1"
demo="$2"
trust="$3"
collector="$4"
case "$what" in
  recorder | crash) ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix}"
wine="${MV_WINE:-wine}"
export WINEDEBUG=-all
if [ ! -x "$collector" ]; then
  echo "wine_upload_demo: no Linux collector at $collector (build the default preset first)" >&2
  exit 77
fi
data="$(mktemp -d)"
collector_pid=""
key='HKEY_LOCAL_MACHINE\SOFTWARE\Vandrel\Drelm Orvik'
# A Unix path as Wine's Z: drive sees it.
winpath() { local p="$1"; echo "Z:${p//\//\\}"; }
cleanup() {
  if [ -n "$collector_pid" ]; then kill "$collector_pid" 2>/dev/null || true; fi
  if [ -f "$data/collector-ca.pem" ]; then
    "$wine" "$trust" remove "$(winpath "$data/collector-ca.pem")" >/dev/null 2>&1 || true
  fi
  if [ "$what" = recorder ]; then
    "$wine" reg delete "$key" /v LogSource /f >/dev/null 2>&1 || true
  fi
  rm -rf "$data"
}
trap cleanup EXIT
# The crash reporter's and its handler's log lines, which say why a report
# is missing.
print_logs() {
  local log
  for log in "$WINEPREFIX"/drive_c/users/*/AppData/Local/Vandrel/SentrelDemo/*.log; do
    [ -f "$log" ] || continue
    echo "== $(basename "$log")"
    tail -n 40 "$log"
  done
}

collector_args=(--wait-millis 0)
if [ "$what" = crash ]; then
  # The demo's earlier reports would be uploaded too.
  rm -rf "$WINEPREFIX"/drive_c/users/*/AppData/Local/Vandrel/SentrelDemo
  mkdir -p "$data/collected"
  collector_args=(--crash-dir "$data/collected")
fi
"$collector" --make-certificates "$data" --port-file "$data/port" "${collector_args[@]}" \
  > "$data/collector.log" 2>&1 &
collector_pid=$!
for _ in $(seq 1 500); do
  [ -s "$data/port" ] && break
  kill -0 "$collector_pid" 2>/dev/null || { cat "$data/collector.log" >&2; exit 1; }
  sleep 0.02
done
port="$(cat "$data/port")"

"$wine" "$trust" add "$(winpath "$data/collector-ca.pem")"
if [ "$what" = recorder ]; then
  # LogSource 1518, the recorder's own log source.
  "$wine" reg add "$key" /v LogSource /t REG_DWORD /d 1518 /f >/dev/null
  upload=(DRAVOLK_UPLOAD_HOST="localhost:$port")
else
  upload=(SENTREL_CRASH_UPLOAD_URL="https://localhost:$port/cr/report")
fi

env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
  "${upload[@]}" "$wine" "$demo" > "$data/demo.log" 2>&1 || {
  cat "$data/demo.log" >&2
  if [ "$what" = crash ]; then print_logs >&2; fi
  exit 1
}
if [ "$what" = crash ]; then
  # The handler uploads its reports before it ends.
  for _ in $(seq 1 3000); do
    [ -e "$data/collected/report-000002.dmp" ] && break
    sleep 0.02
  done
fi
kill -TERM "$collector_pid"
wait "$collector_pid" || true
collector_pid=""
echo "== what the demo host said"
cat "$data/demo.log"
echo "== what the collector received"
cat "$data/collector.log"
if [ "$what" = crash ]; then
  received=$(find "$data/collected" -name 'report-*.dmp' | wc -l)
  if [ "$received" -lt 2 ]; then print_logs; fi
  echo "wine crash upload demo: the collector received $received crash reports"
fi
