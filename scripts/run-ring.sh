#!/usr/bin/env bash
# The main job: a ring of three agents with a short cycle period, for about
# ten seconds, beside a responder host that answers their pings as
# "pingAgent" at localhost:1099/VEMO (http://localhost:7788/acc). Trace lines
# on standard output, diagnostics on standard error.
set -euo pipefail
bin=${1:-build/bin/vemo}
seconds=${RUN_SECONDS:-10}
log=$(mktemp /tmp/vemo-responder.XXXXXX)

"$bin" --platform-name localhost:1099/VEMO --listen 127.0.0.1:7788 --run-for $((seconds + 5)) \
  --agent "pingAgent vemo.examples.PingResponder" >/dev/null 2>"$log" &
responder=$!
trap 'kill "$responder" 2>/dev/null || true; wait "$responder" 2>/dev/null || true; rm -f "$log"' EXIT

# Wait (at most 5 s) until the responder listens; without it the pings fail back.
for _ in $(seq 50); do
  grep -q ' at http://' "$log" && break
  kill -0 "$responder" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q ' at http://' "$log"; then
  echo "run-ring: the ping responder did not start (is port 7788 taken?):" >&2
  cat "$log" >&2
fi

"$bin" --run-for "$seconds" \
  --agent "a1 Torvane.SampleAgent3 first=true ring=3 block=500" \
  --agent "a2 Torvane.SampleAgent3 ring=3 block=500" \
  --agent "a3 Torvane.SampleAgent3 ring=3 block=500"
