#!/usr/bin/env bash
# Makes the Wine prefix that $WINEPREFIX names, once: the Windows tests run
# their programs in it. Waits until Wine's server has finished setting it up.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the prefix folder}"
if [ -f "$WINEPREFIX/system.reg" ]; then
  echo "wine-prefix: $WINEPREFIX is ready"
  exit 0
fi
mkdir -p "$WINEPREFIX"
# No display is needed, and the prefix gets no .NET or HTML engine (whose
# installers would ask).
WINEDLLOVERRIDES="mscoree=;mshtml=" DISPLAY= WINEDEBUG=-all wineboot --init </dev/null
wineserver --wait
echo "wine-prefix: made $WINEPREFIX"
