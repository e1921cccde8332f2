#!/usr/bin/env bash
# The recorder end to end on Windows: the Windows recorder demo host
# (dravolk_demo.exe with dravolk.dll) runs under Wine and uploads over HTTPS
# (WinINet) to the Linux build's loopback log collector. The collector's
# throw-away CA goes into the Wine prefix's root store for the run, and the
# registry value LogSource into its machine registry; both are taken out
# again afterwards.
# Usage: scripts/wine_upload_demo.sh DEMO.exe TRUST_ROOT.exe COLLECTOR
#        ($WINEPREFIX names the prefix; exits 77 when COLLECTOR is missing)
set -euo pipefail
demo="$1"
trust="$2"
collector="$3"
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
  "$wine" reg delete "$key" /v LogSource /f >/dev/null 2>&1 || true
  rm -rf "$data"
}
trap cleanup EXIT

"$collector" --make-certificates "$data" --port-file "$data/port" --wait-millis 0 \
  > "$data/collector.log" 2>&1 &
collector_pid=$!
for _ in $(seq 1 500); do
  [ -s "$data/port" ] && break
  kill -0 "$collector_pid" 2>/dev/null || { cat "$data/collector.log" >&2; exit 1; }
  sleep 0.02
done
port="$(cat "$data/port")"

"$wine" "$trust" add "$(winpath "$data/collector-ca.pem")"
# LogSource 1518, the recorder's own log source.
"$wine" reg add "$key" /v LogSource /t REG_DWORD /d 1518 /f >/dev/null

env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
  DRAVOLK_UPLOAD_HOST="localhost:$port" \
  "$wine" "$demo" > "$data/demo.log" 2>&1 || { cat "$data/demo.log" >&2; exit 1; }

kill -TERM "$collector_pid"
wait "$collector_pid" || true
collector_pid=""
echo "== what the demo host said"
cat "$data/demo.log"
echo "== what the collector received"
cat "$data/collector.log"
