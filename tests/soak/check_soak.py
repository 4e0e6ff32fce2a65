#!/usr/bin/env python3
"""Accounts for every token message of a soak run: each one sent was either
delivered once or reported failed to its sender, and none was delivered
twice.

  check_soak.py EVENTS [--outcome-seconds S] [--kill-window S] ...

EVENTS is the run's event log, one "TIME WHAT ARGS..." per line (TIME in
seconds since the epoch):

  TIME phase NAME            a phase of the run begins
  TIME start HOST FILE       a life of a host begins; FILE (beside EVENTS)
                             holds its stamped trace
  TIME kill HOST             the host's current life ends abruptly (SIGKILL)
  TIME end HOST              the host's current life ended by itself
  TIME stop                  every life still running ends
  TIME partition HOST on|off, TIME loss PERCENT on|off   (listed only)

A stamped trace has "TIME LINE" per line, LINE one of the agents' trace
lines: "Starting agent: X", "X >>[Y]=N" (X sends the token with counter N
to Y), "X << [Y]=TEXT" (X received TEXT from Y; from "ams" it is a failure
notice). A last line cut short by a kill is stamped "<cut>".

Each send X >>[Y]=N is one token message, judged by the receives
"Y << [X]=N" and the failure notices at X that name Y as receiver (a notice
carries no counter: it belongs to X's latest send to Y before it that has
none yet):

  delivered             received once, no failure notice
  failed back           never received, a failure notice came back
  unknown, arrived      received once, and the notice said the outcome
                        was unknown (--uncertain matches its reason)
  FAILED YET DELIVERED  received, though the notice said it failed
  DUPLICATE             received more than once
  LOST                  neither received nor reported failed, and no end
                        of a host explains it
  excused: stop/kill    neither, but the sender's life ended within
                        --outcome-seconds of the send, or the receiver's
                        host was killed within --kill-window after it
                        (and not before it): a host that dies cannot report

and each receive must be a send's (else RECEIVED NEVER SENT, unless the
sender's host was killed around it and its trace lost the line) and be
forwarded with N+1 (else NOT FORWARDED, unless the holder's life ended
within --hold-seconds). Upper-case outcomes are violations.

Prints a table per phase (by the time of the send) and the violations;
exit status 0 when there are none, 1 otherwise, 2 for unreadable input.
"""

import argparse
import bisect
import collections
import os
import re
import sys

START = re.compile(r"Starting agent: (\S+)\Z")
SEND = re.compile(r"(\S+) >>\[([^\]]*)\]=(-?\d+)\Z")
RECEIVE = re.compile(r"(\S+) << \[([^\]]*)\]=(.*)\Z")
COUNTER = re.compile(r"-?\d+\Z")
# The receivers of the failed message, inside "(send-message :receiver (set ...))".
FAILED_SET = re.compile(r"\(send-message :receiver \(set (.*?)\)\)")
NAME = re.compile(r":name ([^\s()]+)")
# A host writes its trace out every 100 ms when it is not a terminal, so a
# line may be stamped up to that much after the event.
STAMP_LAG = 0.2
DEFAULT_UNCERTAIN = r"unknown outcome|outcome is unknown|may (still )?(have )?(arrive|be delivered|been delivered)"

OUTCOMES = [
    # key, column title, violation
    ("sent", "sent", False),
    ("delivered", "delivered", False),
    ("failed", "failed back", False),
    ("unknown_arrived", "unknown, arrived", False),
    ("excused_end", "excused: stop", False),
    ("excused_kill", "excused: kill", False),
    ("failed_delivered", "FAILED YET DELIVERED", True),
    ("duplicate", "DUPLICATE", True),
    ("lost", "LOST", True),
    ("not_forwarded", "NOT FORWARDED", True),
    ("never_sent", "RECEIVED NEVER SENT", True),
]


class InputError(Exception):
    pass


