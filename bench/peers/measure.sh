#!/usr/bin/env bash
# Runs any command and prints one line of figures sampled from /proc:
#   ready_ms  time from launch until READY_REGEX shows up on the command's
#             stderr (polled every 10 ms), or READY_WAIT_S if no regex is set
#   rss_kib   resident set of the process tree at the end of the steady window
#   rss_start_kib, hwm_kib (peak RSS of the main process)
#   cpu_pct   (utime+stime) of the process tree over the steady window,
#             100 = one core busy
#   wall_s, exit
# The command's own stderr is kept in MEASURE_STDERR and echoed to our stderr.
#
# usage: measure.sh CMD [ARGS...]
# env:
#   WINDOW_S=20        steady window length
#   SETTLE_S=2         wait after ready before the window starts
#   READY_REGEX='startup_ms='   extended regex; empty = use READY_WAIT_S
#   READY_WAIT_S=5     fixed wait when READY_REGEX is empty
#   READY_TIMEOUT_S=300
#   TIMEOUT_S=900      hard bound on the whole run (TERM, then KILL)
#   STOP_AFTER_WINDOW=0  1 = send TERM once the window is sampled
#   PIN=1 PIN_CPUS=0,1 run under taskset
#   MEASURE_STDOUT=/dev/null  where the command's stdout goes
#   MEASURE_STDERR=<tmp file>
set -uo pipefail

[ $# -ge 1 ] || { echo "usage: $0 CMD [ARGS...]" >&2; exit 2; }

WINDOW_S=${WINDOW_S:-20}
SETTLE_S=${SETTLE_S:-2}
READY_REGEX=${READY_REGEX-startup_ms=}
READY_WAIT_S=${READY_WAIT_S:-5}
READY_TIMEOUT_S=${READY_TIMEOUT_S:-300}
TIMEOUT_S=${TIMEOUT_S:-900}
PIN=${PIN:-1}
PIN_CPUS=${PIN_CPUS:-0,1}
MEASURE_STDOUT=${MEASURE_STDOUT:-/dev/null}
STOP_AFTER_WINDOW=${STOP_AFTER_WINDOW:-0}
own_err=0
if [ -z "${MEASURE_STDERR:-}" ]; then
  MEASURE_STDERR=$(mktemp /tmp/measure-err.XXXXXX)
  own_err=1
fi
CLK_TCK=$(getconf CLK_TCK)

now_ns() { date +%s%N; }

# PIDs of $1 and all its descendants.
tree_pids() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { kids[$2] = kids[$2] " " $1 }
    END {
      n = 1; q[1] = root
      for (i = 1; i <= n; i++) {
        print q[i]
        m = split(kids[q[i]], c, " ")
        for (j = 1; j <= m; j++) q[++n] = c[j]
      }
    }'
}

# Sum of VmRSS (KiB) over the tree.
tree_rss_kib() {
  local sum=0 p v
  for p in $(tree_pids "$1"); do
    v=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}

# Sum of utime+stime (clock ticks) over the tree; fields counted after the
# last ')' so a command name with spaces does not shift them.
tree_cpu_ticks() {
  local sum=0 p s rest
  for p in $(tree_pids "$1"); do
    s=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    rest=${s##*) }
    set -- $rest
    sum=$((sum + ${12} + ${13}))
  done
  echo "$sum"
}

hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null; }

alive() { kill -0 "$1" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

launcher=()
[ "$PIN" = 1 ] && launcher=(taskset -c "$PIN_CPUS")

t_launch=$(now_ns)
"${launcher[@]}" "$@" >"$MEASURE_STDOUT" 2>"$MEASURE_STDERR" &
pid=$!

# Hard bound: ends the command if it overstays; quits once the command is gone.
(
  end=$((SECONDS + TIMEOUT_S))
  while alive "$pid"; do
    if [ "$SECONDS" -ge "$end" ]; then
      echo "measure: timeout after ${TIMEOUT_S}s, stopping pid $pid" >&2
      kill -TERM "$pid" 2>/dev/null; sleep 5; kill -KILL "$pid" 2>/dev/null
      break
    fi
    sleep 1
  done
) &
guard=$!

ready_ms=NA
if [ -n "$READY_REGEX" ]; then
  deadline=$(( $(now_ns) + READY_TIMEOUT_S * 1000000000 ))
  while alive "$pid"; do
    if grep -Eq "$READY_REGEX" "$MEASURE_STDERR"; then
      ready_ms=$(( ($(now_ns) - t_launch) / 1000000 ))
      break
    fi
    [ "$(now_ns)" -lt "$deadline" ] || break
    sleep 0.01
  done
else
  sleep "$READY_WAIT_S"
fi

rss0=NA rss1=NA hwm=NA cpu_pct=NA
if alive "$pid"; then
  sleep "$SETTLE_S"
fi
if alive "$pid"; then
  rss0=$(tree_rss_kib "$pid")
  c0=$(tree_cpu_ticks "$pid"); w0=$(now_ns)
  sleep "$WINDOW_S"
  if alive "$pid"; then
    c1=$(tree_cpu_ticks "$pid"); w1=$(now_ns)
    rss1=$(tree_rss_kib "$pid")
    hwm=$(hwm_kib "$pid")
    cpu_pct=$(awk -v dc=$((c1 - c0)) -v hz="$CLK_TCK" -v dw=$((w1 - w0)) \
      'BEGIN { printf "%.2f", 100 * dc / hz / (dw / 1e9) }')
  else
    echo "measure: command exited inside the steady window" >&2
  fi
else
  echo "measure: command not running when the window was due" >&2
fi

if [ "$STOP_AFTER_WINDOW" = 1 ] && alive "$pid"; then
  kill -TERM "$pid" 2>/dev/null
fi
wait "$pid"; rc=$?
t_end=$(now_ns)
kill "$guard" 2>/dev/null; wait "$guard" 2>/dev/null

cat "$MEASURE_STDERR" >&2
[ "$own_err" = 1 ] && rm -f "$MEASURE_STDERR"

wall_s=$(awk -v d=$((t_end - t_launch)) 'BEGIN { printf "%.2f", d / 1e9 }')
echo "ready_ms=$ready_ms rss_start_kib=$rss0 rss_kib=$rss1 hwm_kib=$hwm cpu_pct=$cpu_pct window_s=$WINDOW_S wall_s=$wall_s exit=$rc"
