#!/usr/bin/env bash
# What the operations console costs, on bench/run_vemo.sh's workloads:
#   idle        the million-agent idle ring with the console listening and
#               nobody looking, against --no-admin (CPU and memory)
#   sniff       the 1,000-agent throughput ring (1,000 tokens), unwatched,
#               with a message stream watching r1..r10, and with --no-admin
#   list        /api/agents at a million agents: the first call, as soon
#               as the agents have started, and later pages
# Rounds alternate the variants, so that a busy machine hurts each alike.
#
# usage: bench/console_cost.sh idle|sniff|list [ROUNDS]
# env: VEMO (default build/bin/vemo), PIN_CPUS (default 0,1)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
vemo=${VEMO:-$root/build/bin/vemo}
what=${1:-sniff}
rounds=${2:-3}
work=$(mktemp -d /tmp/vemo-console-cost.XXXXXX)
trap 'rm -rf "$work"' EXIT
export RELAY_LIB=${RELAY_LIB:-$(dirname "$vemo")/../lib/libvemo-bench-agents.so}

cat >"$work/no-admin" <<EOT
#!/usr/bin/env bash
exec "$vemo" --no-admin "\$@"
EOT
# The host, and a client on its message stream watching r1..r10.
cat >"$work/sniffed" <<EOT
#!/usr/bin/env bash
err=\$(mktemp "$work/err.XXXXXX")
"$vemo" "\$@" 2> >(tee "\$err" >&2) &
pid=\$!
(
  for _ in \$(seq 600); do
    u=\$(grep -o 'console: http://[^ ]*' "\$err" | cut -d' ' -f2)
    [ -n "\$u" ] && break
    sleep 0.05
  done
  exec curl -sN "\${u}api/messages?agents=r1,r2,r3,r4,r5,r6,r7,r8,r9,r10" >"$work/events"
) &
wait \$pid
EOT
chmod +x "$work/no-admin" "$work/sniffed"

case $what in
  idle)
    for _ in $(seq "$rounds"); do
      for v in "$vemo" "$work/no-admin"; do
        echo "$(basename "$v") $(VEMO=$v "$here/run_vemo.sh" idle -n 1000000 -w 10 2>/dev/null)"
      done
    done ;;
  sniff)
    for _ in $(seq "$rounds"); do
      for v in "$vemo" "$work/sniffed" "$work/no-admin"; do
        echo "$(basename "$v") $(VEMO=$v "$here/run_vemo.sh" throughput -n 1000 -k 1000 -W 3 -m 6 2>/dev/null)"
      done
    done
    echo "events streamed in the last sniffed run: $(grep -c '^data: {"content' "$work/events" || true)" ;;
  list)
    f=$work/million.toml
    printf '[[agents]]\nname = "a1"\nclass = "Torvane.SampleAgent3"\nargs = ["ring=1000000", "first=true"]\n\n[[agents]]\nname = "a{i}"\nrange = [2, 1000000]\nclass = "Torvane.SampleAgent3"\nargs = ["ring=1000000"]\n' >"$f"
    taskset -c "${PIN_CPUS:-0,1}" "$vemo" --threads 2 --no-transport --run-for 300 --config "$f" \
      >/dev/null 2>"$work/err" &
    pid=$!
    for _ in $(seq 600); do grep -q 'started 1000000 agents' "$work/err" && break; sleep 0.5; done
    u=$(grep -o 'console: http://[^ ]*' "$work/err" | cut -d' ' -f2)
    grep -o 'started 1000000 agents in [0-9]* ms' "$work/err" || true
    for q in "api/agents" "api/agents" "api/agents?after=a500000" "api/agents?prefix=a77777" \
             "api/agents?limit=1000&after=a9" "api/agents/a123456" "api/platform" "metrics"; do
      curl -s -o /dev/null -w "%{time_total} s  %{size_download} bytes  /$q\n" "$u$q"
    done
    echo "resident: $(grep VmRSS /proc/$pid/status)"
    kill "$pid"; wait "$pid" || true ;;
  *) sed -n '2,13p' "$0" >&2; exit 2 ;;
esac
