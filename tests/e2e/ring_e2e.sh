#!/usr/bin/env bash
# End-to-end runs of the host with the ring agent, one case per call:
#
#   ring_e2e.sh HOST CASE
#
# HOST is the vemo binary. The trace (standard output) of each run is
# validated by check_ring.py beside this script; PYTHON names the
# interpreter (default python3). Runs are short and the checks look at the
# content and order of the output only, never at how long anything took,
# so that the cases pass side by side on a loaded machine.
set -u

HOST=${1:?usage: ring_e2e.sh HOST CASE}
CASE=${2:?usage: ring_e2e.sh HOST CASE}
PYTHON=${PYTHON:-python3}
HERE=$(cd "$(dirname "$0")" && pwd)
CHECK="$HERE/check_ring.py"
CLASS=Torvane.SampleAgent3

# The agents' start-up ping goes to the fixed port 7788, where nothing
# listens but while the transport test's ping case (of any build tree on
# this machine) runs its responder: that case holds this lock alone, the
# ring cases share it, so a ring's ping always fails as the checks expect.
exec 9>"${TMPDIR:-/tmp}/vemo-e2e-port-7788.lock"
flock -s -w 300 9 || { echo "FAIL ($CASE): port 7788 stayed taken by another test run" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vemo-ring-e2e.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
OUT="$WORK/stdout"
ERR="$WORK/stderr"

failures=0
fail() {
  echo "FAIL ($CASE): $*" >&2
  failures=$((failures + 1))
}

show() {
  echo "--- standard output ($(wc -l <"$OUT") lines) ---" >&2
  cat "$OUT" >&2
  echo "--- standard error ---" >&2
  cat "$ERR" >&2
}

finish() {
  if [ "$failures" -ne 0 ]; then
    show
    exit 1
  fi
  echo "ok ($CASE)"
  exit 0
}

# run ARG... : runs the host with the arguments; sets $rc.
run() {
  "$HOST" "$@" >"$OUT" 2>"$ERR"
  rc=$?
}

expect_rc() {
  [ "$rc" -eq "$1" ] || fail "exit status $rc, expected $1"
}

expect_failure_rc() {
  [ "$rc" -ne 0 ] || fail "exit status 0, expected a failure"
  # 128+ would be a crash by signal, not a refusal.
  [ "$rc" -lt 128 ] || fail "exit status $rc: the host died by a signal"
}

# A line of standard error that contains every one of the given texts.
expect_err_line() {
  local line
  while IFS= read -r line; do
    local all=1 want
    for want in "$@"; do
      case "$line" in *"$want"*) ;; *) all=0 ;; esac
    done
    [ "$all" -eq 1 ] && return 0
  done <"$ERR"
  fail "no line on standard error contains all of: $*"
}

# Standard error of a good run: no error and no failing agent.
expect_clean_err() {
  if grep -Eiq 'error|failed' "$ERR"; then
    fail "standard error reports a problem"
  fi
}

expect_empty_out() {
  [ ! -s "$OUT" ] || fail "standard output is not empty"
}

check() {
  "$PYTHON" "$CHECK" "$OUT" "$@" >&2 || fail "the trace does not pass check_ring.py $*"
}

ring_next() {
  run --run-for "${1:-5}" \
    --agent "a1 $CLASS first=true next=a2 block=300" \
    --agent "a2 $CLASS next=a3 block=300" \
    --agent "a3 $CLASS next=a1 block=300" "${@:2}"
}

case "$CASE" in
  next)
    ring_next 5
    expect_rc 0
    expect_clean_err
    check --ring a1,a2,a3 --min-hops 4
    ;;

  ring)
    run --run-for 4 \
      --agent "a1 $CLASS first=true ring=3 block=300" \
      --agent "a2 $CLASS ring=3 block=300" \
      --agent "a3 $CLASS ring=3 block=300"
    expect_rc 0
    expect_clean_err
    check --ring a1,a2,a3 --min-hops 3
    ;;

  config)
    # a1 is its own entry: a group shares one argument list.
    cat >"$WORK/ring.toml" <<EOF
[platform]
threads = 2

[[agents]]
name = "a1"
class = "$CLASS"
args = ["first=true", "ring=3", "block=300"]

[[agents]]
name = "a{i}"
range = [2, 3]
class = "$CLASS"
args = ["ring=3", "block=300"]
EOF
    run --run-for 4 --config "$WORK/ring.toml"
    expect_rc 0
    expect_clean_err
    check --ring a1,a2,a3 --min-hops 3
    ;;

  config_and_option)
    # The group from a file, the first agent from the command line.
    cat >"$WORK/ring.toml" <<EOF
