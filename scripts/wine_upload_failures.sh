#!/usr/bin/env bash
# A failed upload on Windows says why in words: the Windows recorder demo
# host (dravolk_demo.exe) and a host of the crash reporter
# (crash_test_client.exe, whose handler uploads a report) run under Wine
# against a port where nothing listens and against the Linux build's
# loopback collector, whose throw-away CA the prefix does not trust. Each
# of the four runs must log the line that names the server with a reason in
# words, not only a number.
# Usage: scripts/wine_upload_failures.sh DEMO.exe CRASH_CLIENT.exe COLLECTOR
#        ($WINEPREFIX names the prefix; exits 77 when COLLECTOR is missing)
set -euo pipefail
demo="$1"
client="$2"
collector="$3"
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix}"
wine="${MV_WINE:-wine}"
export WINEDEBUG=-all
if [ ! -x "$collector" ]; then
  echo "wine_upload_failures: no Linux collector at $collector (build the default preset first)" >&2
  exit 77
fi
data="$(mktemp -d)"
collector_pid=""
key='HKEY_LOCAL_MACHINE\SOFTWARE\Vandrel\Drelm Orvik'
product="UploadFailures$$"
cleanup() {
  if [ -n "$collector_pid" ]; then kill "$collector_pid" 2>/dev/null || true; fi
  "$wine" reg delete "$key" /v LogSource /f >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"/drive_c/users/*/AppData/Local/Vandrel/"$product"
  rm -rf "$data"
}
trap cleanup EXIT

# A port nothing listens on.
refused="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
"$collector" --make-certificates "$data" --port-file "$data/port" > "$data/collector.log" 2>&1 &
collector_pid=$!
for _ in $(seq 1 500); do
  [ -s "$data/port" ] && break
  kill -0 "$collector_pid" 2>/dev/null || { cat "$data/collector.log" >&2; exit 1; }
  sleep 0.02
done
untrusted="$(cat "$data/port")"
"$wine" reg add "$key" /v LogSource /t REG_DWORD /d 1518 /f >/dev/null

failures=0
in_words=0
# check NAME LOG PATTERN: the log has a line matching PATTERN whose reason
# is words, not the bare number of a status.
check() {
  local name="$1" log="$2" pattern="$3" line=""
  # The crash handler may log after its client has ended.
  for _ in $(seq 1 1500); do
    line="$(grep -E -m1 "$pattern" "$log" || true)"
    [ -n "$line" ] && break
    sleep 0.02
  done
  echo "$name: ${line:-(no such line)}"
  if [ -z "$line" ] || [[ "$line" =~ failed:\ (Status_|SendRequest\ failed) ]] ||
      ! [[ "$line" =~ failed:\ [A-Za-z]+\ [A-Za-z]+ ]]; then
    failures=$((failures + 1))
    cat "$log"
  else
    in_words=$((in_words + 1))
  fi
}
run() {
  env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY "$@" \
    > "$data/out.log" 2> "$data/err.log" || true
}
for case in refused untrusted; do
  port="${!case}"
  run DRAVOLK_UPLOAD_HOST="localhost:$port" DRAVOLK_SHUTDOWN_WAIT_MS=5000 "$wine" "$demo"
  check "recorder, $case port" "$data/err.log" "Request [0-9]+ to localhost:$port failed: "
  run SENTREL_CRASH_UPLOAD_URL="https://localhost:$port/cr/report" "$wine" "$client" dump "$product"
  check "crash handler, $case port" "$data/err.log" "crash upload to localhost:$port failed: "
done
echo "wine upload failures: $in_words of 4 reasons in words"
[ "$failures" -eq 0 ]
