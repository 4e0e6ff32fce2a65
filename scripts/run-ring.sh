#!/usr/bin/env bash
# The main job: a ring of three agents with a short cycle period, for about
# ten seconds. Trace lines on standard output, diagnostics on standard error.
set -euo pipefail
bin=${1:-build/bin/vemo}
seconds=${RUN_SECONDS:-10}

"$bin" --run-for "$seconds" \
  --agent "a1 Torvane.SampleAgent3 first=true ring=3 block=500" \
  --agent "a2 Torvane.SampleAgent3 ring=3 block=500" \
  --agent "a3 Torvane.SampleAgent3 ring=3 block=500"
