#!/usr/bin/env bash
# Builds and runs the whole test suite: natively (linux), under AddressSanitizer and
# UndefinedBehaviorSanitizer (linux-asan), under ThreadSanitizer (linux-tsan), and the Windows DLL
# with its tests under Wine (win32).
#   bash scripts/test.sh [PRESET...]      default: linux linux-asan linux-tsan win32
# Installs the Debian packages it needs when they are missing (as root). Every preset is built
# and tested even when an earlier one fails; the exit status is non-zero if any failed.
set -u -o pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)

presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then
  presets=(linux linux-asan linux-tsan win32)
fi
jobs=$(nproc 2>/dev/null || echo 2)

log() { printf '== %s\n' "$*"; }
start=$SECONDS
install_time=0

# --- packages --------------------------------------------------------------------------------
packages=(cmake ninja-build g++ googletest libbenchmark-dev libcli11-dev pkg-config socat python3
  util-linux g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386)

installed() {
  dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q '^install ok installed$'
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "scripts/test.sh: these Debian packages are missing: ${missing[*]}" >&2
    echo "Install them as root, for example:" >&2
    case " ${missing[*]} " in
      *" wine32:i386 "*) echo "  dpkg --add-architecture i386" >&2 ;;
    esac
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  log "installing: ${missing[*]}"
  t0=$SECONDS
  case " ${missing[*]} " in
    *":i386 "*)
      dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
      ;;
  esac
  export DEBIAN_FRONTEND=noninteractive
  apt_log=$(mktemp)
  if ! apt-get update -q </dev/null >"$apt_log" 2>&1 ||
    ! apt-get install -y -q "${missing[@]}" </dev/null >>"$apt_log" 2>&1; then
    tail -40 "$apt_log" >&2
    echo "scripts/test.sh: installing ${missing[*]} failed (log: $apt_log)" >&2
    exit 1
  fi
  rm -f "$apt_log"
  install_time=$((SECONDS - t0))
  log "installed in $install_time s"
fi

# --- sanitizer runtime on this kernel --------------------------------------------------------
# With many bits of mmap randomisation (vm.mmap_rnd_bits above 28, the default of recent
# kernels) the sanitizer runtimes of GCC 12 can find the program mapped where their shadow
# memory must go and abort ("unexpected memory mapping", or a DEADLYSIGNAL at start). Running
# the sanitized tests without address randomisation avoids it; setarch -R only changes the
# personality of ctest and its children. Before spending a build on a sanitizer, a small
# threaded program built with it must run five times in a row, first without randomisation,
# then as it is; the first way that works is the one the tests use.
sanitizer_wrap=()
sanitizer_probe() {
  local flag=$1 dir ok=1 attempt
  dir=$(mktemp -d)
  cat >"$dir/probe.cpp" <<'PROBE'
#include <thread>
int shared;
int main() {
  std::thread t([] { shared = 1; });
  t.join();
  return shared == 1 ? 0 : 1;
}
PROBE
  if ! g++ "-fsanitize=$flag" -g -pthread -o "$dir/probe" "$dir/probe.cpp" 2>"$dir/log"; then
    ok=0
  fi
  if [ $ok -eq 1 ]; then
    local candidates=("setarch $(uname -m) -R" "")
    for attempt in "${candidates[@]}"; do
      read -r -a sanitizer_wrap <<<"$attempt"
      if [ -n "$attempt" ] && ! "${sanitizer_wrap[@]}" true 2>/dev/null; then
        continue
      fi
      ok=1
      for _ in 1 2 3 4 5; do
        if ! "${sanitizer_wrap[@]}" "$dir/probe" >>"$dir/log" 2>&1; then
          ok=0
          break
        fi
      done
      [ $ok -eq 1 ] && break
    done
  fi
  if [ $ok -eq 0 ]; then
    echo "-fsanitize=$flag programs cannot run on this machine" \
      "(vm.mmap_rnd_bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo '?')):" >&2
    sed 's/^/  /' "$dir/log" | head -20 >&2
  fi
  rm -rf "$dir"
  [ $ok -eq 1 ]
}

# --- presets -----------------------------------------------------------------------------------
declare -A status build_time test_time counts
total_passed=0
total_failed=0
failed_any=0

run_preset() {
  local preset=$1
  local logdir="$root/build/$preset"
  local t0 t1 t2 ctest_log
  t0=$SECONDS
  log "$preset: configure and build"
  if ! cmake --preset "$preset" || ! cmake --build --preset "$preset" -j "$jobs"; then
    build_time[$preset]=$((SECONDS - t0))
    test_time[$preset]=0
    status[$preset]="FAILED (build)"
    return 1
  fi
  t1=$SECONDS
  build_time[$preset]=$((t1 - t0))

  local wrap=() sanitizer=""
  case $preset in
    linux-asan) sanitizer=address,undefined ;;
    linux-tsan) sanitizer=thread ;;
  esac
  if [ -n "$sanitizer" ]; then
    if ! sanitizer_probe "$sanitizer"; then
      test_time[$preset]=0
      status[$preset]="FAILED (sanitizer)"
      return 1
    fi
    wrap=("${sanitizer_wrap[@]}")
  fi

  log "$preset: test${wrap[*]:+ (under ${wrap[*]})}"
  ctest_log="$logdir/test.sh-ctest.log"
  "${wrap[@]}" ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$ctest_log"
  local rc=${PIPESTATUS[0]}
  t2=$SECONDS
  test_time[$preset]=$((t2 - t1))

  # "100% tests passed, 0 tests failed out of 57"
  local line total failed
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$ctest_log" | tail -1)
  if [ -n "$line" ]; then
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    failed=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    counts[$preset]="$((total - failed)) passed, $failed failed"
    total_passed=$((total_passed + total - failed))
    total_failed=$((total_failed + failed))
  else
    counts[$preset]="no test result"
  fi
  if [ "$rc" -ne 0 ]; then
    status[$preset]="FAILED"
    return 1
  fi
  status[$preset]="ok"
}

for preset in "${presets[@]}"; do
  if ! run_preset "$preset"; then
    failed_any=1
  fi
done

echo
echo "== summary (${jobs} jobs)"
for preset in "${presets[@]}"; do
  printf '%-11s %-24s %-24s (build %d s, test %d s)\n' "$preset" "${status[$preset]}" \
    "${counts[$preset]:-no test run}" "${build_time[$preset]:-0}" "${test_time[$preset]:-0}"
done
echo "total time $((SECONDS - start)) s (installing packages $install_time s)"
echo "summary: $total_passed passed, $total_failed failed"
if [ $failed_any -ne 0 ]; then
  echo "scripts/test.sh: FAILED" >&2
  exit 1
fi
echo "scripts/test.sh: all presets passed"
