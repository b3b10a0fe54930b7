#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: once as a
# normal build, once under AddressSanitizer/UBSan, then a short fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

# Tests stay on this machine: no public relays, no public address lookup.
# Tests that need a relay or a publication service start their own on loopback.
export TESSAREL_RELAY_URLS=""
export TESSAREL_PKARR_URL=""

JOBS="$(nproc)"
GEN=()
command -v ninja >/dev/null 2>&1 && GEN=(-G Ninja)

status=0
passed=0
failed=0
run_suite() {  # name, build dir, extra cmake args...
  local name="$1" dir="$2"; shift 2
  echo "=== ${name}: configure and build (${dir})"
  cmake -S . -B "$dir" "${GEN[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  echo "=== ${name}: tests"
  local log="$dir/ctest-summary.log"
  if ! (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 300) 2>&1 | tee "$log"; then
    status=1
  fi
  # "N% tests passed, F tests failed out of T"
  local line
  line="$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)"
  if [ -n "$line" ]; then
    local f t
    f="$(sed -E 's/.*passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")"
    t="$(sed -E 's/.*failed out of ([0-9]+).*/\1/' <<<"$line")"
    passed=$((passed + t - f))
    failed=$((failed + f))
  else
    status=1
  fi
}

run_suite "release" build
run_suite "asan" build-asan -DTESSAREL_ASAN=ON -DTESSAREL_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug

if [ -x scripts/fuzz.sh ]; then
  echo "=== fuzz"
  ./scripts/fuzz.sh 60 || status=1
fi
echo "${passed} passed, ${failed} failed"
exit "$status"
