#!/usr/bin/env python3
"""Turns the comparison's raw key=value lines into bench/results/latest.md
and a plot of CPU and memory per agent against N (gnuplot, PNG).

usage: report.py RAW[:RAW...] OUTDIR CORES CPU PINNED
A figure in a later raw file replaces the same figure in an earlier one."""
import os
import subprocess
import sys
from datetime import datetime, timezone

raw, outdir, cores, cpu, pinned = sys.argv[1:6]
KEYS = ("peer", "workload", "n", "tokens", "name")
rows = []
for path in raw.split(":"):
    for line in open(path):
        fields = dict(kv.split("=", 1) for kv in line.split() if "=" in kv)
        if not fields.get("peer"):
            continue
        key = tuple(fields.get(k) for k in KEYS)
        rows = [r for r in rows if tuple(r.get(k) for k in KEYS) != key] + [fields]

PEERS = ["vemo", "erlang", "caf"]


def num(v):
    try:
        return float(v)
    except (TypeError, ValueError):
        return None


def find(peer, workload, **match):
    for r in rows:
        if r.get("peer") == peer and r.get("workload") == workload and all(r.get(k) == str(v) for k, v in match.items()):
            return r
    return None


def cpu_per_agent(r):
    """Microseconds of CPU per second per agent in the steady window."""
    c, n = num(r.get("cpu_pct")), num(r.get("n"))
    return None if c is None or not n else c / 100.0 / n * 1e6


def fmt(v, digits=0):
    if v is None:
        return "n/a"
    if digits == 0:
        return f"{v:,.0f}"
    return f"{v:,.{digits}f}"


def ratio(ours, peers, lower_is_better):
    peers = [p for p in peers if p is not None and p > 0]
    if ours is None or ours <= 0 or not peers:
        return "n/a"
    best = min(peers) if lower_is_better else max(peers)
    return f"{(best / ours) if lower_is_better else (ours / best):.1f}x"


table = ["| figure | ours | Erlang | CAF | ratio |", "|---|---|---|---|---|"]
sizes = sorted({int(r["n"]) for r in rows if r.get("workload") == "idle" and r.get("n", "").isdigit()})
for n in sizes:
    got = {p: find(p, "idle", n=n) for p in PEERS}
    def row(label, pick, digits=0, lower=True):
        vals = [pick(got[p]) if got[p] else None for p in PEERS]
        table.append(f"| {label} | " + " | ".join(fmt(v, digits) for v in vals) + f" | {ratio(vals[0], vals[1:], lower)} |")
    row(f"idle ring N={n:,}: start-up, ms", lambda r: num(r.get("startup_ms")))
    row(f"idle ring N={n:,}: memory per agent, bytes", lambda r: num(r.get("per_agent_bytes")))
    row(f"idle ring N={n:,}: CPU per agent, µs/s", cpu_per_agent, 2)
    row(f"idle ring N={n:,}: CPU, % of a core", lambda r: num(r.get("cpu_pct")), 1)

    def kept_up(r):
        done, want = num(r.get("collect_per_sec")), num(r.get("collect_expected"))
        return None if done is None or not want else 100.0 * done / want
    vals = [kept_up(got[p]) if got[p] else None for p in PEERS]
    table.append(f"| idle ring N={n:,}: collector runs done, % of due | see below | "
                 + " | ".join(fmt(v, 1) for v in vals[1:]) + " | |")
for n in (1000, 1000000):
    for k in (1, 1000):
        got = [find(p, "throughput", n=n, tokens=k) for p in PEERS]
        vals = [num(g.get("hops_per_sec")) if g else None for g in got]
        table.append(f"| throughput ring N={n:,}, {k} token(s): hops/s | " + " | ".join(fmt(v) for v in vals)
                     + f" | {ratio(vals[0], vals[1:], False)} |")
for r in rows:
    if r.get("workload") == "trace":
        table.append(f"| trace sink, {r.get('name')}: lines/s | {fmt(num(r.get('items_per_second')))} | | | |")

checks = []
for r in rows:
    if r.get("workload") == "idle" and "trace_ok" in r:
        checks.append(f"{r['peer']} N={r['n']}: trace_ok={r['trace_ok']}")

def lateness_lines():
    out = []
    for r in rows:
        if r.get("workload") == "lateness":
            out.append(f"- N={int(r['n']):,}: p50 {r.get('late_ms_p50')} ms, p99 {r.get('late_ms_p99')} ms, "
                       f"max {r.get('late_ms_max')} ms over {r.get('window_s')} s, "
                       f"{fmt(num(r.get('steps_per_s')))} steps/s, CPU {r.get('cpu_pct')}% of a core")
    return out or ["- not measured in this run"]


when = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
md = [
    "# Benchmark results",
    "",
    f"Taken {when} on a machine with {cores} cores ({cpu}); every program pinned to CPUs {pinned} "
    "(2 scheduler threads each). Made by `make bench` (bench/run.sh); raw figures in `raw/`.",
    "",
    "Idle ring: N ring agents, cycle 5000 ms, collectors every 500 ms, the ping target unreachable, "
    "trace to a file. Throughput ring: tokens forwarded as fast as possible. "
    "Ratio: the better peer's figure over ours for costs (above 1 means ours costs less), "
    "ours over the better peer's for throughput.",
    "",
    *table,
    "",
    "Trace checks: " + ("; ".join(checks) if checks else "none"),
    "",
    "A peer whose collector runs fall short of 100% cannot keep up at that N: its CPU figure is then "
    "capped by the two cores, not what the work would need. How late our steps ran (ms after their "
    "due time, over the steady window of `build/bin/vemo_ring_bench`):",
    "",
    *lateness_lines(),
    "",
    "![CPU and memory per agent](per-agent.png)",
    "",
]
with open(os.path.join(outdir, "latest.md"), "w") as f:
    f.write("\n".join(md))

# The plot: CPU and memory per agent against N, one line per system.
data = os.path.join(outdir, "per-agent.dat")
with open(data, "w") as f:
    for p in PEERS:
        f.write(f"# {p}\n")
        for n in sizes:
            r = find(p, "idle", n=n)
            c = cpu_per_agent(r) if r else None
            m = num(r.get("per_agent_bytes")) if r else None
            f.write(f"{n} {c if c is not None else 'NaN'} {m if m is not None else 'NaN'}\n")
        f.write("\n\n")
script = f"""
set terminal pngcairo size 1100,450 noenhanced
set output '{os.path.join(outdir, "per-agent.png")}'
set multiplot layout 1,2 title 'Idle ring, 2 scheduler threads'
set logscale x
set xlabel 'agents (N)'
set grid
set key top right
set ylabel 'CPU per agent (microseconds per second)'
plot '{data}' index 0 using 1:2 with linespoints title 'vemo', '' index 1 using 1:2 with linespoints title 'Erlang', '' index 2 using 1:2 with linespoints title 'CAF'
set ylabel 'memory per agent (bytes)'
plot '{data}' index 0 using 1:3 with linespoints title 'vemo', '' index 1 using 1:3 with linespoints title 'Erlang', '' index 2 using 1:3 with linespoints title 'CAF'
unset multiplot
"""
try:
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
except (OSError, subprocess.CalledProcessError) as e:
    print(f"report: no plot ({e})", file=sys.stderr)
