#!/usr/bin/env bash
# Runs every fuzzer on a copy of its seed corpus and fails on the first
# crash, leak, sanitizer report or round-trip mismatch.
#
#   fuzz/run.sh --runs N [--seed S] [BUILD_DIR]   replay, then N inputs from seed S
#   fuzz/run.sh SECONDS [BUILD_DIR]               a campaign from a random seed
#
# The first form is what `make test` runs: it replays the seed corpus, then
# runs a fixed number of inputs from a fixed seed (default 1), with address
# randomisation off and without re-reading the corpus on a timer, so the same
# commit always gives the same result, wherever it is checked out. The second
# form is `make fuzz`: long runs from a random seed to find new cases. An input a campaign finds goes
# into fuzz/corpus/<name>/ together with its fix.
#
# BUILD_DIR (default build-fuzz) is configured with the "fuzz" preset (clang,
# VEMO_BUILD_FUZZ=ON, VEMO_SANITIZE=address,undefined) and the fuzzers are
# built in it, unless VEMO_FUZZ_NO_BUILD=1 (then BUILD_DIR/bin must hold
# them already).
# Each run keeps its work in BUILD_DIR/fuzz-work/<time>/<name>/: the grown
# corpus in corpus/, crash reproducers in artifacts/.
set -euo pipefail

usage() {
  echo "usage: $0 --runs N [--seed S] [BUILD_DIR] | $0 SECONDS [BUILD_DIR]" >&2
  exit 2
}

runs=""
seed=1
seconds=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --runs) [[ $# -ge 2 && $2 =~ ^[0-9]+$ ]] || usage; runs=$2; shift 2 ;;
    --seed) [[ $# -ge 2 && $2 =~ ^[0-9]+$ ]] || usage; seed=$2; shift 2 ;;
    -*) usage ;;
    *)
      if [[ -z $runs && -z $seconds && $1 =~ ^[0-9]+$ ]]; then seconds=$1; shift
      else break; fi ;;
  esac
done
[[ -n $runs || -n $seconds ]] || usage
[[ $# -le 1 ]] || usage

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "${1:-$src/build-fuzz}" && cd "${1:-$src/build-fuzz}" && pwd)

# corpus folder : fuzzer target. Add new fuzzers here.
fuzzers=(
  "acl:fuzz_acl_parser"
  "envelope:fuzz_envelope_parser"
  "http:fuzz_http_request"
)

targets=()
for f in "${fuzzers[@]}"; do targets+=("${f#*:}"); done

# The fuzzers are built from the checkout seen through a link whose path has
# the same length on every machine, /tmp/vemo-fuzz-<8 hex digits>: source
# paths end up in the binaries (the sanitizers' metadata), their length
# shifts the binary's layout, and addresses steer some branches, so without
# this a fixed-seed run kept other inputs in a checkout at another path.
# The digits come from the build folder's path, so checkouts do not share a
# link.
if [[ "${VEMO_FUZZ_NO_BUILD:-0}" != 1 ]]; then
  view_src=$src
  view_build=$build
  link=/tmp/vemo-fuzz-$(printf %s "$build" | sha1sum | cut -c1-8)
  if ln -sfn "$src" "$link" 2>/dev/null; then
    view_src=$link
    [[ $build == "$src"/* ]] && view_build=$link/${build#"$src"/}
  else
    echo "fuzz: cannot make $link; the fuzzers' inputs may depend on the checkout's path" >&2
  fi
  # A build folder configured from another path is configured afresh.
  if [[ -f $build/CMakeCache.txt ]] &&
    ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$view_src" "$build/CMakeCache.txt"; then
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
  fi
  (cd "$view_src" && cmake --preset fuzz -S "$view_src" -B "$view_build")
  cmake --build "$view_build" --target "${targets[@]}" -j "$(nproc)"
fi

if [[ -n $runs ]]; then
  mode=(-seed="$seed" -runs="$runs" -reload=0)
  # Addresses steer some branches, and so the inputs the fuzzer keeps; a
  # fixed layout makes a fixed-seed run repeat exactly: no address
  # randomisation, and a fixed environment, whose size moves the stack.
  launch=(env -i PATH=/usr/bin:/bin)
  if setarch -R true 2>/dev/null; then
    launch+=(setarch -R)
  else
    echo "fuzz: cannot turn off address randomisation here; runs may differ" >&2
  fi
  what="$runs inputs from seed $seed"
else
  mode=(-max_total_time="$seconds")
  launch=()
  what="${seconds}s from a random seed"
fi

run_dir=$build/fuzz-work/$(date -u +%Y%m%dT%H%M%SZ)-$$
status=0
passed=0
failed=0
for f in "${fuzzers[@]}"; do
  corpus=${f%%:*}
  target=${f#*:}
  work=$run_dir/$corpus
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -R "$src/fuzz/corpus/$corpus/." "$work/corpus/"
  echo "== $target: the seed corpus, then $what"
  # The fuzzer runs inside its work folder under one name with relative
  # paths, so that no path's length (build folder, time, process id) shifts
  # the heap layout of a fixed-seed run.
  ln -sf "$build/bin/$target" "$work/fuzzer"
  if ! (cd "$work" && "${launch[@]}" ./fuzzer "${mode[@]}" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix=artifacts/ corpus); then
    echo "!! $target failed; reproducer(s) in $work/artifacts/" >&2
    status=1
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed; work kept in $run_dir"
exit $status
