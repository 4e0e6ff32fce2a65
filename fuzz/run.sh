#!/usr/bin/env bash
# Runs every fuzzer for SECONDS each on a copy of its seed corpus and fails
# on the first crash, leak, sanitizer report or round-trip mismatch.
#
#   fuzz/run.sh SECONDS [BUILD_DIR]
#
# BUILD_DIR (default build-fuzz) is configured with the "fuzz" preset (clang,
# VEMO_BUILD_FUZZ=ON, VEMO_SANITIZE=address,undefined) and the fuzzers are
# built in it, unless VEMO_FUZZ_NO_BUILD=1 (then BUILD_DIR/bin must hold
# them already).
# Working corpora and crash artifacts go to BUILD_DIR/fuzz-work/<name>/.
set -euo pipefail

if [[ $# -lt 1 || ! "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [BUILD_DIR]" >&2
  exit 2
fi
seconds=$1
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "${2:-$src/build-fuzz}" && cd "${2:-$src/build-fuzz}" && pwd)

# corpus folder : fuzzer target. Add new fuzzers here.
fuzzers=(
  "acl:fuzz_acl_parser"
  "envelope:fuzz_envelope_parser"
  "http:fuzz_http_request"
)

targets=()
for f in "${fuzzers[@]}"; do targets+=("${f#*:}"); done

if [[ "${VEMO_FUZZ_NO_BUILD:-0}" != 1 ]]; then
  (cd "$src" && cmake --preset fuzz -B "$build")
  cmake --build "$build" --target "${targets[@]}" -j "$(nproc)"
fi

status=0
passed=0
failed=0
for f in "${fuzzers[@]}"; do
  corpus=${f%%:*}
  target=${f#*:}
  work=$build/fuzz-work/$corpus
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -R "$src/fuzz/corpus/$corpus/." "$work/corpus/"
  echo "== $target for ${seconds}s"
  if ! "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus"; then
    echo "!! $target failed; reproducer(s) in $work/artifacts/" >&2
    status=1
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
exit $status
