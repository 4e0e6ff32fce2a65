"""The console in a real browser (headless Chromium through its driver):
the agents table lists a running ring, the sniffer draws its messages, a
message sent from the page is traced by the agent, an agent removed from
the page disappears and its predecessor traces the failure, and markup in
a message's content is shown as text. Saves a screenshot of each view.

Usage: console_browser_test.py VEMO_BINARY SCREENSHOT_DIR"""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "admin"))
import hostrun  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/bin/vemo"
SHOTS = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="vemo-shots-")
MARKUP = "<img src=x onerror=alert(1)>"


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1280,800", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class ConsoleInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = hostrun.Host(BINARY, hostrun.ring(3, block=150))
        cls.profile = tempfile.mkdtemp(prefix="vemo-chromium-")
        cls.driver = browser(cls.profile)
        cls.wait = WebDriverWait(cls.driver, 20)
        os.makedirs(SHOTS, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)
        cls.host.stop()

    def open(self, path):
        self.driver.get(self.host.origin + path)

    def shot(self, name):
        self.driver.save_screenshot(os.path.join(SHOTS, name + ".png"))

    def table_names(self):
        return [td.text for td in self.driver.find_elements(By.CSS_SELECTOR, "#agents-table td.name")]

    def test_1_overview_shows_platform_figures(self):
        self.open("/")
        self.wait.until(lambda d: d.find_element(By.ID, "card-agents").text == "4")
        self.wait.until(lambda d: d.find_element(By.ID, "card-delivered").text not in ("–", "0"))
        time.sleep(3)  # let the chart gather a few points for the screenshot
        self.shot("overview")

    def test_2_agents_table_lists_the_ring(self):
        self.open("/agents")
        self.wait.until(lambda d: {"a1", "a2", "a3"} <= set(self.table_names()))
        self.assertIn("console", self.table_names())
        self.driver.find_element(By.CSS_SELECTOR, "#agents-table tr[data-name='a2']").click()
        self.wait.until(lambda d: d.find_element(By.ID, "detail-name").text == "a2")
        self.wait.until(lambda d: "waiting" in d.find_element(By.ID, "detail-behaviours").text)
        self.assertIn("next=a3", self.driver.find_element(By.ID, "detail-args").text)
        self.shot("agents")

    def test_3_sniffer_draws_arrows_and_counts(self):
        self.open("/sniffer?agents=a1,a2,a3")
        self.wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#sequence g.arrow")) >= 3)
        first = int(self.driver.find_element(By.ID, "sniff-count").text.replace(",", ""))
        self.wait.until(lambda d: int(d.find_element(By.ID, "sniff-count").text.replace(",", "")) > first)
        lanes = [t.text for t in self.driver.find_elements(By.CSS_SELECTOR, "#sequence-head .lane-label")]
        self.assertEqual(lanes[:3], ["a1", "a2", "a3"])
        labels = " ".join(t.text for t in self.driver.find_elements(By.CSS_SELECTOR, "#sequence g.arrow text"))
        self.assertIn("propagate", labels)
        self.shot("sniffer")

    def test_4_message_sent_from_the_page_is_traced(self):
        self.open("/agents/a1")
        self.wait.until(lambda d: d.find_element(By.ID, "detail-name").text == "a1")
        self.driver.find_element(By.ID, "send-content").send_keys("hello from the page")
        self.driver.find_element(By.ID, "send-button").click()
        self.wait.until(lambda d: "sent to a1" in d.find_element(By.ID, "detail-result").text)
        self.host.wait_for_line(r"^a1 << \[console\]=hello from the page$")

    def test_5_markup_in_content_is_text(self):
        self.open("/sniffer?agents=a3")
        self.wait.until(lambda d: d.execute_script("return document.getElementById('sniff-count') !== null"))
        time.sleep(0.5)  # the stream is open once its first event can arrive
        self.host.api("POST", "/api/agents/a3/messages", {"content": MARKUP})
        self.host.wait_for_line(r"^a3 << \[console\]=" + "<img src=x onerror=alert\\(1\\)>$")
        arrow = self.wait.until(lambda d: next(
            (g for g in d.find_elements(By.CSS_SELECTOR, "#sequence g.arrow") if "<img" in g.text), None))
        self.driver.execute_script("arguments[0].dispatchEvent(new Event('click'))", arrow)
        self.wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "#message-detail pre").text == MARKUP)
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "img"), [])
        # An alert would be open now if the markup had run.
        self.assertEqual(self.driver.execute_script("return document.querySelectorAll('img').length"), 0)
        self.driver.find_element(By.ID, "sniff-pause").click()  # no alert in the way of a click

    def test_6_agent_removed_from_the_page_disappears(self):
        self.open("/agents/a3")
        self.wait.until(lambda d: d.find_element(By.ID, "detail-name").text == "a3")
        self.driver.find_element(By.ID, "remove-button").click()
        self.driver.switch_to.alert.accept()
        self.wait.until(lambda d: "removed a3" in d.find_element(By.ID, "detail-result").text)
        self.wait.until(lambda d: "a3" not in self.table_names() and "a2" in self.table_names())
        # The token may have gone with a3; a2 gets one of its own to pass on.
        self.host.api("POST", "/api/agents/a2/messages", {"performative": "propagate", "content": "100"})
        self.host.wait_for_line(r"^a2 >>\[a3\]=101$")
        self.host.wait_for_line(r"^a2 << \[ams\]=.*no such agent: a3")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
