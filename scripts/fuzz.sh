#!/usr/bin/env bash
# Builds the frame decoder fuzz target with clang-14 and libFuzzer (plus
# ASan/UBSan) in build-fuzz/ and runs it for SECONDS (default 60). Exits
# non-zero when the build fails or the fuzzer finds a crash, a leak or an
# allocation above the limit; the input that did it lands in
# build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

RUN_SECONDS="${1:-60}"
OUT=build-fuzz
CXX="${FUZZ_CXX:-clang++-14}"
BIN="$OUT/frame_decoder_fuzz"
SOURCES=(fuzz/frame_decoder_fuzz.cpp common/src/lib/encoding.cpp common/src/lib/messages.cpp common/src/lib/frame.cpp)

command -v "$CXX" >/dev/null 2>&1 || { echo "fuzz: $CXX not found (scripts/setup.sh installs clang-14)" >&2; exit 1; }
mkdir -p "$OUT/corpus" "$OUT/artifacts"

# Rebuild when any source or header under the involved trees is newer.
if [ ! -x "$BIN" ] || [ -n "$(find fuzz common/src common/include common/tests/support runtime/include -newer "$BIN" -type f -print -quit)" ]; then
  echo "=== fuzz: building $BIN with $CXX"
  # fuzz/compat supplies std::expected, which libstdc++ 12 hides from clang 14.
  # clang 14 cannot emit -fsanitize=function checks for coroutines ("Cannot
  # represent a difference across sections"), so that one check is left out.
  "$CXX" -std=c++2b -g -O1 -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined \
    -Wall -Wextra -isystem fuzz/compat \
    -Icommon/include -Iruntime/include -Icommon/tests/support \
    -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_HAS_CO_AWAIT \
    "${SOURCES[@]}" -pthread -o "$BIN"
fi

echo "=== fuzz: running for ${RUN_SECONDS}s"
# A single allocation above 16 MiB fails the run: the decoder must never
# allocate for an announced length beyond the bytes that arrived (inputs are
# at most 64 KiB, receive pieces at most 1 MiB).
"$BIN" -max_total_time="$RUN_SECONDS" -max_len=65536 -timeout=10 \
  -rss_limit_mb=2048 -malloc_limit_mb=16 \
  -artifact_prefix="$OUT/artifacts/" -print_final_stats=1 \
  "$OUT/corpus" fuzz/corpus/frame_decoder