[[agents]]
name = "node{i}"
range = [2, 3]
class = "$CLASS"
args = ["ring=3", "block=300"]
EOF
    run --run-for 4 --config "$WORK/ring.toml" --agent "node1 $CLASS first=true ring=3 block=300"
    expect_rc 0
    expect_clean_err
    check --ring node1,node2,node3 --min-hops 3
    ;;

  bad_block)
    # b1 fails alone at start-up; the ring goes on without it.
    # The run's exit status says that an agent failed at start.
    ring_next 4 --agent "b1 $CLASS next=a1 block=abc"
    expect_rc 1
    expect_err_line b1 '"block"' '"abc"'
    expect_err_line "started 3 of 4 agents" "; b1 failed: " '"abc"'
    expect_err_line "exit status 1"
    check --ring a1,a2,a3 --failed b1 --min-hops 3
    ;;

  unknown_class)
    run --run-for 2 \
      --agent "a1 $CLASS first=true next=a2 block=300" \
      --agent "a2 No.Such.Agent next=a1 block=300"
    expect_failure_rc
    expect_err_line '"No.Such.Agent"' "$CLASS"
    expect_empty_out
    ;;

  first_maybe)
    run --run-for 1 --agent "c1 $CLASS first=maybe next=c1 block=300"
    expect_rc 1
    expect_err_line "started 0 of 1 agents" "c1 failed: "
    expect_err_line c1 '"first"' '"maybe"'
    printf 'Starting agent: c1\n' | cmp -s - "$OUT" || fail "standard output is not just c1's Starting line"
    ;;

  bad_option)
    run --run-for 1 --no-such-option --agent "a1 $CLASS first=true next=a1"
    expect_failure_rc
    expect_err_line --no-such-option
    expect_err_line --help
    expect_empty_out
    ;;

  sigterm)
    # No --run-for: only the signal ends this run.
    "$HOST" --agent "a1 $CLASS first=true next=a2 block=300" \
      --agent "a2 $CLASS next=a3 block=300" \
      --agent "a3 $CLASS next=a1 block=300" >"$OUT" 2>"$ERR" &
    pid=$!
    # Wait (bounded) until the token has gone round once and every ping has
    # come back (failed, or answered by a responder on this machine); whatever
    # is under way at the signal may be dropped.
    settled() {
      grep -q '^a1 << \[a3\]=2$' "$OUT" && [ "$(grep -Ec '^a[123] << \[(ams|pingAgent)\]=' "$OUT")" -eq 3 ]
    }
    for _ in $(seq 1 300); do
      settled && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    settled || fail "within the bound, the token did not come round to a1 or a ping failure is missing"
    kill -TERM "$pid" 2>/dev/null || fail "the host was gone before SIGTERM"
    for _ in $(seq 1 150); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      fail "the host did not stop after SIGTERM"
      kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid"
    rc=$?
    expect_rc 0
    expect_clean_err
    [ -s "$OUT" ] && [ "$(tail -c 1 "$OUT" | od -An -c | tr -d ' ')" = '\n' ] ||
      fail "the trace does not end with a whole line"
    check --ring a1,a2,a3 --min-hops 3
    ;;

  threads_default)
    # One worker per CPU the process may use, not per core of the machine.
    cpu=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*\([0-9]*\).*/\1/p' /proc/self/status)
    taskset -c "$cpu" "$HOST" --run-for 0 --no-transport --agent "c1 $CLASS next=c1" >"$OUT" 2>"$ERR"
    rc=$?
    expect_rc 0
    expect_err_line "1 agents on 1 threads"
    ;;

  config_platform)
    # Settings in [platform]; the command line overrides them.
    cat >"$WORK/host.toml" <<EOF
[platform]
threads = 2
run-for = 1
no-transport = true
name = "from-file/VEMO"

[[agents]]
name = "c1"
class = "$CLASS"
args = ["next=c1", "block=300"]
EOF
    run --config "$WORK/host.toml" --threads 3
    expect_rc 0
    expect_err_line "platform from-file/VEMO without transport"
    expect_err_line "1 agents on 3 threads"
    ;;

  dump_config)
    # The merged settings and agents on standard output, read back by the
    # host to the same text; the token file is named, its token never shown.
    printf 'not-to-be-shown-4711\n' >"$WORK/token"
    cat >"$WORK/host.toml" <<EOF
