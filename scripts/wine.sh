#!/bin/sh
# Runs a Windows program under Wine, as the Windows build's tests do:
#   scripts/wine.sh PROGRAM.exe [ARGS...]
# The address space is laid out without randomization (setarch -R, which
# the programs' children inherit). Debian's Wine has no preloader: the Wine
# loader's C heap starts anywhere in the gigabyte above the loader, and now
# and then covers the page Wine must map at 0x7ffe0000 (the shared user
# data). That process then fails to start ("failed to map the shared user
# data"), or the CreateProcess that started it fails with
# ERROR_INTERNAL_ERROR: about one start in ten thousand.
set -e
arch="$(uname -m)"
if setarch "$arch" -R true 2>/dev/null; then
  exec setarch "$arch" -R wine "$@"
fi
exec wine "$@"
