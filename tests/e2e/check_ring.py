#!/usr/bin/env python3
"""Checks the trace (standard output) of a host run of the ring agent.

A correct trace of a ring a1 -> a2 -> ... -> aN -> a1 started by `--first`:

  * every line is one of
        Starting agent: X
        X >>[Y]=N          X sends the token with counter N to Y
        X << [Y]=TEXT      X received TEXT from Y
    and the file ends with a whole line;
  * each agent has exactly one "Starting agent" line, before any other line
    of its own;
  * each ring agent has exactly one outcome of its ping: a failure
    "X << [ams]=...", or the answer "X << [pingAgent]=pong" when a ping
    responder runs on this machine (with --pongs: the answer, and no
    failure);
  * the token lines, in file order, are send 0, receive 0, send 1,
    receive 1, ...: the first is "FIRST >>[SUCC]=0"; each receive matches
    the send before it (same agents, same counter); each later send is made
    by the agent that received last, to its successor in the ring, with
    that counter + 1. Only the very last send may lack its receive (the run
    stopped while the token was under way);
  * agents named with --failed have their "Starting agent" line and nothing
    else, and no token goes to them;
  * at least --min-hops hops (a send and its receive) completed.

Exit status 0 when the trace passes, 1 with the reasons otherwise.
"""

import argparse
import re
import sys

START = re.compile(r"Starting agent: (\S+)\Z")
SEND = re.compile(r"(\S+) >>\[([^\]]*)\]=(-?\d+)\Z")
RECEIVE = re.compile(r"(\S+) << \[([^\]]*)\]=(.*)\Z")


def check(text, ring, first, failed, min_hops, pongs=False):
    """Returns (problems, completed hops)."""
    problems = []

    def problem(line_no, message):
        problems.append(f"line {line_no}: {message}" if line_no else message)

    agents = list(ring) + list(failed)
    if len(set(agents)) != len(agents):
        return ["an agent is named twice in --ring/--failed"], 0
    successor = {ring[i]: ring[(i + 1) % len(ring)] for i in range(len(ring))}

    if text and not text.endswith("\n"):
        problem(0, f"the last line is cut short: {text.splitlines()[-1]!r}")
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()

    started = {}  # agent -> line number of its Starting line
    pings = {name: 0 for name in ring}
    own_lines = {name: 0 for name in agents}
    tokens = []  # (line number, "send"|"receive", subject, peer, counter)

    for no, line in enumerate(lines, start=1):
        m = START.match(line)
        if m:
            name = m.group(1)
            if name not in own_lines:
                problem(no, f"an agent that should not run started: {line!r}")
            elif name in started:
                problem(no, f"{name} started a second time (first on line {started[name]})")
            else:
                started[name] = no
            continue
        m = SEND.match(line) or RECEIVE.match(line)
        if not m:
            problem(no, f"not a trace line of the ring: {line!r}")
            continue
        subject, peer, value = m.group(1), m.group(2), m.group(3)
        if subject not in own_lines:
            problem(no, f"a line of an unknown agent: {line!r}")
            continue
        own_lines[subject] += 1
        if subject not in started:
            problem(no, f"{subject} has a line before its Starting line: {line!r}")
        if subject in failed:
            problem(no, f"{subject} failed at start but went on: {line!r}")
            continue
        if m.re is RECEIVE and peer == "ams":
            if pongs:
                problem(no, f"a failure where the ping should have been answered: {line!r}")
                continue
            pings[subject] += 1
            if not value:
                problem(no, f"an empty failure notice: {line!r}")
            continue
        if m.re is RECEIVE and peer == "pingAgent":
            pings[subject] += 1
            if value != "pong":
                problem(no, f"the ping was answered with something else: {line!r}")
            continue
        if not re.fullmatch(r"-?\d+", value):
            problem(no, f"a token whose counter is not a number: {line!r}")
            continue
        tokens.append((no, "send" if m.re is SEND else "receive", subject, peer, int(value)))

    for name in agents:
        if name not in started:
            problem(0, f"{name} never started")
    for name in ring:
        if pings[name] != 1:
            what = "ping answers from pingAgent" if pongs else "ping outcomes (failure or pong)"
            problem(0, f"{name} has {pings[name]} {what}, not one")

    hops = 0
    expected_kind = "send"
    holder, counter = first, 0  # who sends next, and with what counter
    last_send = None
    for no, kind, subject, peer, value in tokens:
        if kind != expected_kind:
            problem(no, f"a token {kind} where a {expected_kind} was due: {lines[no - 1]!r}")
            break
        if kind == "send":
            want = f"{holder} >>[{successor[holder]}]={counter}"
            if (subject, peer, value) != (holder, successor[holder], counter):
                problem(no, f"expected {want!r}, found {lines[no - 1]!r}")
                break
            last_send = (subject, peer, value)
            expected_kind = "receive"
        else:
            sender, receiver, sent = last_send
            want = f"{receiver} << [{sender}]={sent}"
            if (subject, peer, value) != (receiver, sender, sent):
                problem(no, f"expected {want!r}, found {lines[no - 1]!r}")
                break
            hops += 1
            holder, counter = receiver, sent + 1
            expected_kind = "send"
    if not tokens:
        problem(0, f"no token line at all (expected first {first} >>[{successor[first]}]=0)")
    if hops < min_hops:
        problem(0, f"only {hops} hops completed, at least {min_hops} expected")
    return problems, hops


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("trace", help="the file holding the host's standard output")
    parser.add_argument("--ring", required=True, help="the ring in order, comma-separated: a1,a2,a3")
    parser.add_argument("--first", help="the agent that starts the token (default: the first of --ring)")
    parser.add_argument("--failed", action="append", default=[],
                        help="an agent that must fail at start-up (repeatable)")
    parser.add_argument("--min-hops", type=int, default=1)
    parser.add_argument("--pongs", action="store_true",
                        help="each ping is answered by a responder instead of failing")
    args = parser.parse_args(argv)

    ring = [name for name in args.ring.split(",") if name]
    first = args.first or ring[0]
    if first not in ring:
        parser.error(f"--first {first} is not in --ring")
    with open(args.trace, "rb") as f:
        raw = f.read()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        print(f"{args.trace}: not UTF-8 text: {e}", file=sys.stderr)
        return 1
    problems, hops = check(text, ring, first, args.failed, args.min_hops, args.pongs)
    if problems:
        for p in problems:
            print(f"{args.trace}: {p}", file=sys.stderr)
        return 1
    print(f"{args.trace}: ring {','.join(ring)}: {hops} hops, trace ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