[platform]
threads = 2
run-for = 1
allow = ["10.0.0.0/8"]

[[agents]]
name = "a{i}"
range = [1, 3]
class = "$CLASS"
args = ["ring=3"]
EOF
    run --config "$WORK/host.toml" --threads 3 --admin-token-file "$WORK/token" \
      --agent "z1 $CLASS next=a1 block=300" --dump-config
    expect_rc 0
    expect_clean_err
    cp "$OUT" "$WORK/dumped.toml"
    for want in 'threads = 3' 'run-for = 1.0' 'allow = ["10.0.0.0/8"]' 'range = [1, 3]' \
      "admin-token-file = \"$WORK/token\"" 'args = ["next=a1", "block=300"]'; do
      grep -qxF "$want" "$OUT" || fail "the dump has no line $want"
    done
    if grep -q 'not-to-be-shown' "$OUT" "$ERR"; then fail "the token was printed"; fi
    run --config "$WORK/dumped.toml" --dump-config
    expect_rc 0
    cmp -s "$OUT" "$WORK/dumped.toml" || fail "the dump read back dumps differently"
    ;;

  config_typo)
    printf '[platform]\nthreds = 2\n' >"$WORK/typo.toml"
    run --run-for 1 --config "$WORK/typo.toml" --agent "c1 $CLASS next=c1"
    expect_rc 2
    expect_err_line "$WORK/typo.toml:2:" '"threds"' 'did you mean `threads`?'
    expect_empty_out
    ;;

  listen_in_use)
    # A port that is taken: a usage error, before any agent starts.
    "$PYTHON" - "$HOST" "$OUT" "$ERR" <<'PY' || fail "the host did not exit with status 2"
import socket, subprocess, sys
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    s.listen()
    port = s.getsockname()[1]
    with open(sys.argv[2], "w") as out, open(sys.argv[3], "w") as err:
        rc = subprocess.run([sys.argv[1], "--run-for", "1", "--listen", f"127.0.0.1:{port}",
                             "--agent", "c1 Torvane.SampleAgent3 next=c1"],
                            stdout=out, stderr=err).returncode
