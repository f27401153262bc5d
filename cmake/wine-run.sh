#!/bin/sh
# Runs a Windows executable of the build under Wine, in a prefix of the build's own.
#   wine-run.sh BUILD_DIR PROGRAM [ARGS...]
# The DLL search path is BUILD_DIR/bin unless OVCOMM_WINEPATH names another (the packaging tests
# use it to run against an installed tree only).
#
# ctest starts many of these at once. The first one to find the prefix missing makes it while
# holding a lock on BUILD_DIR/wineprefix.lock; the others wait on the lock and then see the
# marker. A prefix left half made by an interrupted run has no marker and is made again.
set -e
build=$1
shift
export WINEPREFIX="$build/wineprefix"
export WINEARCH=win32
# Quiet, except for a DLL that cannot be found or loaded: that is the one Wine message a test
# failure needs explained.
export WINEDEBUG="${WINEDEBUG:--all,err+module}"
# No Mono or Gecko: nothing here needs .NET or HTML, and without these overrides wineboot asks
# (through a window there is no display for) to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPATH="${OVCOMM_WINEPATH:-$build/bin}"
# Without a display Wine still runs console programs; make sure it never tries an X server that
# happens to be named in the environment.
unset DISPLAY WAYLAND_DISPLAY

if [ ! -f "$WINEPREFIX/.ovcomm-ready" ]; then
  mkdir -p "$build"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.ovcomm-ready" ]; then
      # wineboot has been seen to hang on a new prefix while many tests started at once, and
      # the wait for its server to go can outlast a busy machine's patience. wineboot gets two
      # bounded tries, the second after killing the prefix's server; the server is then given a
      # minute to exit (it writes the registry as it does) and, if it is still busy, the prefix
      # is used as it stands: later programs talk to that same server.
      made=0
      for attempt in 1 2; do
        rm -rf "$WINEPREFIX"
        if timeout 180 wineboot -i >"$build/wineboot.log" 2>&1; then
          timeout 60 wineserver -w || true
          made=1
          break
        fi
        wineserver -k 2>/dev/null || true
      done
      if [ "$made" != 1 ]; then
        echo "wine-run.sh: wineboot failed to make $WINEPREFIX (log: $build/wineboot.log)" >&2
        exit 1
      fi
      if [ ! -f "$WINEPREFIX/system.reg" ] || [ ! -d "$WINEPREFIX/drive_c/windows/system32" ]; then
        echo "wine-run.sh: $WINEPREFIX is incomplete after wineboot (log: $build/wineboot.log)" >&2
        exit 1
      fi
      touch "$WINEPREFIX/.ovcomm-ready"
    fi
  ) 9>"$build/wineprefix.lock"
fi

# One server for the prefix, started here rather than by whichever program comes first, and kept
# for 30 s after its last client instead of Wine's 3, so that a test run does not stop and
# restart it between two programs: a program that starts while its server is exiting fails with
# "wine client error:0: recvmsg: Connection reset by peer". With a server already running this
# returns at once. The server must not inherit the lock's descriptor, or it would hold the lock
# for as long as it runs.
#
# The session's own processes (services.exe, winedevice.exe) are started by the first program of
# a session and inherit its standard handles: whoever reads that program's output (ctest, a test
# script) would then wait until the whole session ends, which a busy suite keeps alive for many
# minutes. They are started here, with none, unless this prefix's session already has them.
session_running() {
  for dir in /proc/[0-9]*; do
    case "$(tr '\0' ' ' 2>/dev/null <"$dir/cmdline")" in
      *'system32\services.exe'*)
        if tr '\0' '\n' 2>/dev/null <"$dir/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
          return 0
        fi
        ;;
    esac
  done
  return 1
}
(
  flock 9
  wineserver -p30 </dev/null >/dev/null 2>&1 9>&- || true
  if ! session_running; then
    wine cmd.exe /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$build/wineprefix.lock"
exec wine "$@"