class Life:
    def __init__(self, host, path, start):
        self.host, self.path, self.start = host, path, start
        self.end = None
        self.killed = False


class Run:
    """What the event log and the stamped traces say happened."""

    def __init__(self):
        self.phases = []  # (time, name)
        self.lives = []
        self.kills = collections.defaultdict(list)  # host -> kill times
        self.disruptions = []  # (time, text)
        self.sends = []  # dicts: t, life, x, y, n
        self.receives = []  # t, life, y, x, n
        self.failures = []  # t, life, x, receivers, reason
        self.host_of = {}  # agent -> host
        self.malformed = []  # (file, line number, text)
        self.pings = 0
        self.reasons = {}  # phase -> Counter of the reasons of token failures


def read_events(path):
    run = Run()
    current = {}  # host -> its running life
    folder = os.path.dirname(os.path.abspath(path))
    with open(path, encoding="utf-8") as f:
        for no, line in enumerate(f, start=1):
            fields = line.split()
            if not fields:
                continue
            try:
                t = float(fields[0])
            except ValueError:
                raise InputError(f"{path}:{no}: no time stamp: {line.strip()!r}")
            what, args = (fields[1] if len(fields) > 1 else ""), fields[2:]
            if what == "phase" and len(args) == 1:
                run.phases.append((t, args[0]))
            elif what == "start" and len(args) == 2:
                if args[0] in current:
                    raise InputError(f"{path}:{no}: {args[0]} started while running")
                life = Life(args[0], os.path.join(folder, args[1]), t)
                current[args[0]] = life
                run.lives.append(life)
            elif what in ("kill", "end") and len(args) == 1:
                life = current.pop(args[0], None)
                if life is None:
                    raise InputError(f"{path}:{no}: {what} of {args[0]}, which is not running")
                life.end, life.killed = t, what == "kill"
                if life.killed:
                    run.kills[life.host].append(t)
            elif what == "stop" and not args:
                for life in current.values():
                    life.end = t
                current.clear()
            elif what in ("partition", "loss"):
                run.disruptions.append((t, " ".join(fields[1:])))
            else:
                raise InputError(f"{path}:{no}: not an event: {line.strip()!r}")
    return run


