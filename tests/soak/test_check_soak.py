#!/usr/bin/env python3
"""The soak checker on crafted runs: an event log and stamped traces of two
hosts (a1 on hostA, a2 on hostB, a ring a1 -> a2 -> a1), one case per kind
of outcome."""

import io
import os
import sys
import tempfile
import unittest
import unittest.mock
from contextlib import redirect_stdout

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_soak  # noqa: E402

T0 = 1000.0


def failure(sender, receiver, reason):
    return (f"{sender} << [ams]=((action (agent-identifier :name ams@hostX) (send-message :receiver "
            f"(set (agent-identifier :name {receiver}@hostX :addresses (sequence http://10.77.0.9:7000/acc))))) "
            f"(internal-error \"{reason}\"))")


PING = failure("a1", "pingAgent", "platform unreachable: connection refused (http://localhost:7788/acc)")
START = {"A": "Starting agent: a1", "B": "Starting agent: a2"}
# A good run to build on: four hops, each received and forwarded; the
# last send is under way at the stop, 20 s later (so that it stands out
# from the in-flight excuse, --outcome-seconds is 8 s by default).
GOOD = [
    (1.0, "A", "a1 >>[a2]=0"), (1.5, "B", "a2 << [a1]=0"),
    (2.0, "B", "a2 >>[a1]=1"), (2.5, "A", "a1 << [a2]=1"),
    (3.0, "A", "a1 >>[a2]=2"), (3.5, "B", "a2 << [a1]=2"),
    (4.0, "B", "a2 >>[a1]=3"), (4.5, "A", "a1 << [a2]=3"),
    (5.0, "A", "a1 >>[a2]=4"), (5.5, "B", "a2 << [a1]=4"),
    (6.0, "B", "a2 >>[a1]=5"), (6.5, "A", "a1 << [a2]=5"),
    (7.0, "A", "a1 >>[a2]=6"), (7.5, "B", "a2 << [a1]=6"),
    (24.0, "B", "a2 >>[a1]=7"),
]


def without(lines, *texts):
    return [line for line in lines if line[2] not in texts]


class Case:
    def __init__(self, lines, events=(), stop=30.0):
        self.lines, self.events, self.stop = lines, list(events), stop


def run_case(case):
    """Writes the run, checks it; returns (totals, violations, output)."""
    with tempfile.TemporaryDirectory() as folder:
        lives = {"A": ["hostA"], "B": ["hostB"]}
        log = [(0.0, "phase one"), (0.0, "start hostA hostA.0.out"), (0.0, "start hostB hostB.0.out")]
        for t, what in case.events:
            log.append((t, what))
            if what == "start hostB hostB.1.out":
                lives["B"].append("hostB")
        log.append((case.stop, "stop"))
        with open(os.path.join(folder, "events.log"), "w") as f:
            for t, what in sorted(log, key=lambda e: e[0]):
                f.write(f"{T0 + t:.6f} {what}\n")
        # Lines of host B after its restart (an event "start hostB
        # hostB.1.out") go to its second life.
        restart = next((t for t, what in case.events if what.startswith("start hostB")), None)
        files = {"hostA.0.out": [(0.0, START["A"]), (0.1, PING)], "hostB.0.out": [(0.0, START["B"])]}
        if restart is not None:
            files["hostB.1.out"] = [(restart, START["B"])]
        for t, host, text in case.lines:
            if host == "A":
                name = "hostA.0.out"
            else:
                name = "hostB.1.out" if restart is not None and t >= restart else "hostB.0.out"
            files[name].append((t, text))
        for name, entries in files.items():
            with open(os.path.join(folder, name), "w") as f:
                for t, text in sorted(entries, key=lambda e: e[0]):
                    f.write(f"{text}\n" if text.startswith("<cut>") else f"{T0 + t:.6f} {text}\n")
        out = io.StringIO()
        with redirect_stdout(out):
            status = check_soak.main([os.path.join(folder, "events.log")])
        events = os.path.join(folder, "events.log")
        run = check_soak.read_events(events)
        for life in run.lives:
            check_soak.read_trace(run, life)
        table, violations = check_soak.judge(run, check_soak.options([events]))
        totals = sum(table.values(), start=check_soak.collections.Counter())
        return status, totals, violations + [m[2] for m in run.malformed], out.getvalue()


