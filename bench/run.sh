#!/usr/bin/env bash
# The whole comparison: our host, Erlang/OTP and CAF on the same workloads,
# in one run on this machine. Writes bench/results/latest.md (the table),
# bench/results/per-agent.png (CPU and memory per agent against N) and the
# raw figures in bench/results/raw/.
#
# env: SIZES (default "1000 10000 100000 1000000"), THROUGHPUT_SIZES (default
#      "1000 1000000"), WINDOW_S (default 20),
#      PIN_CPUS (default 0,1), PEERS (default "vemo erlang caf")
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root"

sizes=${SIZES:-"1000 10000 100000 1000000"}
window=${WINDOW_S:-20}
peers=${PEERS:-"vemo erlang caf"}
export PIN_CPUS=${PIN_CPUS:-0,1}

"$here/peers/install-peers.sh"
scripts/setup.sh "$here/bench-packages.txt"
cmake --preset dev >/dev/null
cmake --build --preset dev >/dev/null

mkdir -p "$here/results/raw"
raw="$here/results/raw/$(date -u +%Y%m%dT%H%M%SZ).txt"
: >"$raw"

run() {  # peer workload options...
  local peer=$1; shift
  local line
  if [ "$peer" = vemo ]; then
    line=$("$here/run_vemo.sh" "$@" 2>/dev/null) || true
  else
    line=$("$here/peers/run_peer.sh" "$peer" "$@" 2>/dev/null) || true
  fi
  echo "$line" | tee -a "$raw"
}

for n in $sizes; do
  for p in $peers; do run "$p" idle -n "$n" -w "$window" -b -C; done
done
for n in ${THROUGHPUT_SIZES:-1000 1000000}; do
  for k in 1 1000; do
    for p in $peers; do run "$p" throughput -n "$n" -k "$k" -W 5 -m 10; done
  done
done
# Timeliness of our steps in the idle ring: how late behaviours ran against
# their due time over a minute of steady running.
if [[ " $peers " == *" vemo "* ]]; then
  for n in $sizes; do
    taskset -c "$PIN_CPUS" build/bin/vemo_ring_bench --agents "$n" --threads 2 --seconds "${LATENESS_S:-60}" \
      --trace /tmp/vemo-lateness.trace | tr '\n' ' ' | sed "s/^/peer=vemo workload=lateness n=$n /; s/\$/\n/" | tee -a "$raw"
  done
fi
# The trace sink alone: lines per second from several threads into a file.
taskset -c "$PIN_CPUS" build/bin/vemo_micro_bench --benchmark_filter='BM_TraceSink' \
  --benchmark_format=csv 2>/dev/null | awk -F, '/BM_TraceSink/ {gsub(/"/,"",$1); print "peer=vemo workload=trace name=" $1 " items_per_second=" $7}' | tee -a "$raw"

cores=$(nproc)
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
python3 "$here/report.py" "$raw" "$here/results" "$cores" "$cpu" "$PIN_CPUS"
echo "wrote $here/results/latest.md"