def read_trace(run, life):
    try:
        with open(life.path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise InputError(f"{life.path}: {e.strerror}")
    last = life.start
    for no, bline in enumerate(raw.split(b"\n")[:-1] if raw else [], start=1):
        line = bline.decode("utf-8", errors="replace")
        stamp, _, text = line.partition(" ")
        if stamp == "<cut>":
            if not life.killed:
                run.malformed.append((life.path, no, f"a line cut short, yet the host was not killed: {text!r}"))
            continue
        try:
            t = float(stamp)
        except ValueError:
            run.malformed.append((life.path, no, line))
            continue
        last = max(last, t)
        m = START.match(text)
        if m:
            run.host_of.setdefault(m.group(1), life.host)
            continue
        m = SEND.match(text)
        if m:
            run.sends.append(dict(t=t, life=life, x=m.group(1), y=m.group(2), n=int(m.group(3))))
            continue
        m = RECEIVE.match(text)
        if not m:
            run.malformed.append((life.path, no, text))
            continue
        y, x, content = m.groups()
        if x == "ams":
            receivers = []
            for group in FAILED_SET.findall(content):
                receivers += [name.split("@", 1)[0] for name in NAME.findall(group)]
            reasons = re.findall(r'"((?:[^"\\]|\\.)*)"', content)
            run.failures.append(dict(t=t, life=life, x=y, receivers=receivers,
                                     reason=reasons[-1] if reasons else content))
        elif COUNTER.match(content):
            run.receives.append(dict(t=t, life=life, y=y, x=x, n=int(content)))
        # other messages (a pong, say) are no token
    if life.end is None:
        life.end = last


def phase_of(run, t):
    times = [p[0] for p in run.phases]
    i = bisect.bisect_right(times, t) - 1
    return run.phases[i][1] if i >= 0 else "(before)"


def killed_between(run, host, lo, hi):
    return any(lo <= k <= hi for k in run.kills.get(host, []))


def judge(run, opts):
    """Returns (table: phase -> Counter, violations: list of text)."""
    uncertain = re.compile(opts.uncertain, re.IGNORECASE)
    table = collections.OrderedDict((name, collections.Counter()) for _, name in run.phases)
    violations = []
    reasons = collections.defaultdict(collections.Counter)  # phase -> reason -> count
    run.reasons = reasons

    def count(phase, outcome, text=None):
        table.setdefault(phase, collections.Counter())[outcome] += 1
        if text:
            violations.append(f"[{phase}] {text}")

    def where(e):
        return f"{os.path.basename(e['life'].path)} at {e['t']:.3f}"

    # Failure notices: each to the latest send of its agent to that receiver
    # that came before it and has none yet.
    by_pair = collections.defaultdict(list)
    for s in sorted(run.sends, key=lambda s: s["t"]):
        s["failure"] = None
        by_pair[(s["x"], s["y"])].append(s)
    for f in sorted(run.failures, key=lambda f: f["t"]):
        for y in f["receivers"]:
            if y == "pingAgent":
                run.pings += 1
                continue
            candidates = [s for s in by_pair.get((f["x"], y), [])
                          if s["failure"] is None and s["t"] <= f["t"]]
            if candidates:
                candidates[-1]["failure"] = f
            else:
                count(phase_of(run, f["t"]), "never_sent",
                      f"a failure notice at {f['x']} for a message to {y} it never sent "
                      f"({where(f)}): {f['reason']}")

    received = collections.defaultdict(list)
    for r in sorted(run.receives, key=lambda r: r["t"]):
        received[(r["x"], r["y"], r["n"])].append(r)
    sent_keys = collections.defaultdict(list)
    for s in sorted(run.sends, key=lambda s: s["t"]):
        sent_keys[(s["x"], s["y"], s["n"])].append(s)

    for key, sends in sent_keys.items():
        x, y, n = key
        arrivals = received.get(key, [])
        for i, s in enumerate(sends):
            phase = phase_of(run, s["t"])
            count(phase, "sent")
            mine = arrivals[i:i + 1] if i < len(sends) - 1 else arrivals[i:]
            f = s["failure"]
            what = f"{x} >>[{y}]={n} ({where(s)})"
            if f:
                reasons[phase][re.sub(r"\(?https?://[^\s)]*\)?", "URL", f["reason"])] += 1
            if len(mine) > 1:
                count(phase, "duplicate", f"{what} received {len(mine)} times: "
                      + ", ".join(where(r) for r in mine))
            elif mine and f:
                if uncertain.search(f["reason"]):
                    count(phase, "unknown_arrived")
                else:
                    count(phase, "failed_delivered",
                          f"{what} reported failed ({where(f)}: {f['reason']}) yet received ({where(mine[0])})")
            elif mine:
                count(phase, "delivered")
            elif f:
                count(phase, "failed")
            elif s["life"].end - s["t"] <= opts.outcome_seconds:
                count(phase, "excused_end")
            elif killed_between(run, run.host_of.get(y), s["t"] - STAMP_LAG, s["t"] + opts.kill_window):
                count(phase, "excused_kill")
            else:
                count(phase, "lost", f"{what} neither received nor reported failed")

    forwarded = {(s["x"], s["n"]) for s in run.sends}
    for key, arrivals in received.items():
        x, y, n = key
        r = arrivals[0]
        phase = phase_of(run, r["t"])
        what = f"{y} << [{x}]={n} ({where(r)})"
        # A kill loses the sender's trace lines not yet written out.
        if key not in sent_keys and not killed_between(run, run.host_of.get(x), r["t"] - 1.0,
                                                       r["t"] + STAMP_LAG):
            count(phase, "never_sent", f"{what}: no such send")
        if (y, n + 1) not in forwarded and r["life"].end - r["t"] > opts.hold_seconds:
            count(phase, "not_forwarded", f"{what} never forwarded with {n + 1}")

    for path, no, text in run.malformed:
        violations.append(f"{os.path.basename(path)}:{no}: not a trace line of the ring: {text!r}")
    return table, violations


def rings_alive(run, opts):
    """Per phase of a ring's first send: (rings, rings whose token was still
    circling at the end). A ring is its agents' name without the last letter."""
    first, last = {}, {}
    for s in sorted(run.sends, key=lambda s: s["t"]):
        ring = s["x"][:-1]
        first.setdefault(ring, s["t"])
        last[ring] = s
    result = collections.OrderedDict((name, [0, 0]) for _, name in run.phases)
    for ring, t in first.items():
        entry = result.setdefault(phase_of(run, t), [0, 0])
        entry[0] += 1
        s = last[ring]
        if s["life"].end - s["t"] <= opts.outcome_seconds + opts.hold_seconds:
            entry[1] += 1
    return result


def report(run, table, rings, out):
    titles = [title for _, title, _ in OUTCOMES]
    width = max(len(name) for name in list(table) + ["phase", "total"]) + 2
    cols = [max(len(t), 6) for t in titles]
    out.write("phase".ljust(width) + "  ".join(t.rjust(c) for t, c in zip(titles, cols)) + "\n")
    total = collections.Counter()
    for phase, counts in table.items():
        total.update(counts)
        out.write(phase.ljust(width)
                  + "  ".join(str(counts[k]).rjust(c) for (k, _, _), c in zip(OUTCOMES, cols)) + "\n")
    out.write("total".ljust(width)
              + "  ".join(str(total[k]).rjust(c) for (k, _, _), c in zip(OUTCOMES, cols)) + "\n")
    out.write(f"(token messages by the phase of their send; {run.pings} ping failures, "
              f"{sum(len(k) for k in run.kills.values())} kills, {len(run.lives)} host lives)\n")
    out.write("rings started -> still circling at the end: "
              + ", ".join(f"{phase} {n} -> {alive}" for phase, (n, alive) in rings.items()) + "\n")
    for t, text in run.disruptions:
        out.write(f"  {t:.3f} {text} (during {phase_of(run, t)})\n")
    for phase, counts in run.reasons.items():
        for reason, n in counts.most_common():
            out.write(f"  [{phase}] {n} failure notices: {reason}\n")
    return total


def options(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("events", help="the run's event log")
    parser.add_argument("--outcome-seconds", type=float, default=8.0,
                        help="longest wait for a send's outcome (connect + request timeout, and margin)")
    parser.add_argument("--kill-window", type=float, default=2.0,
                        help="a message sent this long before its receiver's host is killed may vanish")
    parser.add_argument("--hold-seconds", type=float, default=3.0,
                        help="longest an agent holds a token (cycle period + collector period, and margin)")
    parser.add_argument("--uncertain", default=DEFAULT_UNCERTAIN,
                        help="regular expression for failure reasons that say the outcome is unknown")
    parser.add_argument("--max-listed", type=int, default=30, help="violations listed in full")
    return parser.parse_args(argv)


def main(argv):
    opts = options(argv)
    try:
        run = read_events(opts.events)
        for life in run.lives:
            read_trace(run, life)
    except (OSError, InputError) as e:
        print(f"check_soak: {e}", file=sys.stderr)
        return 2
    table, violations = judge(run, opts)
    report(run, table, rings_alive(run, opts), sys.stdout)
    if not run.sends:
        violations.append("no token was sent at all")
    for text in violations[:opts.max_listed]:
        print(f"violation: {text}")
    if len(violations) > opts.max_listed:
        print(f"... and {len(violations) - opts.max_listed} more violations")
    print(f"{len(violations)} violations" if violations else "every token accounted for")
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