CASES = {
    # name: (case, expected exit status, expected counts)
    "a good run": (Case(GOOD), 0, {"sent": 8, "delivered": 7, "excused_end": 1}),
    "a lost token": (Case(without(GOOD, "a2 << [a1]=4", "a2 >>[a1]=5", "a1 << [a2]=5",
                                  "a1 >>[a2]=6", "a2 << [a1]=6", "a2 >>[a1]=7")),
                     1, {"sent": 5, "delivered": 4, "lost": 1}),
    "a duplicate": (Case(GOOD + [(4.0, "B", "a2 << [a1]=2")]), 1, {"duplicate": 1, "delivered": 6}),
    "a reported failure": (
        # a1 sent to a2 thrice; the notice belongs to the last send, the
        # one the token never reached.
        Case(without(GOOD, "a2 << [a1]=4", "a2 >>[a1]=5", "a1 << [a2]=5", "a1 >>[a2]=6", "a2 << [a1]=6",
                     "a2 >>[a1]=7") + [(10.0, "A", failure("a1", "a2", "timeout after 5000 ms (http://x/acc)"))]),
        0, {"sent": 5, "delivered": 4, "failed": 1}),
    "reported failed, yet delivered": (
        Case(GOOD + [(6.8, "A", failure("a1", "a2", "timeout after 5000 ms (http://x/acc)"))]),
        1, {"failed_delivered": 1, "delivered": 6}),
    "reported of unknown outcome, and delivered": (
        Case(GOOD + [(6.8, "A", failure("a1", "a2", "timeout after 5000 ms, the outcome is unknown"))]),
        0, {"unknown_arrived": 1, "delivered": 6}),
    "sent to a host killed right after": (
        Case(without(GOOD, "a2 << [a1]=4", "a2 >>[a1]=5", "a1 << [a2]=5", "a1 >>[a2]=6", "a2 << [a1]=6",
                     "a2 >>[a1]=7"),
             events=[(5.5, "kill hostB"), (9.0, "start hostB hostB.1.out")]),
        0, {"sent": 5, "delivered": 4, "excused_kill": 1}),
    "sent to a host killed long before, no failure": (
        Case(without(GOOD, "a2 << [a1]=4", "a2 >>[a1]=5", "a1 << [a2]=5", "a1 >>[a2]=6", "a2 << [a1]=6",
                     "a2 >>[a1]=7"),
             events=[(4.6, "kill hostB"), (9.0, "start hostB hostB.1.out")]),
        1, {"lost": 1}),
    "received, never forwarded": (Case(without(GOOD, "a2 >>[a1]=7")), 1, {"not_forwarded": 1, "delivered": 7}),
    "received, never sent": (Case(GOOD + [(8.0, "A", "a1 << [a2]=40")]), 1, {"never_sent": 1}),
    "a failure notice for nothing sent": (
        Case(GOOD + [(0.5, "A", failure("a1", "a2", "connection refused"))]), 1, {"never_sent": 1}),
    "a stray line": (Case(GOOD + [(3.2, "A", "hello")]), 1, {"delivered": 7}),
    "a line cut short without a kill": (Case(GOOD + [(7.8, "A", "<cut> a1 >>[a")]), 1, {"delivered": 7}),
}


class CheckSoakTest(unittest.TestCase):
    def test_cases(self):
        for name, (case, status, counts) in CASES.items():
            with self.subTest(name):
                got_status, totals, violations, out = run_case(case)
                self.assertEqual(got_status, status, out)
                for key, want in counts.items():
                    self.assertEqual(totals[key], want, f"{key}\n{out}")
                self.assertEqual(bool(violations), status == 1, out)

    def test_ping_failures_are_no_tokens(self):
        _, totals, _, out = run_case(Case(GOOD))
        self.assertIn("1 ping failures", out)
        self.assertEqual(totals["failed"], 0)

    def test_failure_reasons_listed(self):
        _, _, _, out = run_case(CASES["a reported failure"][0])
        self.assertIn("[one] 1 failure notices: timeout after 5000 ms URL", out)

    def test_table_per_phase(self):
        case = Case(GOOD, events=[(4.9, "phase two")])
        _, _, _, out = run_case(case)
        rows = {line.split()[0]: line.split()[1:] for line in out.splitlines() if line.split()}
        self.assertEqual(rows["one"][0], "4")  # sends 0..3
        self.assertEqual(rows["two"][0], "4")  # sends 4..7
        self.assertEqual(rows["total"][0], "8")

    def test_unreadable_input(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "events.log")
            with open(path, "w") as f:
                f.write("1000.0 start hostA missing.out\n1001.0 stop\n")
            err = io.StringIO()
            with redirect_stdout(io.StringIO()), unittest.mock.patch("sys.stderr", err):
                self.assertEqual(check_soak.main([path]), 2)
            self.assertIn("missing.out", err.getvalue())


if __name__ == "__main__":
    unittest.main()
