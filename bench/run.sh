#!/usr/bin/env bash
# The whole comparison: our host, Erlang/OTP and CAF on the same workloads,
# in one sitting on this machine, every workload RUNS times with the three
# programs interleaved (ours, Erlang, CAF, then the next workload), so that
# each ratio compares figures taken minutes apart at most. Writes
# bench/results/latest.md (the table: min and median of the runs),
# bench/results/per-agent.png (CPU and memory per agent against N) and the
# raw figures in bench/results/raw/.
#
# Progress goes to standard error: one line rewritten in place on a
# terminal, one line per phase otherwise.
#
# env: SIZES (idle ring, default "1000 10000 100000 1000000"),
#      THROUGHPUT_SIZES (default "1000 1000000"), TOKENS (default "1 1000");
#      a size list set empty skips that ring;
#      RUNS (default 3), WINDOW_S (idle ring's steady window, default 20),
#      WARMUP_S and MEASURE_S (throughput ring, default 5 and 10),
#      LATENESS_S (our steps' lateness window, default 60),
#      PIN_CPUS (default 0,1), PEERS (default "vemo erlang caf")
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root"

sizes=${SIZES-"1000 10000 100000 1000000"}
tsizes=${THROUGHPUT_SIZES-"1000 1000000"}
tokens=${TOKENS:-"1 1000"}
runs=${RUNS:-3}
window=${WINDOW_S:-20}
warmup=${WARMUP_S:-5}
measure=${MEASURE_S:-10}
lateness_s=${LATENESS_S:-60}
peers=${PEERS:-"vemo erlang caf"}
export PIN_CPUS=${PIN_CPUS:-0,1}

"$here/peers/install-peers.sh"
cmake --preset dev >/dev/null
cmake --build --preset dev >/dev/null

mkdir -p "$here/results/raw"
raw="$here/results/raw/$(date -u +%Y%m%dT%H%M%SZ).txt"
: >"$raw"

# Every phase as "run|peer|workload|args", in the order they run.
phases=()
for r in $(seq "$runs"); do
  for n in $sizes; do
    for p in $peers; do phases+=("$r|$p|idle|-n $n -w $window -b -C"); done
  done
  for n in $tsizes; do
    for k in $tokens; do
      for p in $peers; do phases+=("$r|$p|throughput|-n $n -k $k -W $warmup -m $measure"); done
    done
  done
  if [[ " $peers " == *" vemo "* ]]; then
    for n in $sizes; do phases+=("$r|vemo|lateness|$n"); done
  fi
done
[[ " $peers " == *" vemo "* ]] && phases+=("1|vemo|trace|")

progress() {  # text
  if [ -t 2 ]; then printf '\r\033[K%s' "$1" >&2; else printf '%s\n' "$1" >&2; fi
}

# Our steps' lateness in the idle ring over a steady window, from the
# in-process bench (it also gives its own start-up and memory figures).
lateness() {  # n
  taskset -c "$PIN_CPUS" build/bin/vemo_ring_bench --agents "$1" --threads 2 --seconds "$lateness_s" \
    --trace /tmp/vemo-lateness.trace | tr '\n' ' ' | sed "s/^/workload=lateness n=$1 /"
}

# The trace sink alone: lines per second from several threads into a file.
trace_sink() {
  taskset -c "$PIN_CPUS" build/bin/vemo_micro_bench --benchmark_filter='BM_TraceSink' \
    --benchmark_format=csv 2>/dev/null |
    awk -F, '/BM_TraceSink/ {gsub(/"/,"",$1); print "workload=trace name=" $1 " items_per_second=" $7}'
}

i=0
for ph in "${phases[@]}"; do
  IFS='|' read -r r p w a <<<"$ph"
  i=$((i + 1))
  progress "bench [$i/${#phases[@]}] run $r/$runs: $w ${a:+$a }on $p"
  case $w in
    idle | throughput)
      if [ "$p" = vemo ]; then
        line=$("$here/run_vemo.sh" "$w" $a 2>/dev/null) || true
      else
        line=$("$here/peers/run_peer.sh" "$p" "$w" $a 2>/dev/null) || true
      fi ;;
    lateness) line=$(lateness "$a") || true ;;
    trace) line=$(trace_sink) || true ;;
  esac
  # Lines of our own helpers carry no peer/run yet; the peers' carry peer=.
  while IFS= read -r l; do
    [ -n "$l" ] || continue
    [[ "$l" == peer=* ]] || l="peer=$p $l"
    echo "run=$r $l" >>"$raw"
  done <<<"$line"
done
[ -t 2 ] && printf '\r\033[K' >&2

cores=$(nproc)
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
python3 "$here/report.py" "$raw" "$here/results" "$cores" "$cpu" "$PIN_CPUS" \
  "runs=$runs window_s=$window warmup_s=$warmup measure_s=$measure lateness_s=$lateness_s"
echo "wrote $here/results/latest.md (raw figures: $raw)"
