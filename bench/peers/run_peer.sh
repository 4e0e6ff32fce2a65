#!/usr/bin/env bash
# Builds (if needed) and measures one peer on one workload; prints one line
# of key=value figures.
#
# usage: run_peer.sh erlang|caf idle|throughput [options]
#   -n N          agents (default 1000)
#   -t THREADS    scheduler threads (default 2)
#   idle:
#   -c CYCLE_MS   forwarder period (default 5000)
#   -s SETTLE_S   wait after start-up before the steady window (default 2)
#   -w WINDOW_S   steady window for rss/cpu (default 20)
#   -o TRACE      trace file (default: a file in a temporary directory of the run)
#   -b            also do an empty run (N=0) and derive per_agent_bytes
#   -C            check the trace (start lines, ams lines, token hops)
#   throughput:
#   -k TOKENS     tokens in flight (default 1)
#   -W WARMUP_S   warm-up before counting (default 5)
#   -m MEASURE_S  counted interval (default 10)
# env: PIN=1 PIN_CPUS=0,1 (see measure.sh), TIMEOUT_S
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
peer=${1:-}; workload=${2:-}
[ -n "$peer" ] && [ -n "$workload" ] && shift 2 || {
  sed -n '2,22p' "$0" >&2; exit 2; }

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
# Traces go to a directory of this run's own unless -o names a file: two
# runs at once (another sitting, a check by hand) must not share a file.
work=$(mktemp -d /tmp/peer-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
trace=${trace:-$work/trace-$n.txt}

build() {
  case $peer in
    caf)
      if [ ! -f "$here/caf/build/build.ninja" ]; then
        cmake -S "$here/caf" -B "$here/caf/build" -G Ninja >/dev/null
      fi
      ninja -C "$here/caf/build" >/dev/null ;;
    erlang)
      mkdir -p "$here/erlang/ebin"
      local src
      for src in "$here"/erlang/*.erl; do
        local beam="$here/erlang/ebin/$(basename "${src%.erl}").beam"
        [ "$beam" -nt "$src" ] || erlc -o "$here/erlang/ebin" "$src"
      done ;;
    *) echo "unknown peer: $peer" >&2; exit 2 ;;
  esac
}

# Process-table size is fixed up front in the BEAM; use the same limit for the
# empty run so the baseline carries the same table. Schedulers do not
# busy-wait before they sleep (+sbwt none, also for the dirty schedulers):
# by default an idle scheduler spins, and that spinning would be counted as
# the idle ring's CPU. The throughput ring runs as fast either way.
erl_cmd() {
  local p=$(( n + 100000 ))
  [ "$p" -ge 262144 ] || p=262144
  echo erl +S "$threads:$threads" +P "$p" +sbwt none +sbwtdcpu none +sbwtdio none \
    -noshell -pa "$here/erlang/ebin" -run
}

# idle_cmd AGENTS -> command line for the idle ring (runs for SETTLE_S +
# WINDOW_S + 2 seconds after start-up)
idle_cmd() {
  local agents=$1 run_s=$(( SETTLE_S + WINDOW_S + 2 ))
  case $peer in
    caf) echo "$here/caf/build/idle_ring" "$agents" "$cycle" "$threads" "$run_s" "$trace" ;;
    erlang) echo $(erl_cmd) idle_ring main "$agents" "$cycle" "$threads" "$run_s" "$trace" ;;
  esac
}

throughput_cmd() {
  case $peer in
    caf) echo "$here/caf/build/throughput_ring" "$n" "$tokens" "$threads" "$warmup" "$measure" ;;
    erlang) echo $(erl_cmd) throughput_ring main "$n" "$tokens" "$threads" "$warmup" "$measure" ;;
  esac
}

# field KEY TEXT -> value of KEY=... in TEXT
field() { grep -oE "(^| )$1=[^ ]+" <<<"$2" | tail -1 | cut -d= -f2 || true; }

# run_measured CMD... -> "<measure line> <program's key=value line>"
run_measured() {
  local err; err=$(mktemp /tmp/peer-err.XXXXXX)
  local line
  line=$(MEASURE_STDERR=$err "$here/measure.sh" "$@")
  local prog; prog=$(grep -E 'startup_ms=|hops_per_sec=|collect_per_sec=' "$err" | tr '\n' ' ' || true)
  rm -f "$err"
  echo "$line $prog"
}

check_trace() {
  awk -v n="$n" '
    /^Starting agent: a[0-9]+$/ { starts++; next }
    / << \[ams\]=failure$/      { ams++; next }
    / >>\[a[0-9]+\]=[0-9]+$/ {
      split($0, p, /[a>\[\]=]+/)        # "", from, to, value
      from = p[2] + 0; to = p[3] + 0; v = p[4] + 0
      if (to != from % n + 1 || from != v % n + 1) bad++
      sent[v] = 1; hops++; if (v > maxv) maxv = v
      next
    }
    / << \[a[0-9]+\]=[0-9]+$/ { recv++; next }
    { other++ }
    END {
      for (v = 0; v <= maxv; v++) if (!(v in sent)) bad++
      ok = (starts == n && ams == n && hops > 0 && bad == 0 && other == 0)
      printf "trace_ok=%d starts=%d ams_lines=%d token_sends=%d token_recvs=%d max_token=%d bad=%d other=%d\n",
             ok, starts, ams, hops, recv, maxv, bad, other + 0
    }' "$trace"
}

build
case $workload in
  idle)
    export SETTLE_S=$settle WINDOW_S=$window READY_REGEX='startup_ms='
    res=$(run_measured $(idle_cmd "$n"))
    out="peer=$peer workload=idle n=$n threads=$threads cycle_ms=$cycle"
    out+=" startup_ms=$(field startup_ms "$res") ready_ms=$(field ready_ms "$res")"
    out+=" rss_kib=$(field rss_kib "$res") hwm_kib=$(field hwm_kib "$res")"
    out+=" cpu_pct=$(field cpu_pct "$res") window_s=$window wall_s=$(field wall_s "$res")"
    out+=" collect_per_sec=$(field collect_per_sec "$res") collect_expected=$(field expected "$res")"
    out+=" exit=$(field exit "$res")"
    if [ "$check" = 1 ]; then
      out+=" $(check_trace)"
    fi
    if [ "$baseline" = 1 ]; then
      # The empty process only gives the baseline RSS: a short window will do.
      saved=$trace; trace=$work/trace-empty.txt
      export SETTLE_S=1 WINDOW_S=2
      base=$(run_measured $(idle_cmd 0))
      trace=$saved
      b=$(field rss_kib "$base"); r=$(field rss_kib "$res")
      out+=" empty_rss_kib=$b empty_cpu_pct=$(field cpu_pct "$base")"
      if [ "$n" -gt 0 ] && [[ "$b" =~ ^[0-9]+$ && "$r" =~ ^[0-9]+$ ]]; then
        out+=" per_agent_bytes=$(( (r - b) * 1024 / n ))"
      fi
    fi
    echo "$out" ;;
  throughput)
    # Sample inside the counted interval.
    export READY_REGEX='' READY_WAIT_S=$warmup SETTLE_S=0
    export WINDOW_S=$(( measure > 2 ? measure - 1 : 1 ))
    res=$(run_measured $(throughput_cmd))
    echo "peer=$peer workload=throughput n=$n tokens=$tokens threads=$threads" \
         "hops_per_sec=$(field hops_per_sec "$res") rss_kib=$(field rss_kib "$res")" \
         "cpu_pct=$(field cpu_pct "$res") wall_s=$(field wall_s "$res") exit=$(field exit "$res")" ;;
  *) echo "unknown workload: $workload" >&2; exit 2 ;;
esac
