#!/usr/bin/env python3
"""Runs the recipes of README.md as a user copies them, one case per call:

    readme_recipes.py README BUILD_DIR CASE

Each recipe is found by the text it starts with, so a recipe that is
changed or removed fails its case. `build/bin/vemo` is taken to mean the
host of BUILD_DIR, the two-host ring's fixed ports become free ones and its
runs are made shorter; everything else runs as written.

Cases: host (the ring on one host), config (the config file), responder
(the ping responder with the ring), two_hosts, greeter (installing the
platform and building an agent class of one's own against it).
"""

import contextlib
import fcntl
import os
import re
import shlex
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_ring.py")


class Failure(Exception):
    pass


def blocks(readme):
    """The fenced code blocks of the README: (language, text)."""
    found = re.findall(r"^```(\w*)\n(.*?)^```", readme, flags=re.S | re.M)
    return [(lang, text) for lang, text in found]


def recipe(readme, lang, start):
    matches = [text for l, text in blocks(readme) if l == lang and text.startswith(start)]
    if len(matches) != 1:
        raise Failure(f"README.md has {len(matches)} {lang} blocks starting {start!r}, not one")
    return matches[0]


def run(script, cwd, timeout=120, env=None):
    p = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=cwd, env=env,
                       capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def show(rc, out, err):
    return f"exit status {rc}\n--- standard output ---\n{out}--- standard error ---\n{err}"


def check_ring(out, work, *args):
    path = os.path.join(work, "trace")
    with open(path, "w") as f:
        f.write(out)
    p = subprocess.run([sys.executable, CHECK, path, *args], capture_output=True, text=True)
    if p.returncode != 0:
        raise Failure(f"the trace does not pass check_ring.py {' '.join(args)}:\n{p.stderr}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def ping_port():
    """The ring pings localhost:7788: no other test's responder may answer
    meanwhile (the lock the transport tests take around theirs)."""
    with open(os.path.join(tempfile.gettempdir(), "vemo-e2e-port-7788.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def with_host(script, host):
    return script.replace("build/bin/vemo", shlex.quote(host))


def case_host(readme, build, work):
    script = with_host(recipe(readme, "sh", "build/bin/vemo --run-for 5"), f"{build}/bin/vemo")
    with ping_port():
        rc, out, err = run(script, work)
    if rc != 0:
        raise Failure(show(rc, out, err))
    check_ring(out, work, "--ring", "a1,a2,a3", "--min-hops", "3")


def case_config(readme, build, work):
    path = os.path.join(work, "ring.toml")
    with open(path, "w") as f:
        f.write(recipe(readme, "toml", "[platform]"))
    with ping_port():
        rc, out, err = run(f"{shlex.quote(build)}/bin/vemo --config ring.toml --run-for 3", work)
    if rc != 0 or "1000 agents on 2 threads" not in err:
        raise Failure("expected a clean run of 1000 agents on 2 threads\n" + show(rc, out, err))
    check_ring(out, work, "--ring", ",".join(f"a{i}" for i in range(1, 1001)), "--min-hops", "1")


def case_responder(readme, build, work):
    host = f"{build}/bin/vemo"
    responder = with_host(recipe(readme, "sh", "build/bin/vemo --platform-name localhost:1099"), host)
    ring = with_host(recipe(readme, "sh", "build/bin/vemo --run-for 5"), host)
    with ping_port():
        err_path = os.path.join(work, "responder.err")
        with open(err_path, "w") as err_file:
            p = subprocess.Popen(["bash", "-c", "exec " + responder], cwd=work,
                                 stdout=subprocess.DEVNULL, stderr=err_file)
        try:
            for _ in range(100):
                with open(err_path) as f:
                    if " at http://" in f.read():
                        break
                if p.poll() is not None:
                    break
                time.sleep(0.1)
            rc, out, err = run(ring, work)
        finally:
            p.terminate()
            responder_rc = p.wait(timeout=30)
    with open(err_path) as f:
        responder_err = f.read()
    if responder_rc != 0:
        raise Failure(f"the responder exited with {responder_rc}:\n{responder_err}")
    if rc != 0:
        raise Failure(show(rc, out, err))
    check_ring(out, work, "--ring", "a1,a2,a3", "--min-hops", "3", "--pongs")


def case_two_hosts(readme, build, work):
    script = with_host(recipe(readme, "sh", "build/bin/vemo --platform-name hostA"),
                       f"{build}/bin/vemo")
    for fixed in ("7001", "7002"):
        if f"127.0.0.1:{fixed}" not in script:
            raise Failure(f"the two-host recipe no longer uses port {fixed}")
        script = script.replace(f"127.0.0.1:{fixed}", f"127.0.0.1:{free_port()}")
    script = re.sub(r"--run-for (\d+)", lambda m: f"--run-for {int(m.group(1)) - 14}", script)
    with ping_port():
        rc, out, err = run(script, work)
    if rc != 0:
        raise Failure(show(rc, out, err))
    lines = out.splitlines()
    # Two processes write to one output, so only what each agent received is
    # checked: the token went round the ring across both hosts, counting up.
    hops = 0
    for receiver, sender in (("a2", "a1"), ("a3", "a2"), ("a1", "a3")):
        counters = [int(m.group(1)) for line in lines
                    if (m := re.fullmatch(rf"{receiver} << \[{sender}\]=(\d+)", line))]
        if not counters or counters != sorted(counters):
            raise Failure(f"{receiver} did not get the token from {sender}, counting up\n"
                          + show(rc, out, err))
        hops += len(counters)
    if hops < 4:
        raise Failure(f"only {hops} hops in the run\n" + show(rc, out, err))
    # The pings are not checked: with the delivery timeout, a ping to a
    # responder that is not there is held for ten seconds, past the run.


def case_greeter(readme, build, work):
    install = recipe(readme, "sh", "prefix=$HOME/vemo")
    consumer = recipe(readme, "sh", "cmake -S . -B build")
    project = os.path.join(work, "greeter")
    os.makedirs(project)
    with open(os.path.join(project, "Greeter.cpp"), "w") as f:
        f.write(recipe(readme, "cpp", "// Greeter.cpp"))
    with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
        f.write(recipe(readme, "cmake", "# CMakeLists.txt"))
    # The install runs in the platform's tree, where `build` is the build.
    tree = os.path.join(work, "vemo")
    os.makedirs(tree)
    os.symlink(build, os.path.join(tree, "build"))
    env = dict(os.environ, HOME=work)
    rc, out, err = run(f"{install}\ncd {shlex.quote(project)}\n{consumer}", tree, timeout=600,
                       env=env)
    if rc != 0 or "g1 says hello" not in out.splitlines():
        raise Failure("expected the line 'g1 says hello'\n" + show(rc, out, err))


CASES = {
    "host": case_host,
    "config": case_config,
    "responder": case_responder,
    "two_hosts": case_two_hosts,
    "greeter": case_greeter,
}


def main(argv):
    if len(argv) != 3 or argv[2] not in CASES:
        print(f"usage: readme_recipes.py README BUILD_DIR {{{','.join(CASES)}}}", file=sys.stderr)
        return 2
    with open(argv[0]) as f:
        readme = f.read()
    build = os.path.abspath(argv[1])
    with tempfile.TemporaryDirectory(prefix="vemo-readme-") as work:
        try:
            CASES[argv[2]](readme, build, work)
        except (Failure, subprocess.TimeoutExpired) as e:
            print(f"FAIL ({argv[2]}): {e}", file=sys.stderr)
            return 1
    print(f"ok ({argv[2]})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
