#!/usr/bin/env bash
# Measures our host on the same workloads as bench/peers/run_peer.sh and
# prints one line of key=value figures in the same form.
#
# usage: run_vemo.sh idle|throughput [options]   (options as run_peer.sh)
# env: VEMO (host binary, default build/bin/vemo), PIN, PIN_CPUS, TIMEOUT_S
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
vemo=${VEMO:-$root/build/bin/vemo}
relay=${RELAY_LIB:-$root/build/lib/libvemo-bench-agents.so}
workload=${1:-}
[ -n "$workload" ] && shift || { sed -n '2,8p' "$0" >&2; exit 2; }

n=1000 threads=2 cycle=5000 settle=2 window=20 trace="" baseline=0 check=0
tokens=1 warmup=5 measure=10
while getopts "n:t:c:s:w:o:bCk:W:m:" opt; do
  case $opt in
    n) n=$OPTARG ;; t) threads=$OPTARG ;; c) cycle=$OPTARG ;;
    s) settle=$OPTARG ;; w) window=$OPTARG ;; o) trace=$OPTARG ;;
    b) baseline=1 ;; C) check=1 ;; k) tokens=$OPTARG ;;
    W) warmup=$OPTARG ;; m) measure=$OPTARG ;;
    *) exit 2 ;;
  esac
done
work=$(mktemp -d /tmp/vemo-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The trace goes to this run's own directory unless -o names a file: two
# runs at once (another sitting, a check by hand) must not share a file.
trace=${trace:-$work/trace-$n.txt}

field() { grep -oE "(^| )$1=[^ ]+" <<<"$2" | tail -1 | cut -d= -f2 || true; }

# The idle ring as a config file: a1 first, a2..aN in one group.
idle_config() {
  local agents=$1 f=$work/idle-$1.toml
  : >"$f"
  if [ "$agents" -ge 1 ]; then
    cat >>"$f" <<EOT
[[agents]]
name = "a1"
class = "Torvane.SampleAgent3"
args = ["ring=$agents", "block=$cycle", "first=true"]
EOT
  fi
  if [ "$agents" -ge 2 ]; then
    cat >>"$f" <<EOT
[[agents]]
name = "a{i}"
range = [2, $agents]
class = "Torvane.SampleAgent3"
args = ["ring=$agents", "block=$cycle"]
EOT
  fi
  echo "$f"
}

# run_measured STDOUT CMD... -> "<measure line> <host's figures>"
run_measured() {
  local out=$1; shift
  local err=$work/err
  local line
  line=$(MEASURE_STDERR=$err MEASURE_STDOUT=$out "$here/peers/measure.sh" "$@")
  local started; started=$(grep -oE 'started [0-9]+ agents in [0-9]+ ms' "$err" | grep -oE '[0-9]+ ms' | grep -oE '[0-9]+' || true)
  local hops; hops=$(grep -oE 'hops_per_sec=[0-9.]+' "$err" | tail -1 || true)
  echo "$line startup_ms=${started:-} $hops"
}

case $workload in
  idle)
    # The agents' start-up ping goes to the fixed port 7788, where nothing
    # listens but while the transport test's ping case runs its responder
    # (on any build tree of this machine): its answers would take the
    # place of the failures the trace check counts. That case holds this
    # lock alone; the rings share it.
    exec 9>"${TMPDIR:-/tmp}/vemo-e2e-port-7788.lock"
    flock -s -w 300 9 || { echo "port 7788 stayed taken by a test run" >&2; exit 1; }
    export SETTLE_S=$settle WINDOW_S=$window READY_REGEX='started [0-9]+ agents'
    run_s=$(( settle + window + 600 ))
    export STOP_AFTER_WINDOW=1
    res=$(run_measured "$trace" "$vemo" --threads "$threads" --run-for "$run_s" --config "$(idle_config "$n")")
    out="peer=vemo workload=idle n=$n threads=$threads cycle_ms=$cycle"
    out+=" startup_ms=$(field startup_ms "$res") ready_ms=$(field ready_ms "$res")"
    out+=" rss_kib=$(field rss_kib "$res") hwm_kib=$(field hwm_kib "$res")"
    out+=" cpu_pct=$(field cpu_pct "$res") window_s=$window wall_s=$(field wall_s "$res")"
    out+=" exit=$(field exit "$res")"
    if [ "$check" = 1 ]; then
      starts=$(grep -c '^Starting agent: ' "$trace" || true)
      ams=$(grep -c ' << \[ams\]=' "$trace" || true)
      sends=$(grep -c ' >>\[' "$trace" || true)
      out+=" starts=$starts ams_lines=$ams token_sends=$sends"
      out+=" trace_ok=$([ "$starts" = "$n" ] && [ "$ams" = "$n" ] && [ "$sends" -gt 0 ] && echo 1 || echo 0)"
    fi
    if [ "$baseline" = 1 ]; then
      # The empty host only gives the baseline RSS: a short window will do.
      export READY_REGEX='started 0 agents' SETTLE_S=1 WINDOW_S=2
      base=$(run_measured /dev/null "$vemo" --threads "$threads" --run-for "$run_s" --config "$(idle_config 0)")
      b=$(field rss_kib "$base"); r=$(field rss_kib "$res")
      out+=" empty_rss_kib=$b empty_cpu_pct=$(field cpu_pct "$base")"
      if [ "$n" -gt 0 ] && [[ "$b" =~ ^[0-9]+$ && "$r" =~ ^[0-9]+$ ]]; then
        out+=" per_agent_bytes=$(( (r - b) * 1024 / n ))"
      fi
    fi
    echo "$out" ;;
  throughput)
    f=$work/relay.toml
    cat >"$f" <<EOT
[[agents]]
name = "r{i}"
range = [1, $n]
class = "vemo.bench.Relay"
args = ["ring=$n", "tokens=$tokens", "warmup=$warmup", "measure=$measure"]
EOT
    export READY_REGEX='started [0-9]+ agents' SETTLE_S=1
    export WINDOW_S=$(( measure > 2 ? measure - 1 : 1 ))
    res=$(run_measured /dev/null "$vemo" --threads "$threads" --no-transport \
      --run-for $(( warmup + measure + 5 )) --load "$relay" --config "$f")
    echo "peer=vemo workload=throughput n=$n tokens=$tokens threads=$threads" \
         "hops_per_sec=$(field hops_per_sec "$res") rss_kib=$(field rss_kib "$res")" \
         "cpu_pct=$(field cpu_pct "$res") wall_s=$(field wall_s "$res") exit=$(field exit "$res")" ;;
  *) echo "unknown workload: $workload" >&2; exit 2 ;;
esac
