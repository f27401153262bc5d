#!/bin/sh
# COM ports for the Windows tests under Wine: socat pseudo-terminal pairs linked into the
# build's Wine prefix as dosdevices/comN, which Wine maps to COMn.
#   wine-com.sh start BUILD_DIR WINE_RUN    (WINE_RUN: cmake/wine-run.sh, to make the prefix)
#   wine-com.sh stop BUILD_DIR
#
# Each pair is COMa <-> COMb: the library opens COMa, the test holds COMb. Creating the file
# C:\ovcomm-serial\hangup-comA makes the watcher end that pair's socat, which closes both pty
# masters and so hangs the line up under the port, as an unplugged adapter would.
set -e
action=$1
build=$2
dir="$build/serial-com"
prefix="$build/wineprefix"
triggers="$prefix/drive_c/ovcomm-serial"
pairs="7:8 41:42 43:44 45:46 47:48 49:50 51:52"

# Runs in the background, in its own session, with no descriptor of the caller's: ctest waits
# for the setup test's output to close.
watch() {
  a=$1
  b=$2
  socat pty,raw,echo=0,link="$dir/com$a" pty,raw,echo=0,link="$dir/com$b" \
    </dev/null >/dev/null 2>"$dir/socat-com$a.log" &
  socat=$!
  echo "$socat" >"$dir/socat-com$a.pid"
  while [ ! -e "$triggers/hangup-com$a" ] && kill -0 "$socat" 2>/dev/null; do
    sleep 0.05
  done
  kill "$socat" 2>/dev/null || true
}

# Ends the socat processes a start left, checking that each pid still is one of them.
stop() {
  for f in "$dir"/socat-com*.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    if [ -n "$pid" ] && [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = socat ]; then
      kill "$pid" 2>/dev/null || true
    fi
    rm -f "$f"
  done
  for pair in $pairs; do
    rm -f "$prefix/dosdevices/com${pair%%:*}" "$prefix/dosdevices/com${pair##*:}"
  done
}

case $action in
watch)
  dir=$3
  triggers=$4
  watch "${5%%:*}" "${5##*:}"
  ;;
start)
  wine_run=$3
  command -v socat >/dev/null || { echo "wine-com.sh: socat is not installed" >&2; exit 1; }
  # Makes the prefix if this is the build's first Wine run.
  "$wine_run" "$build" cmd /c exit
  stop
  mkdir -p "$dir" "$triggers"
  rm -f "$triggers"/hangup-com* "$dir"/com*
  for pair in $pairs; do
    setsid sh "$0" watch "$build" "$dir" "$triggers" "$pair" </dev/null >/dev/null 2>&1 &
  done
  for pair in $pairs; do
    a=${pair%%:*}
    b=${pair##*:}
    tries=0
    until [ -e "$dir/com$a" ] && [ -e "$dir/com$b" ]; do
      tries=$((tries + 1))
      if [ $tries -gt 200 ]; then
        echo "wine-com.sh: socat made no ptys for COM$a and COM$b:" >&2
        cat "$dir/socat-com$a.log" >&2 || true
        exit 1
      fi
      sleep 0.05
    done
    ln -sfn "$dir/com$a" "$prefix/dosdevices/com$a"
    ln -sfn "$dir/com$b" "$prefix/dosdevices/com$b"
  done
  ;;
stop)
  stop
  ;;
*)
  echo "usage: wine-com.sh start BUILD_DIR WINE_RUN | stop BUILD_DIR" >&2
  exit 2
  ;;
esac
