#!/usr/bin/env bash
# The receiving side against nginx: the same POST (a message as a peer
# sends it) from wrk, over CONNECTIONS kept-alive connections for DURATION seconds,
# to our host (bench/receive_bench.cpp: the HTTP transport and one agent
# that takes the messages) and to nginx (one worker, no master process,
# answering 200 at /acc after reading the body and dropping it), each on
# the one core SERVER_CPU, wrk on LOAD_CPU. RUNS rounds, the two servers
# in turn; prints requests per second of each and their ratio, min and
# median.
#
#   bench/receive_vs_nginx.sh [BUILD_DIR]   (default build; nginx and wrk are
#                                           installed from bench/bench-packages.txt)
#
# env: SERVER_CPU (9), LOAD_CPU (10), CONNECTIONS (16), DURATION (10), RUNS (3),
#      PORT (ours listens there and nginx on PORT+1; default: free ports)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
server_cpu=${SERVER_CPU:-9}
load_cpu=${LOAD_CPU:-10}
connections=${CONNECTIONS:-16}
seconds=${DURATION:-10}
runs=${RUNS:-3}
"$here/peers/install-peers.sh"
for tool in nginx wrk; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (bench/bench-packages.txt)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/vemo-receive.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {  # [offset from PORT]
  if [ -n "${PORT:-}" ]; then
    echo $((PORT + ${1:-0}))
    return
  fi
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {  # port
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# wrk's script: the same POST each time.
cat >"$work/post.lua" <<LUA
local function slurp(path)
  local f = assert(io.open(path, "rb"))
  local s = f:read("*a")
  f:close()
  return s
end
wrk.method = "POST"
wrk.path = "/acc"
wrk.body = slurp("$work/body")
wrk.headers["Content-Type"] = slurp("$work/content-type")
LUA

load() {  # port -> requests per second
  taskset -c "$load_cpu" wrk -t1 -c"$connections" -d"${seconds}s" -s "$work/post.lua" \
    "http://127.0.0.1:$1/acc" | awk '/^Requests\/sec/ {print $2}'
}

ours() {
  local port
  port=$(free_port)
  taskset -c "$server_cpu" "$build/bin/vemo_receive_bench" --port "$port" --request-dir "$work" \
    >"$work/ours.out" 2>"$work/ours.err" &
  local pid=$!
  pids+=("$pid")
  wait_port "$port"
  local rate
  rate=$(load "$port")
  kill -INT "$pid"
  wait "$pid" || true
  # Every request answered 200 was a message the sink took.
  echo "$rate $(cat "$work/ours.out")" >&2
  echo "$rate"
}

theirs() {
  local port
  port=$(free_port 1)
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
master_process off;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  client_max_body_size 1m;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    location = /acc { return 200 ""; }
  }
}
CONF
  taskset -c "$server_cpu" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  local pid=$!
  pids+=("$pid")
  wait_port "$port"
  local rate
  rate=$(load "$port")
  kill -TERM "$pid"
  wait "$pid" || true
  echo "$rate"
}

# Our server first once, so that the request files exist.
ours >/dev/null
vemo=()
nginx_rates=()
for r in $(seq "$runs"); do
  vemo+=("$(ours)")
  nginx_rates+=("$(theirs)")
  echo "run $r: ours ${vemo[-1]}/s, nginx ${nginx_rates[-1]}/s" >&2
done
stats() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {printf "%.0f %.0f", a[1], a[int((NR+1)/2)]}'; }
read -r vmin vmed <<<"$(stats "${vemo[@]}")"
read -r nmin nmed <<<"$(stats "${nginx_rates[@]}")"
echo "receiving, $connections connections, requests/s (min / median of $runs):"
echo "  vemo   $vmin / $vmed"
echo "  nginx  $nmin / $nmed"
awk -v a="$vmed" -v b="$nmed" 'BEGIN {printf "  vemo / nginx (median) %.2f\n", a / b}'
