#!/bin/sh
# Runs a Windows executable of the build under Wine, in a prefix of the build's own.
#   wine-run.sh BUILD_DIR PROGRAM [ARGS...]
set -e
build=$1
shift
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPATH="$build/bin"
if [ ! -f "$WINEPREFIX/.ovcomm-ready" ]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.ovcomm-ready" ]; then
      wineboot -i >/dev/null 2>&1 || true
      wineserver -w
      touch "$WINEPREFIX/.ovcomm-ready"
    fi
  ) 9>"$build/wineprefix.lock"
fi
exec wine "$@"
