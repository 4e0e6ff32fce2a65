#!/usr/bin/env python3
"""Turns the raw key=value lines of one sitting of the comparison into
bench/results/latest.md and a plot of CPU and memory per agent against N
(gnuplot, PNG).

Each workload ran several times (run=1, 2, ...); every cell gives the min
and the median over those runs, and the ratio compares medians.

usage: report.py RAW OUTDIR CORES CPU PINNED [SETTINGS]"""
import os
import statistics
import subprocess
import sys
from datetime import datetime, timezone

raw, outdir, cores, cpu, pinned = sys.argv[1:6]
settings = dict(kv.split("=", 1) for kv in (sys.argv[6] if len(sys.argv) > 6 else "").split() if "=" in kv)
KEYS = ("peer", "workload", "n", "tokens", "name")
PEERS = ["vemo", "erlang", "caf"]

groups = {}  # key -> list of rows, one per run
for line in open(raw):
    fields = dict(kv.split("=", 1) for kv in line.split() if "=" in kv)
    if fields.get("peer"):
        groups.setdefault(tuple(fields.get(k) for k in KEYS), []).append(fields)


def num(v):
    try:
        return float(v)
    except (TypeError, ValueError):
        return None


def runs(peer, workload, **match):
    want = {"peer": peer, "workload": workload, **{k: str(v) for k, v in match.items()}}
    return groups.get(tuple(want.get(k) for k in KEYS), [])


def values(rows, pick):
    return [v for v in (pick(r) for r in rows) if v is not None]


def median(vs):
    return statistics.median(vs) if vs else None


def cpu_per_agent(r):
    """Microseconds of CPU per second per agent in the steady window."""
    c, n = num(r.get("cpu_pct")), num(r.get("n"))
    return None if c is None or not n else c / 100.0 / n * 1e6


def fmt(v, digits=0):
    if v is None:
        return "n/a"
    if digits == "M":
        return f"{v / 1e6:.2f} M"
    if digits == 0:
        return f"{v:,.0f}"
    return f"{v:,.{digits}f}"


def cell(vs, digits):
    if not vs:
        return "n/a"
    if digits == "M":  # "1.01 / 1.41 M"
        return f"{min(vs) / 1e6:.2f} / {median(vs) / 1e6:.2f} M"
    return f"{fmt(min(vs), digits)} / {fmt(median(vs), digits)}"


def ratio(ours, peers, lower_is_better):
    peers = [p for p in peers if p is not None and p > 0]
    if ours is None or ours <= 0 or not peers:
        return "n/a"
    best = min(peers) if lower_is_better else max(peers)
    return f"{(best / ours) if lower_is_better else (ours / best):.2f}"


table = ["| figure | ours | Erlang | CAF | ratio (medians) |", "|---|---|---|---|---|"]


def row(label, workload, match, pick, digits=0, lower=True, with_ratio=True):
    per_peer = [values(runs(p, workload, **match), pick) for p in PEERS]
    meds = [median(vs) for vs in per_peer]
    r = ratio(meds[0], meds[1:], lower) if with_ratio else ""
    table.append(f"| {label} | " + " | ".join(cell(vs, digits) for vs in per_peer) + f" | {r} |")


def kept_up(r):
    done, want = num(r.get("collect_per_sec")), num(r.get("collect_expected"))
    return None if done is None or not want else 100.0 * done / want


sizes = sorted({int(k[2]) for k in groups if k[1] == "idle" and (k[2] or "").isdigit()})
for n in sizes:
    m = {"n": n}
    row(f"idle ring N={n:,}: start-up, ms", "idle", m, lambda r: num(r.get("startup_ms")))
    row(f"idle ring N={n:,}: memory per agent, bytes", "idle", m, lambda r: num(r.get("per_agent_bytes")))
    row(f"idle ring N={n:,}: CPU per agent, µs/s", "idle", m, cpu_per_agent, 2)
    row(f"idle ring N={n:,}: CPU, % of a core", "idle", m, lambda r: num(r.get("cpu_pct")), 1)
    row(f"idle ring N={n:,}: collector runs done, % of due", "idle", m, kept_up, 1, with_ratio=False)
    if runs("vemo", "lateness", n=n):
        late = runs("vemo", "lateness", n=n)
        for what in ("p99", "max"):
            vs = values(late, lambda r, w=what: num(r.get(f"late_ms_{w}")))
            table.append(f"| idle ring N={n:,}: our steps' lateness {what}, ms | {cell(vs, 0)} | | | |")
tsizes = sorted({int(k[2]) for k in groups if k[1] == "throughput" and (k[2] or "").isdigit()})
toks = sorted({int(k[3]) for k in groups if k[1] == "throughput" and (k[3] or "").isdigit()})
for n in tsizes:
    for k in toks:
        row(f"throughput ring N={n:,}, {k} token(s): hops/s", "throughput", {"n": n, "tokens": k},
            lambda r: num(r.get("hops_per_sec")), "M", lower=False)
for key, rs in groups.items():
    if key[1] == "trace":
        vs = values(rs, lambda r: num(r.get("items_per_second")))
        table.append(f"| trace sink, {key[4]}: lines/s | {cell(vs, 'M')} | | | |")

checks = []
for key, rs in groups.items():
    if key[1] == "idle":
        oks = [r.get("trace_ok") for r in rs if "trace_ok" in r]
        if oks:
            checks.append(f"{key[0]} N={key[2]}: {oks.count('1')} of {len(oks)} runs trace_ok")

