#!/usr/bin/env bash
# Starts Wine for the Windows tests in the prefix that $WINEPREFIX names
# (made on the first run), or stops it again.
# Usage: scripts/wine-prefix.sh [start|stop]
#
# The Wine process that finds no server running starts the server and the
# prefix's system processes (services.exe, winedevice.exe, ...), and they
# keep its standard error open until the server ends, seconds after the last
# Wine process of the whole test run: ctest, waiting for that test's output
# to close, took it for hung. So the server and the system processes start
# here, detached from every test's output, and every test joins them.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the prefix folder}"
export WINEDEBUG=-all
mode="${1:-start}"

if [ "$mode" = stop ]; then
  wineserver -k 2>/dev/null || true
  wineserver -w
  echo "wine-prefix: stopped $WINEPREFIX"
  exit 0
fi
if [ "$mode" != start ]; then
  echo "usage: wine-prefix.sh [start|stop]" >&2
  exit 2
fi

mkdir -p "$WINEPREFIX"
# A server left over from an interrupted run may be about to quit.
wineserver -k 2>/dev/null || true
wineserver -w
# Kept for two minutes after the last Wine process ends, so a run whose
# stop step never comes leaves nothing behind for long.
wineserver -p120 </dev/null >/dev/null 2>&1
# No display is needed, and the prefix gets no .NET or HTML engine (whose
# installers would ask). wineboot returns once the system processes run;
# they write to its log, not to this script's output.
log="$WINEPREFIX/wineboot.log"
made=started
init=()
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  made="made and started"
  init=(--init)
fi
if ! WINEDLLOVERRIDES="mscoree=;mshtml=" DISPLAY= "$(dirname "$0")/wine.sh" wineboot.exe "${init[@]}" \
    </dev/null >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
echo "wine-prefix: $made $WINEPREFIX"