sys.exit(0 if rc == 2 else 1)
PY
    expect_err_line "cannot listen on 127.0.0.1:" "leave it out"
    expect_empty_out
    ;;

  no_agents)
    run --run-for 0.2 --no-transport
    expect_rc 0
    expect_err_line "no agents given; see --help"
    expect_empty_out
    ;;

  load)
    # A library without agent classes is loaded with a warning; one that
    # cannot be loaded is a usage error naming its path once.
    run --run-for 0 --no-transport --load "${NO_CLASSES_LIB:?}" --agent "c1 $CLASS next=c1"
    expect_rc 0
    expect_err_line warning "$NO_CLASSES_LIB" "no agent class"
    printf 'not a library\n' >"$WORK/libfake.so"
    run --run-for 0 --no-transport --load "$WORK/libfake.so" --agent "c1 $CLASS next=c1"
    expect_rc 2
    expect_err_line "cannot load agent library $WORK/libfake.so: "
    [ "$(grep -o "$WORK/libfake.so" "$ERR" | wc -l)" -eq 1 ] || fail "the path is given more than once"
    expect_empty_out
    ;;

  arg_typo)
    # A misspelt argument key is named, with the key the class reads; the
    # agent still starts.
    run --run-for 0.5 --no-transport --agent "c1 $CLASS frist=true next=c1 block=300"
    expect_rc 0
    expect_err_line warning c1 '"frist"' 'did you mean `first`?'
    ;;

  checker)
    # The checker itself: a good trace passes, and each kind of fault in an
    # otherwise good trace fails it.
    L1='Starting agent: a1'
    L2='Starting agent: a2'
    S0='a1 >>[a2]=0'
    P2='a2 << [ams]=(failure)'
    P1='a1 << [ams]=(failure)'
    R0='a2 << [a1]=0'
    S1='a2 >>[a1]=1'
    R1='a1 << [a2]=1'
    S2='a1 >>[a2]=2'
    # trace EXPECT DESCRIPTION [CHECKER-ARG...] -- LINE... : writes the lines
    # and runs the checker on them; EXPECT is pass or fail.
    trace() {
      local expect=$1 what=$2
      shift 2
      local args=()
      while [ "$1" != "--" ]; do args+=("$1"); shift; done
      shift
      printf '%s\n' "$@" >"$OUT"
      if "$PYTHON" "$CHECK" "$OUT" --ring a1,a2 "${args[@]}" >/dev/null 2>&1; then
        [ "$expect" = pass ] || fail "the checker passes a trace with $what"
      else
        [ "$expect" = fail ] || fail "the checker refuses $what"
      fi
    }
    trace pass "a good trace" --min-hops 2 -- "$L1" "$L2" "$S0" "$P2" "$P1" "$R0" "$S1" "$R1" "$S2"
    trace pass "a failed agent with only its Starting line" --failed b1 --min-hops 1 -- \
      "$L1" "$L2" 'Starting agent: b1' "$S0" "$P1" "$P2" "$R0"
    trace fail "too few hops" --min-hops 3 -- "$L1" "$L2" "$S0" "$P2" "$P1" "$R0" "$S1" "$R1" "$S2"
    trace fail "a stray line" -- "$L1" "$L2" "$S0" "$P2" "$P1" 'hello' "$R0" "$S1" "$R1"
    trace fail "a second start" -- "$L1" "$L2" "$S0" "$L1" "$P2" "$P1" "$R0" "$S1" "$R1"
    trace fail "a line before the start" -- "$L1" "$S0" "$P2" "$L2" "$P1" "$R0" "$S1" "$R1"
    trace fail "a missing start" -- "$L1" "$S0" "$P1" "$R0" "$S1" "$R1"
    trace fail "a missing ping failure" -- "$L1" "$L2" "$S0" "$P1" "$R0" "$S1" "$R1"
    trace fail "two ping failures" -- "$L1" "$L2" "$S0" "$P2" "$P1" "$R0" "$P1" "$S1" "$R1"
    trace fail "a skipped counter" -- "$L1" "$L2" "$S0" "$P2" "$P1" "$R0" 'a2 >>[a1]=2' 'a1 << [a2]=2'
    trace fail "a receive before its send" -- "$L1" "$L2" "$R0" "$S0" "$P2" "$P1" "$S1" "$R1"
    trace fail "a lost hop" -- "$L1" "$L2" "$S0" "$P2" "$P1" "$S1" "$R1"
    trace fail "a receive from the wrong agent" -- "$L1" "$L2" "$S0" "$P2" "$P1" 'a2 << [a2]=0' "$S1"
    trace fail "a token to the wrong successor" -- "$L1" "$L2" "$S0" "$P2" "$P1" "$R0" 'a2 >>[a2]=1'
    trace fail "a first token not from --first" --first a2 -- "$L1" "$L2" "$S0" "$P2" "$P1" "$R0"
    trace fail "no token at all" --min-hops 0 -- "$L1" "$L2" "$P2" "$P1"
    trace fail "a failed agent that went on" --failed b1 -- \
      "$L1" "$L2" 'Starting agent: b1' "$S0" "$P1" "$P2" "$R0" 'b1 << [ams]=(failure)'
    Q2='a2 << [pingAgent]=pong'
    Q1='a1 << [pingAgent]=pong'
    trace pass "answered pings" --pongs --min-hops 2 -- "$L1" "$L2" "$S0" "$Q2" "$Q1" "$R0" "$S1" "$R1" "$S2"
    trace fail "a failed ping where answers are due" --pongs -- "$L1" "$L2" "$S0" "$Q2" "$P1" "$R0" "$S1"
    trace fail "an answer other than pong" --pongs -- "$L1" "$L2" "$S0" "$Q2" 'a1 << [pingAgent]=no' "$R0"
    trace pass "one answered ping, one failed" -- "$L1" "$L2" "$S0" "$Q2" "$P1" "$R0" "$S1"
    trace fail "an answer and a failure of one ping" -- "$L1" "$L2" "$S0" "$Q2" "$P2" "$P1" "$R0"
    trace fail "an agent that should not run" -- "$L1" "$L2" 'Starting agent: z9' "$S0" "$P1" "$P2" "$R0"
    # Whole lines, but the last one without its line end: cut short.
    printf '%s\n' "$L1" "$L2" "$S0" "$P2" "$P1" "$R0" "$S1" "$R1" | head -c -1 >"$OUT"
    "$PYTHON" "$CHECK" "$OUT" --ring a1,a2 >/dev/null 2>&1 &&
      fail "the checker passes a trace whose last line is cut short"
    ;;

  *)
    echo "ring_e2e.sh: unknown case $CASE" >&2
    exit 2
    ;;
esac
finish
