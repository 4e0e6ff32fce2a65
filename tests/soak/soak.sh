#!/usr/bin/env bash
# The soak test: three hosts, each in its own network namespace on one
# bridge, run token rings across all three for several minutes through a
# partition, a kill and restart, and packet loss; check_soak.py beside this
# script then accounts for every token message.
#
#   soak.sh VEMO_BINARY
#
# Needs root (or CAP_NET_ADMIN and CAP_SYS_ADMIN) for `ip netns`, veth
# pairs and a bridge (iproute2) and nftables rules (nft), and python3
# (PYTHON names another). Nothing outside the run's own namespaces is
# touched: the bridge, and the nftables rules that cut and thin the
# traffic, live in a switch namespace of their own.
#
# Settings (environment):
#   SOAK_SECONDS  length of the run, split among the phases (default 300)
#   SOAK_RINGS    rings started per phase (default 8)
#   SOAK_BLOCK    the ring agents' cycle period in ms (default 200; ring K
#                 adds 23 ms per K)
#   SOAK_LOSS     packet loss in percent in the loss phase (default 20)
#   SOAK_HOST_ARGS  options for the three hosts (default: --delivery-timeout 30
#                 where the host has that option)
#   SOAK_CHECK_ARGS further options for check_soak.py
#   SOAK_DIR      where each run's folder of traces, logs and report goes
#                 (default TMPDIR/vemo-soak); SOAK_DIR/latest is the last
#
# Phases, each starting its own rings (injected by a short-lived host on
# the switch) while the earlier ones go on circling:
#   steady     nothing happens
#   partition  host C is cut off from the others, then healed
#   kill       host B is killed (SIGKILL) and started again
#   loss       every packet crossing the bridge is dropped at SOAK_LOSS %
# then all hosts stop (SIGTERM). Exit status: the checker's (0 when every
# token is accounted for), or 2 when the run itself could not be made.
set -u
export LC_ALL=C

HOST=${1:?usage: soak.sh VEMO_BINARY}
HERE=$(cd "$(dirname "$0")" && pwd)
PYTHON=${PYTHON:-python3}
SOAK_SECONDS=${SOAK_SECONDS:-300}
SOAK_RINGS=${SOAK_RINGS:-8}
SOAK_BLOCK=${SOAK_BLOCK:-200}
SOAK_LOSS=${SOAK_LOSS:-20}
read -r -a HOST_ARGS <<<"${SOAK_HOST_ARGS:-}"
# A host that can hold messages to a destination refusing connections gets
# a window longer than host B is down in the kill phase (unless
# SOAK_HOST_ARGS says otherwise, empty included).
if [ -z "${SOAK_HOST_ARGS+set}" ] && "$HOST" --help 2>/dev/null | grep -q -- '--delivery-timeout'; then
  HOST_ARGS=(--delivery-timeout 30)
fi
read -r -a CHECK_ARGS <<<"${SOAK_CHECK_ARGS:-}"
CLASS=Torvane.SampleAgent3
PORT=7000
NET=10.77.0
PATIENCE=30  # seconds for a host to come up or go down

die() {
  echo "soak: $*" >&2
  exit 2
}

[ "$(id -u)" -eq 0 ] || die "needs root: it creates network namespaces (ip netns) and nftables rules"
command -v ip >/dev/null || die "needs ip (Debian package iproute2; make setup installs it)"
command -v nft >/dev/null || die "needs nft (Debian package nftables; make setup installs it)"
command -v "$PYTHON" >/dev/null || die "needs $PYTHON"
[ -x "$HOST" ] || die "no host binary at $HOST"
case "$SOAK_SECONDS" in '' | *[!0-9]*) die "SOAK_SECONDS must be a whole number of seconds" ;; esac
[ "$SOAK_SECONDS" -ge 30 ] || die "SOAK_SECONDS must be at least 30"

# Each run its own folder; "latest" points at the newest.
SOAK_DIR=${SOAK_DIR:-${TMPDIR:-/tmp}/vemo-soak}
WORK="$SOAK_DIR/$(date -u +%Y%m%dT%H%M%SZ)-$$"
mkdir -p "$WORK" || die "cannot create $WORK"
ln -sfn "$(basename "$WORK")" "$SOAK_DIR/latest"
EVENTS="$WORK/events.log"

# Namespaces named after this shell's pid, so that runs side by side do not
# collide.
NS="vsoak$$"
NS_SW="$NS-sw"
declare -A NS_OF=([hostA]="$NS-a" [hostB]="$NS-b" [hostC]="$NS-c")
declare -A IP_OF=([hostA]="$NET.1" [hostB]="$NET.2" [hostC]="$NET.3")
declare -A PORT_OF=([hostA]=va [hostB]=vb [hostC]=vc)  # their bridge ports
declare -A PID_OF=() LIVES=()
CREATED=()
BACKGROUND=()  # every process started here: hosts, injectors, stampers

