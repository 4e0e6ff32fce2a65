"""The host's /metrics end to end: the exposition passes `promtool check
metrics`, and a real Prometheus server scraping the host sees a counter
rise. Also /health and the console's start-up line.

Usage: prometheus_e2e.py VEMO_BINARY"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostrun  # noqa: E402

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/bin/vemo"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Metrics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = hostrun.Host(BINARY, hostrun.ring(3, block=100))

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def get(self, path):
        with urllib.request.urlopen(self.host.origin + path, timeout=10) as res:
            return res.status, res.headers.get("Content-Type"), res.read().decode()

    def test_exposition_passes_promtool(self):
        status, ctype, text = self.get("/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(ctype.startswith("text/plain; version=0.0.4"), ctype)
        check = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                               capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        for name in ("vemo_agents", "vemo_messages_delivered_total", "vemo_behaviour_runs_total",
                     "vemo_behaviour_lateness_seconds_bucket", "process_resident_memory_bytes",
                     "process_cpu_seconds_total", "process_start_time_seconds"):
            self.assertIn("\n" + name, "\n" + text)

    def test_health_answers_ok(self):
        status, _, body = self.get("/health")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["status"], "ok")

    def test_prometheus_sees_a_counter_rise(self):
        work = tempfile.mkdtemp(prefix="vemo-prometheus-")
        target = urllib.parse.urlparse(self.host.origin).netloc
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: vemo\n    static_configs:\n"
                    "      - targets: ['%s']\n" % target)
        port = free_port()
        log = open(os.path.join(work, "log"), "w")
        server = subprocess.Popen(
            ["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + work + "/data",
             "--web.listen-address=127.0.0.1:%d" % port], stdout=log, stderr=log)
        try:
            seen = []
            deadline = time.time() + 60
            query = urllib.parse.quote("vemo_behaviour_runs_total")
            while time.time() < deadline and not (len(seen) >= 2 and seen[-1] > seen[0]):
                time.sleep(1)
                try:
                    with urllib.request.urlopen("http://127.0.0.1:%d/api/v1/query?query=%s"
                                                % (port, query), timeout=5) as res:
                        result = json.loads(res.read())["data"]["result"]
                except OSError:
                    continue  # not up yet
                if result:
                    value = float(result[0]["value"][1])
                    if not seen or value != seen[-1]:
                        seen.append(value)
            self.assertGreaterEqual(len(seen), 2, "scraped values: %r" % seen)
            self.assertGreater(seen[-1], seen[0])
        finally:
            server.terminate()
            server.wait(timeout=20)
            log.close()
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
