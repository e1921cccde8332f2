#!/usr/bin/env bash
# The crash reporter end to end on Windows: the Windows demo host
# (sentrel_demo.exe with sentrel.dll and crashkit_handler.exe) runs under
# Wine; the handler writes its reports with the system's dump writer and
# uploads them over HTTPS (WinINet) to the Linux build's loopback collector,
# which prints each report it received. The collector's throw-away CA goes
# into the Wine prefix's root store for the run and is taken out again.
# Usage: scripts/wine_crash_upload_demo.sh DEMO.exe TRUST_ROOT.exe COLLECTOR
#        ($WINEPREFIX names the prefix; exits 77 when COLLECTOR is missing)
set -euo pipefail
demo="$1"
trust="$2"
collector="$3"
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix}"
wine="${MV_WINE:-wine}"
export WINEDEBUG=-all
if [ ! -x "$collector" ]; then
  echo "wine_crash_upload_demo: no Linux collector at $collector (build the default preset first)" >&2
  exit 77
fi
data="$(mktemp -d)"
collector_pid=""
# A Unix path as Wine's Z: drive sees it.
winpath() { local p="$1"; echo "Z:${p//\//\\}"; }
cleanup() {
  if [ -n "$collector_pid" ]; then kill "$collector_pid" 2>/dev/null || true; fi
  if [ -f "$data/collector-ca.pem" ]; then
    "$wine" "$trust" remove "$(winpath "$data/collector-ca.pem")" >/dev/null 2>&1 || true
  fi
  rm -rf "$data"
}
trap cleanup EXIT
# The library's and the handler's log lines, which say why a report is
# missing.
print_logs() {
  local log
  for log in "$WINEPREFIX"/drive_c/users/*/AppData/Local/Vandrel/SentrelDemo/*.log; do
    [ -f "$log" ] || continue
    echo "== $(basename "$log")"
    tail -n 40 "$log"
  done
}
# The demo's earlier reports would be uploaded too.
rm -rf "$WINEPREFIX"/drive_c/users/*/AppData/Local/Vandrel/SentrelDemo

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
"$wine" "$trust" add "$(winpath "$data/collector-ca.pem")"

env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
  SENTREL_CRASH_UPLOAD_URL="https://localhost:$port/cr/report" \
  "$wine" "$demo" > "$data/demo.log" 2>&1 || {
  cat "$data/demo.log" >&2
  print_logs >&2
  exit 1
}
# The handler uploads its reports before it ends.
for _ in $(seq 1 3000); do
  [ -e "$data/collected/report-000002.dmp" ] && break
  sleep 0.02
done
kill -TERM "$collector_pid"
wait "$collector_pid" || true
collector_pid=""
echo "== what the demo host said"
cat "$data/demo.log"
echo "== what the collector received"
cat "$data/collector.log"
received=$(find "$data/collected" -name 'report-*.dmp' | wc -l)
if [ "$received" -lt 2 ]; then print_logs; fi
echo "wine crash upload demo: the collector received $received crash reports"
