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
packages=(cmake ninja-build g++ googletest libcli11-dev pkg-config socat python3
  util-linux g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386
  mosquitto mosquitto-clients libmosquitto-dev openssl help2man python3-serial tmux
  libcivetweb-dev nodejs chromium ser2net)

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

# --- counting what ran ------------------------------------------------------------------------
# ctest sees entries: natively one per GoogleTest case (discovered), in the cross build one per
# test program (each runs all its cases under Wine), one per group of Python ovcat tests, one per
# packaging check or fixture. The counts below are of test cases, read from the programs' own
# summaries in ctest's JUnit file (every entry's output, not only the failing ones'): GoogleTest's
# "[==========] N tests ... ran" block and unittest's "Ran N tests" / "OK (skipped=S)". What has no
# cases of its own is counted as one ctest entry. A skip is never a pass.
#   count_results JUNIT_FILE  prints: gtest_passed=N gtest_skipped=N gtest_failed=N python_...
#                             entry_... (one per line)
count_results() {
  python3 - "$1" <<'COUNT'
import re
import sys
import xml.etree.ElementTree as ET

counts = {f"{kind}_{result}": 0 for kind in ("gtest", "python", "entry")
          for result in ("passed", "skipped", "failed")}


def add(kind, passed=0, skipped=0, failed=0):
    counts[kind + "_passed"] += passed
    counts[kind + "_skipped"] += skipped
    counts[kind + "_failed"] += failed


def gtest(out, entry_failed):
    """Counts from GoogleTest's summary; None when the output is not a GoogleTest run."""
    ran = re.search(r"^\[==========\] (\d+) tests? from \d+ test (?:suites?|cases?) ran", out, re.M)
    if ran:
        total = int(ran.group(1))
        def summary(tag):
            m = re.search(r"^\[  %s  ?\] (\d+) tests?" % tag, out[ran.end():], re.M)
            return int(m.group(1)) if m else 0
        passed, skipped, failed = summary("PASSED"), summary("SKIPPED"), summary("FAILED")
        failed = max(failed, total - passed - skipped)
        if entry_failed and failed == 0:
            failed = 1  # every case passed, then the program failed (a leak report, an exit code)
        return passed, skipped, failed
    # A GoogleTest program that ended before its summary (in brief mode it prints no RUN lines):
    # count the cases that finished, and the one it was in.
    if not re.search(r"^(\[ RUN      \] |Running main\(\) from .*gtest_main)", out, re.M):
        return None
    ends = re.findall(r"^\[ +(OK|SKIPPED|FAILED) +\] .*\(\d+ ms\)$", out, re.M)
    return ends.count("OK"), ends.count("SKIPPED"), ends.count("FAILED") + 1


def python(out, entry_failed):
    ran = re.search(r"^Ran (\d+) tests? in ", out, re.M)
    if not ran:
        return None
    total = int(ran.group(1))
    verdict = re.search(r"^(OK|FAILED)(?: \((.*)\))?$", out[ran.end():], re.M)
    detail = {}
    if verdict and verdict.group(2):
        for part in verdict.group(2).split(","):
            key, _, value = part.strip().partition("=")
            detail[key] = int(value or 0)
    skipped = detail.get("skipped", 0)
    failed = detail.get("failures", 0) + detail.get("errors", 0) + \
        detail.get("unexpected successes", 0)
    if (entry_failed or not verdict or verdict.group(1) == "FAILED") and failed == 0:
        failed = 1
    return total - skipped - min(failed, total - skipped), skipped, failed


for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    status = case.get("status", "")
    out = (case.findtext("system-out") or "").replace("\r\n", "\n").replace("\r", "\n")
    entry_failed = status == "fail"
    skip = case.find("skipped")
    found = gtest(out, entry_failed)
    if found:
        add("gtest", *found)
        continue
    found = python(out, entry_failed)
    if found:
        add("python", *found)
        continue
    if status == "run":
        add("entry", passed=1)
    elif status in ("notrun", "disabled") and skip is not None and \
            "skip" in (skip.get("message") or "").lower():
        add("entry", skipped=1)
    else:
        add("entry", failed=1)  # failed, timed out, or not run because a fixture failed

for key, value in counts.items():
    print(f"{key}={value}")
COUNT
}

# --- presets -----------------------------------------------------------------------------------
declare -A status build_time test_time counts
declare -A total=([passed]=0 [skipped]=0 [failed]=0)
failed_any=0

run_preset() {
  local preset=$1
  local logdir="$root/build/$preset"
  local t0 t1 t2 ctest_log junit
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
  junit="$logdir/test.sh-ctest.xml"
  rm -f "$junit"
  # The JUnit file keeps every entry's output, up to 16 MB each, its end kept when longer: that is
  # where the programs print their counts.
  "${wrap[@]}" ctest --preset "$preset" -j "$jobs" --output-junit "$junit" \
    --test-output-size-passed 16777216 --test-output-size-failed 16777216 \
    --test-output-truncation tail 2>&1 | tee "$ctest_log"
  local rc=${PIPESTATUS[0]}
  t2=$SECONDS
  test_time[$preset]=$((t2 - t1))

  local -A n=()
  local key value parsed=0
  if [ -s "$junit" ]; then
    while IFS='=' read -r key value; do
      n[$key]=$value
      parsed=1
    done < <(count_results "$junit")
  fi
  if [ $parsed -eq 1 ]; then
    local part text="" kind result
    for kind in gtest python entry; do
      [ $((n[${kind}_passed] + n[${kind}_skipped] + n[${kind}_failed])) -eq 0 ] && continue
      case $kind in
        gtest) part="GoogleTest cases" ;;
        python) part="Python cases" ;;
        entry) part="other ctest entries" ;;
      esac
      text+="${text:+; }$part: ${n[${kind}_passed]} passed, ${n[${kind}_skipped]} skipped, ${n[${kind}_failed]} failed"
      for result in passed skipped failed; do
        total[$result]=$((total[$result] + n[${kind}_${result}]))
      done
    done
    counts[$preset]=$text
    if [ $((n[gtest_failed] + n[python_failed] + n[entry_failed])) -gt 0 ] && [ "$rc" -eq 0 ]; then
      rc=1
    fi
  else
    counts[$preset]="no test result"
    total[failed]=$((total[failed] + 1))
    [ "$rc" -eq 0 ] && rc=1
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
  printf '%-11s %-18s (build %d s, test %d s)\n' "$preset" "${status[$preset]}" \
    "${build_time[$preset]:-0}" "${test_time[$preset]:-0}"
  printf '            %s\n' "${counts[$preset]:-no test run}"
done
echo "total time $((SECONDS - start)) s (installing packages $install_time s)"
# A preset that could not be built or tested has no counts: the summary names it, so that
# "0 failed" is never read as "everything ran".
untested=()
for preset in "${presets[@]}"; do
  case ${status[$preset]:-} in
    "FAILED ("*) untested+=("$preset ${status[$preset]#FAILED }") ;;
  esac
done
line="summary: ${total[passed]} passed, ${total[skipped]} skipped, ${total[failed]} failed"
line+=" (test cases, and ctest entries for checks that have none)"
if [ ${#untested[@]} -gt 0 ]; then
  line+="; not tested: $(IFS=,; echo "${untested[*]}" | sed 's/,/, /g')"
fi
echo "$line"
if [ $failed_any -ne 0 ]; then
  echo "scripts/test.sh: FAILED" >&2
  exit 1
fi
echo "scripts/test.sh: all presets passed"