SLEEPER=
cleanup() {
  local pid ns
  [ -z "$SLEEPER" ] || kill "$SLEEPER" 2>/dev/null
  for pid in "${BACKGROUND[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for pid in "${BACKGROUND[@]}"; do wait "$pid" 2>/dev/null; done
  for ns in "${CREATED[@]}"; do ip netns delete "$ns" 2>/dev/null; done
  rm -f "$WORK"/*.fifo
}
trap cleanup EXIT
trap 'echo "soak: interrupted" >&2; exit 2' INT TERM HUP

# event WHAT ARG...: one line of the event log, stamped now.
event() { printf '%s %s\n' "$EPOCHREALTIME" "$*" >>"$EVENTS"; }

network() {
  local label ns port
  ip netns add "$NS_SW" || die "cannot create a network namespace (ip netns add): needs root with CAP_SYS_ADMIN"
  CREATED+=("$NS_SW")
  ip -n "$NS_SW" link set lo up
  ip -n "$NS_SW" link add br0 type bridge || die "cannot create a bridge in $NS_SW"
  ip -n "$NS_SW" addr add "$NET.100/24" dev br0
  ip -n "$NS_SW" link set br0 up
  for label in hostA hostB hostC; do
    ns=${NS_OF[$label]} port=${PORT_OF[$label]}
    ip netns add "$ns" || die "cannot create the network namespace $ns"
    CREATED+=("$ns")
    ip -n "$NS_SW" link add "$port" type veth peer name eth0 netns "$ns" ||
      die "cannot create a veth pair into $ns"
    ip -n "$NS_SW" link set "$port" master br0 up
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "${IP_OF[$label]}/24" dev eth0
    ip -n "$ns" link set eth0 up
  done
  # One table on the bridge; its chain holds the rule of the moment.
  ip netns exec "$NS_SW" nft -f - <<'EOF' || die "cannot load nftables rules (nft) in the switch namespace"
table bridge soak {
  chain forward {
    type filter hook forward priority 0; policy accept;
  }
}
EOF
}

# rule TEXT: the bridge drops what TEXT says (nothing when empty).
rule() {
  ip netns exec "$NS_SW" nft flush chain bridge soak forward || die "nft flush failed"
  [ -z "$1" ] || ip netns exec "$NS_SW" nft add rule bridge soak forward "$@" || die "nft rule failed: $*"
}

PHASES=(steady partition kill loss)
# The hosts of a ring, in order; each ring NAME has agents NAMEa, NAMEb, NAMEc.
RING_HOSTS=(hostA hostB hostC)
LETTERS=(a b c)

# block K: ring K's cycle period; rings of different periods drift apart, so
# that a disruption finds their tokens at different points of the ring.
block() { echo $((SOAK_BLOCK + 23 * ($1 - 1))); }

# configs: one TOML file per host with its agent of every ring.
configs() {
  local i label next_i phase k
  for i in 0 1 2; do
    label=${RING_HOSTS[$i]}
    next_i=$(((i + 1) % 3))
    {
      echo "[platform]"
      echo "threads = 2"
      for phase in "${PHASES[@]}"; do
        for k in $(seq 1 "$SOAK_RINGS"); do
          echo
          echo "[[agents]]"
          echo "name = \"$phase$k${LETTERS[$i]}\""
          echo "class = \"$CLASS\""
          echo "args = [\"next=$phase$k${LETTERS[$next_i]}@${RING_HOSTS[$next_i]}\"," \
            "\"next-address=http://${IP_OF[${RING_HOSTS[$next_i]}]}:$PORT/acc\", \"block=$(block "$k")\"]"
        done
      done
    } >"$WORK/$label.toml"
  done
}

# launch LABEL NS IP PORT ARG...: starts a host in NS listening on IP:PORT,
# its trace stamped into LABEL.N.out (N counts its lives); sets PID_OF.
launch() {
  local label=$1 ns=$2 ip=$3 port=$4
  shift 4
  local life=${LIVES[$label]:-0}
  LIVES[$label]=$((life + 1))
  local base="$WORK/$label.$life"
  mkfifo "$base.fifo" || die "mkfifo failed"
  "$PYTHON" "$HERE/stamp.py" "$base.out" <"$base.fifo" &
  BACKGROUND+=($!)
  event start "$label" "$label.$life.out"
  ip netns exec "$ns" "$HOST" --platform-name "$label" --listen "$ip:$port" \
    --allow "$NET.0/24" "$@" >"$base.fifo" 2>"$base.err" &
  PID_OF[$label]=$!
  BACKGROUND+=($!)
  local deadline=$((SECONDS + PATIENCE))
  until grep -q '^vemo: platform .* at http://' "$base.err" 2>/dev/null; do
    kill -0 "${PID_OF[$label]}" 2>/dev/null || die "$label exited at start: $(tail -n 5 "$base.err")"
    [ "$SECONDS" -lt "$deadline" ] || die "$label did not come up within ${PATIENCE}s"
    sleep 0.05
  done
}

start_host() {
  launch "$1" "${NS_OF[$1]}" "${IP_OF[$1]}" "$PORT" --config "$WORK/$1.toml" "${HOST_ARGS[@]}"
}

# inject PHASE INDEX: a host on the switch whose agents start one token
# each into the phase's rings, at their agents on host A.
inject() {
  local phase=$1 index=$2 k
  local agents=()
  for k in $(seq 1 "$SOAK_RINGS"); do
    agents+=(--agent "$phase${k}i $CLASS first=true next=$phase${k}a@hostA next-address=http://${IP_OF[hostA]}:$PORT/acc block=$SOAK_BLOCK")
  done
  launch "inject-$phase" "$NS_SW" "$NET.100" $((7100 + index)) --threads 1 --run-for 15 "${agents[@]}"
}

# kill_host LABEL: SIGKILL, as a crash would.
kill_host() {
  event kill "$1"
  kill -KILL "${PID_OF[$1]}"
  wait "${PID_OF[$1]}" 2>/dev/null
}

expect_alive() {
  local label
  for label in hostA hostB hostC; do
    kill -0 "${PID_OF[$label]}" 2>/dev/null ||
      die "$label died on its own during the $1 phase: $(tail -n 5 "$WORK/$label.$((${LIVES[$label]} - 1)).err")"
  done
}

# pause FRACTION [MINIMUM]: sleeps FRACTION of SOAK_SECONDS, at least MINIMUM s.
pause() {
  local s
  s=$("$PYTHON" -c "import sys; print(max(float(sys.argv[1]) * float(sys.argv[2]), float(sys.argv[3])))" \
    "$SOAK_SECONDS" "$1" "${2:-0}")
  # In the background, so that a signal is handled at once.
  sleep "$s" &
  SLEEPER=$!
  wait "$SLEEPER"
}

network
configs
echo "soak: ${SOAK_SECONDS}s, $SOAK_RINGS rings per phase, block=$SOAK_BLOCK ms, loss $SOAK_LOSS%," \
  "host options: ${HOST_ARGS[*]:-(none)}; output in $WORK" >&2
for label in hostC hostB hostA; do start_host "$label"; done

index=0
for phase in "${PHASES[@]}"; do
  event phase "$phase"
  echo "soak: phase $phase" >&2
  inject "$phase" "$index"
  index=$((index + 1))
  case "$phase" in
    steady) pause 0.10 ;;
    partition)
      pause 0.05
      event partition hostC on
      rule iifname "${PORT_OF[hostC]}" drop
      ip netns exec "$NS_SW" nft add rule bridge soak forward oifname "${PORT_OF[hostC]}" drop ||
        die "nft rule failed"
      # Just past the request timeout (5 s): a request cut off there may
      # still get through once the partition heals.
      pause 0.04 12
      rule ""
      event partition hostC off
      pause 0.12 10
      ;;
    kill)
      pause 0.05
      kill_host hostB
      pause 0.05 5
      start_host hostB
      pause 0.10 10
      ;;
    loss)
      # The tokens first make their connections: loss on a connection
      # being made is another matter (a lost SYN costs a second).
      pause 0.03 3
      event loss "$SOAK_LOSS" on
      rule numgen random mod 100 "<" "$SOAK_LOSS" drop
      pause 0.33
      rule ""
      event loss "$SOAK_LOSS" off
      pause 0.10 10
      ;;
  esac
  expect_alive "$phase"
done

event stop
for label in hostA hostB hostC; do kill -TERM "${PID_OF[$label]}" 2>/dev/null; done
status_bad=0
for label in hostA hostB hostC; do
  deadline=$((SECONDS + PATIENCE))
  while kill -0 "${PID_OF[$label]}" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  if kill -0 "${PID_OF[$label]}" 2>/dev/null; then
    echo "soak: $label did not stop within ${PATIENCE}s of SIGTERM" >&2
    status_bad=1
    kill -KILL "${PID_OF[$label]}"
  fi
  wait "${PID_OF[$label]}"
  rc=$?
  [ "$rc" -eq 0 ] || { echo "soak: $label exited with status $rc after SIGTERM" >&2; status_bad=1; }
done
# The stampers end with their hosts' output; the injectors ended long ago.
for pid in "${BACKGROUND[@]}"; do wait "$pid" 2>/dev/null; done

# A host that holds messages for a delivery window reports their outcome
# that much later: connect and request timeout, a margin, and the window.
outcome=8
for ((i = 0; i + 1 < ${#HOST_ARGS[@]}; i++)); do
  [ "${HOST_ARGS[$i]}" != --delivery-timeout ] || outcome=$((8 + ${HOST_ARGS[$((i + 1))]%.*}))
done
"$PYTHON" "$HERE/check_soak.py" "$EVENTS" --outcome-seconds "$outcome" "${CHECK_ARGS[@]}" |
  tee "$WORK/report.txt"
rc=${PIPESTATUS[0]}
echo "soak: traces, host logs and report in $WORK" >&2
[ "$status_bad" -eq 0 ] || [ "$rc" -ne 0 ] || rc=1
exit "$rc"
