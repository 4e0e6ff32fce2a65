#!/usr/bin/env bash
# End-to-end runs of several hosts talking over HTTP on loopback, one case
# per call:
#
#   transport_e2e.sh BUILD_DIR CASE
#
# CASE is one of: ping ring restart curl bad_requests.
# BUILD_DIR holds bin/vemo. Every wait is on a condition with a bounded
# deadline; every host started here is killed on exit.
set -u

BUILD=${1:?usage: transport_e2e.sh BUILD_DIR CASE}
CASE=${2:?usage: transport_e2e.sh BUILD_DIR CASE}
HOST="$BUILD/bin/vemo"
PYTHON=${PYTHON:-python3}
CLASS=Torvane.SampleAgent3
PATIENCE=${PATIENCE:-30}  # seconds for any one wait

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vemo-transport-e2e.XXXXXX")
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL ($CASE): $*" >&2
  failures=$((failures + 1))
}

show() {
  local f
  for f in "$WORK"/*.out "$WORK"/*.err; do
    [ -f "$f" ] || continue
    echo "--- $(basename "$f") ---" >&2
    tail -n 40 "$f" >&2
  done
}

finish() {
  if [ "$failures" -ne 0 ]; then
    show
    exit 1
  fi
  echo "ok ($CASE)"
  exit 0
}

# free_ports N: N free loopback TCP ports, one per line.
free_ports() {
  "$PYTHON" - "$1" <<'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
for s in socks:
    print(s.getsockname()[1])
EOF
}

# start NAME ARG...: starts a host in the background; its output goes to
# $WORK/NAME.out and .err, its pid to the variable pid_NAME.
start() {
  local name=$1
  shift
  "$HOST" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  local pid=$!
  PIDS+=("$pid")
  printf -v "pid_$name" '%s' "$pid"
}

# wait_for FILE PATTERN: waits until FILE has a line matching the extended
# regular expression PATTERN.
wait_for() {
  local deadline=$((SECONDS + PATIENCE))
  while [ "$SECONDS" -lt "$deadline" ]; do
    grep -Eq -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "no line matching '$2' in $(basename "$1") within ${PATIENCE}s"
  return 1
}

# wait_listening NAME: waits for the host's "platform NAME at URL" line.
wait_listening() {
  wait_for "$WORK/$1.err" '^vemo: platform .* at http://'
}

alive() { kill -0 "$1" 2>/dev/null; }

# check_hops MIN FILE...: the token lines of the traces, sorted by counter,
# go one hop at a time: "X >>[Y]=N" then "Y << [X]=N" then "Y >>[Z]=N+1",
# from 0 up to at least MIN, and each counter is sent once.
check_hops() {
  "$PYTHON" - "$@" <<'EOF' || fail "the token did not circle as it should"
import re, sys
minimum = int(sys.argv[1])
sends, receives = {}, {}
for path in sys.argv[2:]:
    for line in open(path, encoding="utf-8", errors="replace"):
        m = re.fullmatch(r"(\S+) >>\[(\S+)\]=(\d+)\n?", line)
        if m:
            n = int(m[3])
            if n in sends:
                sys.exit(f"counter {n} sent twice: {sends[n]} and {m[1], m[2]}")
            sends[n] = (m[1], m[2])
        m = re.fullmatch(r"(\S+) << \[(\S+)\]=(\d+)\n?", line)
        if m:
            receives[int(m[3])] = (m[1], m[2])
top = max(sends, default=-1)
if top < minimum:
    sys.exit(f"only {top + 1} hops (counters 0..{top}), expected more than {minimum}")
for n in range(top):
    if n not in sends:
        sys.exit(f"counter {n} never sent")
    sender, receiver = sends[n]
    if receives.get(n) != (receiver, sender):
        sys.exit(f"counter {n} sent {sender} -> {receiver} but received as {receives.get(n)}")
    if n + 1 in sends and sends[n + 1][0] != receiver:
        sys.exit(f"counter {n + 1} sent by {sends[n + 1][0]}, not by {receiver} who had {n}")
print(f"{top} hops in order")
EOF
}

# post_raw PORT FILE: sends FILE's bytes as they are and prints the status
# line of the answer (or "closed").
post_raw() {
  "$PYTHON" - "$1" "$2" <<'EOF'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
s.sendall(open(sys.argv[2], "rb").read())
data = b""
while b"\r\n" not in data:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
print(data.split(b"\r\n")[0].decode() if data else "closed")
EOF
}

# write_message FILE RECEIVER RECEIVER_URL SENDER SENDER_URL CONTENT: a
# message POST body written by hand, as a foreign platform would: the
# envelope, the ACL string, the multipart body.
write_message() {
  local file=$1 receiver=$2 rurl=$3 sender=$4 surl=$5 content=$6
  local acl="(inform :sender (agent-identifier :name $sender :addresses (sequence $surl)) :receiver (set (agent-identifier :name $receiver :addresses (sequence $rurl))) :content \"$content\" :language plain)"
  local length
  length=$(printf '%s' "$acl" | wc -c)
  {
    printf 'This is not part of the MIME multipart encoded message.\r\n'
    printf -- '--251D738450A171593A1583EB\r\n'
    printf 'Content-Type: application/xml\r\n\r\n'
    printf '<?xml version="1.0"?>\n<envelope><params index="1">'
    printf '<to><agent-identifier><name>%s</name><addresses><url>%s</url></addresses></agent-identifier></to>' "$receiver" "$rurl"
    printf '<from><agent-identifier><name>%s</name><addresses><url>%s</url></addresses></agent-identifier></from>' "$sender" "$surl"
    printf '<acl-representation>fipa.acl.rep.string.std</acl-representation>'
    printf '<payload-length>%s</payload-length><date>20261222T150000000Z</date>' "$length"
    printf '</params></envelope>\r\n'
    printf -- '--251D738450A171593A1583EB\r\n'
    printf 'Content-Type: application/text; charset=UTF-8\r\n\r\n'
    printf '%s\r\n' "$acl"
    printf -- '--251D738450A171593A1583EB--\r\n'
  } >"$file"
}

curl_post() {  # PORT FILE -> HTTP status
  curl -s -o "$WORK/curl.body" -w '%{http_code}' --max-time 20 \
    -H 'Content-Type: multipart/mixed ; boundary="251D738450A171593A1583EB"' \
    -H 'Cache-Control: no-cache' -H 'Mime-Version: 1.0' \
    --data-binary @"$2" "http://127.0.0.1:$1/acc"
}

[ -x "$HOST" ] || { echo "no host binary at $HOST" >&2; exit 1; }

case "$CASE" in
  ping)
    # The ring agents ping pingAgent@localhost:1099/VEMO at
    # http://localhost:7788/acc, a responder on another host answers.
    # The port is fixed, so test runs of other build trees on this machine
    # take turns.
    exec 8>"${TMPDIR:-/tmp}/vemo-e2e-port-7788.lock"
    flock -w 300 8 || fail "port 7788 stayed taken by another test run"
    start responder --platform-name localhost:1099/VEMO --listen 127.0.0.1:7788 \
      --agent "pingAgent vemo.examples.PingResponder"
    wait_listening responder || finish
    grep -q '^vemo: platform localhost:1099/VEMO at http://127.0.0.1:7788/acc$' "$WORK/responder.err" ||
      fail "the responder does not say 'platform localhost:1099/VEMO at http://127.0.0.1:7788/acc'"
    start ring --agent "a1 $CLASS ring=3 first=true block=100" --agent "a2 $CLASS ring=3 block=100" \
      --agent "a3 $CLASS ring=3 block=100"
    for a in a1 a2 a3; do wait_for "$WORK/ring.out" "^$a << \\[pingAgent\\]=pong$"; done
    grep -q '<< \[ams\]' "$WORK/ring.out" && fail "a ring agent got a failure"
    alive "$pid_responder" || fail "the responder died"
    ;;

  ring)
    # a1 and a3 on host A, a2 on host B: a1 -> a2 -> a3 -> a1.
    read -r pa pb < <(free_ports 2 | tr '\n' ' ')
    ua="http://127.0.0.1:$pa/acc" ub="http://127.0.0.1:$pb/acc"
    na="127.0.0.1:$pa/VEMO" nb="127.0.0.1:$pb/VEMO"
    start b --listen "127.0.0.1:$pb" --agent "a2 $CLASS next=a3@$na next-address=$ua block=50"
    wait_listening b || finish
    grep -q "^vemo: platform $nb at $ub\$" "$WORK/b.err" || fail "host B does not name itself $nb at $ub"
    start a --listen "127.0.0.1:$pa" --agent "a1 $CLASS next=a2@$nb next-address=$ub first=true block=50" \
      --agent "a3 $CLASS next=a1 block=50"
    wait_for "$WORK/a.out" '^a1 << \[a3\]=(1[2-9]|[2-9][0-9])$' || finish
    kill -TERM "$pid_a" "$pid_b"
    wait "$pid_a"; rc_a=$?
    wait "$pid_b"; rc_b=$?
    [ "$rc_a" -eq 0 ] && [ "$rc_b" -eq 0 ] || fail "hosts exited with $rc_a and $rc_b after SIGTERM"
    check_hops 10 "$WORK/a.out" "$WORK/b.out"
    ;;

  restart)
    # a1 on A and b1 on B pass the token back and forth; B is killed and A
    # traces the failure of the token it could not deliver; B comes back
    # and a new token circles.
    read -r pa pb < <(free_ports 2 | tr '\n' ' ')
    ua="http://127.0.0.1:$pa/acc" ub="http://127.0.0.1:$pb/acc"
    na="127.0.0.1:$pa/VEMO" nb="127.0.0.1:$pb/VEMO"
    start b --listen "127.0.0.1:$pb" --agent "b1 $CLASS next=a1@$na next-address=$ua block=50"
    wait_listening b || finish
    start a --listen "127.0.0.1:$pa" --agent "a1 $CLASS next=b1@$nb next-address=$ub first=true block=300"
    wait_for "$WORK/a.out" '^a1 << \[b1\]=([3-9]|[1-9][0-9]+)$' || finish
    # Freeze A so that the token is with A (or on its way to A) when B
    # dies: B forwards whatever it holds within its 50 ms period.
    kill -STOP "$pid_a"
    last=""
    deadline=$((SECONDS + 3))
    while [ "$SECONDS" -lt "$deadline" ]; do
      sleep 0.5
      now=$(wc -c <"$WORK/b.out")
      [ "$now" = "$last" ] && break
      last=$now
    done
    kill -9 "$pid_b"
    wait "$pid_b" 2>/dev/null
    kill -CONT "$pid_a"
    wait_for "$WORK/a.out" "^a1 << \\[ams\\]=.*b1@$nb.*platform unreachable: connection refused \\($ub\\)" || finish
    alive "$pid_a" || fail "host A died with B"
    mv "$WORK/b.out" "$WORK/b-before.out"
    # A does not try B again for a second after the refusal (its fail-fast
    # window): let that pass before the new token comes.
    sleep 1.5
    start b2 --listen "127.0.0.1:$pb" --agent "b1 $CLASS next=a1@$na next-address=$ua first=true block=50"
    wait_for "$WORK/b2.out" '^b1 >>\[a1\]=0$'
    wait_for "$WORK/b2.out" '^b1 << \[a1\]=1$'
    wait_for "$WORK/b2.out" '^b1 << \[a1\]=3$'
    grep -Eq '^a1 << \[b1\]=0$' "$WORK/a.out" || fail "A did not trace the new token"
    ;;

  curl|bad_requests)
    read -r pa pb < <(free_ports 2 | tr '\n' ' ')
    ua="http://127.0.0.1:$pa/acc" ub="http://127.0.0.1:$pb/acc"
    na="127.0.0.1:$pa/VEMO" nb="127.0.0.1:$pb/VEMO"
    # b1 on B takes the hand-made messages; tester on A is their sender,
    # and hears of what B could not deliver.
    start b --listen "127.0.0.1:$pb" --agent "b1 $CLASS next=nobody@nowhere block=50"
    start a --listen "127.0.0.1:$pa" --agent "tester $CLASS next=nobody@nowhere block=50"
    wait_listening b || finish
    wait_listening a || finish
    # Each agent's ping has had its answer: the traces are still. It fails,
    # unless the ping case of a parallel run has its responder up.
    wait_for "$WORK/b.out" '^b1 << \[(ams\]=.*pingAgent|pingAgent\]=pong$)' || finish
    wait_for "$WORK/a.out" '^tester << \[(ams\]=.*pingAgent|pingAgent\]=pong$)' || finish
    write_message "$WORK/good.msg" "b1@$nb" "$ub" "tester@$na" "$ua" "hello from curl, grüße"
    if [ "$CASE" = curl ]; then
      status=$(curl_post "$pb" "$WORK/good.msg")
      [ "$status" = 200 ] || fail "curl got HTTP $status, expected 200"
      wait_for "$WORK/b.out" '^b1 << \[tester\]=hello from curl, grüße$'
      # An unknown agent: the message is taken, and its sender gets a
      # failure over HTTP.
      write_message "$WORK/ghost.msg" "ghost@$nb" "$ub" "tester@$na" "$ua" "anyone?"
      status=$(curl_post "$pb" "$WORK/ghost.msg")
      [ "$status" = 200 ] || fail "the message for an unknown agent got HTTP $status, expected 200"
      wait_for "$WORK/a.out" "^tester << \\[ams\\]=.*ghost@$nb.*no such agent: ghost"
    else
      before=$(grep -c '<< \[' "$WORK/b.out")
      printf 'GARBAGE\r\n\r\n' >"$WORK/garbage.req"
      status=$(post_raw "$pb" "$WORK/garbage.req")
      [ "$status" = "HTTP/1.1 400 Bad Request" ] || fail "garbage got '$status'"
      # A message body cut short of its closing delimiter.
      head -c 300 "$WORK/good.msg" >"$WORK/cut.msg"
      status=$(curl_post "$pb" "$WORK/cut.msg")
      [ "$status" = 400 ] || fail "a cut body got HTTP $status, expected 400"
      head -c 2097152 /dev/zero >"$WORK/big.bin"
      status=$(curl_post "$pb" "$WORK/big.bin")
      [ "$status" = 413 ] || fail "a 2 MiB body got HTTP $status, expected 413"
      # Half a request, then nothing: answered when the read time is up.
      head -c 200 "$WORK/good.msg" >"$WORK/half.body"
      {
        printf 'POST /acc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/mixed; boundary="251D738450A171593A1583EB"\r\n'
        printf 'Content-Length: %s\r\n\r\n' "$(wc -c <"$WORK/good.msg")"
        cat "$WORK/half.body"
      } >"$WORK/slow.req"
      status=$(post_raw "$pb" "$WORK/slow.req")
      [ "$status" = "HTTP/1.1 408 Request Timeout" ] || fail "a slow request got '$status'"
      wait_for "$WORK/b.err" 'did not arrive within'
      # Nothing was delivered, and the host still takes good messages.
      after=$(grep -c '<< \[' "$WORK/b.out")
      [ "$after" = "$before" ] || fail "bad requests delivered something ($before -> $after)"
      status=$(curl_post "$pb" "$WORK/good.msg")
      [ "$status" = 200 ] || fail "a good message after the bad ones got HTTP $status"
      wait_for "$WORK/b.out" '^b1 << \[tester\]=hello from curl, grüße$'
      grep -q '<< \[' "$WORK/a.out" && [ "$(grep -c '<< \[' "$WORK/a.out")" -ne 1 ] &&
        fail "the sender got failures for the bad requests"
    fi
    alive "$pid_b" || fail "host B died"
    ;;

  *)
    echo "unknown case $CASE" >&2
    exit 2
    ;;
esac
finish