lateness = []
for n in sizes:
    late = runs("vemo", "lateness", n=n)
    if late:
        p50 = values(late, lambda r: num(r.get("late_ms_p50")))
        p99 = values(late, lambda r: num(r.get("late_ms_p99")))
        mx = values(late, lambda r: num(r.get("late_ms_max")))
        st = values(late, lambda r: num(r.get("startup_ms")))
        bpa = values(late, lambda r: num(r.get("bytes_per_agent")))
        cpu_pct = values(late, lambda r: num(r.get("cpu_pct")))
        lateness.append(f"- N={n:,}: p50 {cell(p50, 0)} ms, p99 {cell(p99, 0)} ms, max {cell(mx, 0)} ms "
                        f"over {late[0].get('window_s')} s; CPU {cell(cpu_pct, 1)}% of a core; "
                        f"{cell(bpa, 0)} bytes per agent; every collector run once after {cell(st, 0)} ms")

PROGRAMS = """\
What each program does (all take the same workload parameters; sources in `bench/` and `bench/peers/`):

- **ours, idle ring**: `build/bin/vemo --threads 2 --config` a generated file of N
  `Torvane.SampleAgent3` agents (`ring=N block=5000`, a1 with `first=true`), trace to a file,
  without transport settings, so the ping to the remote `ams` fails back as a failure notice.
  Behaviours re-arm from when their step ran.
- **ours, throughput ring**: the same host with `--no-transport --load libvemo-bench-agents.so`
  and N `vemo.bench.Relay` agents: each step of a cyclic behaviour takes one waiting message,
  adds one to the counter in its content (the decimal text changed in place), re-addresses it
  to the successor and sends it: a whole message (sender, receivers, content) per hop. With
  more messages waiting the agent runs again after the other runnable agents, so tokens that
  arrive together leave apart.
- **Erlang** (`erl +S 2:2 +sbwt none +sbwtdcpu none +sbwtdio none`, schedulers do not spin
  before sleeping): `idle_ring.erl` is one process per agent; the collector is a receive
  timeout re-armed 500 ms after each run that takes at most one queued message, the forwarder
  an `erlang:send_after` re-armed one cycle after each run; the loop's state is its arguments
  (a fixed tuple built once, the token, the due time), so an idle collector run allocates
  nothing; trace lines go to one high-priority writer that batches them into raw writes.
  `throughput_ring.erl`: one process per node, `receive V -> Succ ! V + 1`, hops counted in a
  `counters` array with write concurrency.
- **CAF 0.17** (`scheduler.max-threads` = 2): `idle_ring.cpp` is one stateful actor per agent
  with two self-messages re-armed by `delayed_send` when their step runs (collect every 500 ms,
  forward every cycle); incoming messages wait in a small vector until the collector takes one;
  trace lines go to a fully buffered `FILE*`. `throughput_ring.cpp`: one actor per node whose
  handler sends `token + 1` to the successor; hops counted per worker thread.
- Start-up: ours from process start to every agent through `setup()` (the host's
  `started N agents` line); the peers' from process start to every agent having run its
  start handler. Memory per agent: RSS of the process tree at the end of the steady window
  minus that of an empty run (N=0), over N. CPU: utime+stime of the tree over the window.
"""

when = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
nruns = settings.get("runs", "?")
md = [
    "# Benchmark results",
    "",
    f"Taken {when} in one sitting on a machine with {cores} cores ({cpu}); every program pinned to "
    f"CPUs {pinned} (2 scheduler threads each). Made by `make bench` (bench/run.sh) with "
    + ", ".join(f"{k}={v}" for k, v in settings.items())
    + f"; raw figures in `raw/{os.path.basename(raw)}`.",
    "",
    f"Each workload ran {nruns} times, ours and the peers' interleaved (ours, Erlang, CAF, then the "
    "next workload); every cell is **min / median** over the runs. Ratio: the better peer's median "
    "over ours for costs (start-up, memory, CPU), ours over the better peer's for throughput; above 1 "
    "means we lead.",
    "",
    "Idle ring: N ring agents, cycle 5000 ms, collectors every 500 ms, the ping target unreachable, "
    "trace to a file. Throughput ring: tokens forwarded as fast as possible.",
    "",
    *table,
    "",
    "Trace checks: " + ("; ".join(checks) if checks else "none"),
    "",
    "Collector runs (counted by the peers' programs from start-up to their end) are re-armed 500 ms "
    "after each run in all three programs, and the agents start in phase, so a program that keeps up "
    "does about one run per agent fewer than 2 per second over the count's interval (92% over 6 s, "
    "97% over 15 s); one well below cannot keep up at that N, and its CPU figure is then capped by "
    "the two cores, not what the work would need.",
    "",
    "How late our steps ran (ms after their due time, over the steady window of "
    "`build/bin/vemo_ring_bench`, the idle ring in one process):",
    "",
    *(lateness or ["- not measured in this sitting"]),
    "",
    PROGRAMS,
    "![CPU and memory per agent](per-agent.png)",
    "",
]
with open(os.path.join(outdir, "latest.md"), "w") as f:
    f.write("\n".join(md))

# The plot: CPU and memory per agent against N (medians), one line per system.
data = os.path.join(outdir, "per-agent.dat")
with open(data, "w") as f:
    for p in PEERS:
        f.write(f"# {p}\n")
        for n in sizes:
            rs = runs(p, "idle", n=n)
            c = median(values(rs, cpu_per_agent))
            m = median(values(rs, lambda r: num(r.get("per_agent_bytes"))))
            f.write(f"{n} {c if c is not None else 'NaN'} {m if m is not None else 'NaN'}\n")
        f.write("\n\n")
script = f"""
set terminal pngcairo size 1100,450 noenhanced
set output '{os.path.join(outdir, "per-agent.png")}'
set multiplot layout 1,2 title 'Idle ring, 2 scheduler threads (medians)'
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
