"""Runs a vemo host with its console for end-to-end tests: starts it,
finds the console's address on standard error, keeps its trace lines, and
stops it."""
import os
import re
import subprocess
import tempfile
import threading
import time
import urllib.request
import json


class Host:
    def __init__(self, binary, agents, extra=()):
        self.out = tempfile.NamedTemporaryFile("w+", prefix="vemo-out-", delete=False)
        self.err = tempfile.NamedTemporaryFile("w+", prefix="vemo-err-", delete=False)
        args = [binary, "--no-transport", "--threads", "2"] + list(extra)
        for a in agents:
            args += ["--agent", a]
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=self.err)
        self.url = None
        deadline = time.time() + 30
        while time.time() < deadline and self.url is None:
            m = re.search(r"console: (http://\S+/)", self.stderr())
            if m:
                self.url = m.group(1)
                break
            if self.proc.poll() is not None:
                raise RuntimeError("host exited: " + self.stderr())
            time.sleep(0.05)
        if self.url is None:
            raise RuntimeError("no console line: " + self.stderr())
        self.origin = self.url.rstrip("/")

    def stdout(self):
        with open(self.out.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.err.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for_line(self, pattern, seconds=20):
        """The first trace line matching `pattern`, waiting for it."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            for line in self.stdout().splitlines():
                if re.search(pattern, line):
                    return line
            time.sleep(0.05)
        raise AssertionError("no trace line matching %r in:\n%s" % (pattern, self.stdout()[-3000:]))

    def api(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.origin + path, data=data, method=method)
        req.add_header("Origin", self.origin)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(req, timeout=10) as res:
            return res.status, res.read().decode()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (self.out, self.err):
            f.close()
            os.unlink(f.name)
        return self.proc.returncode


def ring(n, block=200, prefix="a"):
    """Agent options for a ring of `n` agents."""
    out = []
    for i in range(1, n + 1):
        nxt = "%s%d" % (prefix, i % n + 1)
        first = " first=true" if i == 1 else ""
        out.append("%s%d Torvane.SampleAgent3 next=%s block=%d%s" % (prefix, i, nxt, block, first))
    return out
