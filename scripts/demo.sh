#!/bin/sh
# Builds ovcat (Release, in build/demo, without tests or benchmarks) and runs the main job on a
# bundled recording: the lines a GPS receiver sent, replayed through the library's file port.
#   scripts/demo.sh                 ovcat --lines crlf file:examples/recordings/gps-receiver.nmea
#   scripts/demo.sh ARGS...         ovcat ARGS..., from the top of the tree
# What the build needs is installed with apt-get when missing (as root; otherwise it says what
# to install).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

missing=""
command -v cmake >/dev/null 2>&1 || missing="$missing cmake"
command -v ninja >/dev/null 2>&1 || missing="$missing ninja-build"
command -v c++ >/dev/null 2>&1 || missing="$missing g++"
[ -f /usr/include/CLI/CLI.hpp ] || missing="$missing libcli11-dev"
if [ -n "$missing" ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "demo.sh: installing$missing" >&2
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
  else
    echo "demo.sh: missing$missing; install them first, as root:" >&2
    echo "  apt-get update && apt-get install -y$missing" >&2
    exit 1
  fi
fi

build="$root/build/demo"
log="$root/build/demo-configure.log"
mkdir -p "$root/build"
if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVCOMM_TESTS=OFF \
    -DOVCOMM_BENCH=OFF -DOVCOMM_INSTALL=OFF >"$log" 2>&1; then
  cat "$log" >&2
  echo "demo.sh: configuring failed (log: $log)" >&2
  exit 1
fi
cmake --build "$build" --target ovcat

if [ "$#" -eq 0 ]; then
  set -- --lines crlf file:examples/recordings/gps-receiver.nmea
fi
exec "$build/bin/ovcat" "$@"
