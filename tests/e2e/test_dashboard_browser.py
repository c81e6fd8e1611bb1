"""`nesko dashboard` in a real browser (headless Chromium driven by
Selenium): dead letters written by the real worker are found, opened and
requeued from the page, and the same live worker then runs the task to a
success. Set NESKO_DASHBOARD_SCREENSHOT=docs/dashboard.png to refresh the
README's screenshot."""
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

import nesko
from conftest import APPS, ROOT, assert_no_secret

sys.path.insert(0, str(APPS))

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
try:
    import selenium  # noqa: F401
except ImportError:
    selenium = None

HOSTILE = '<img src=x onerror="window.__pwned=1">'

pytestmark = [
    pytest.mark.skipif(not (CHROMIUM and CHROMEDRIVER and selenium),
                       reason="needs Debian's chromium, chromium-driver and python3-selenium "
                              "(scripts/setup.sh installs them)"),
    # Credentials change nothing the browser sees; tests/python/test_dashboard_http.py
    # runs the dashboard on a password-protected Redis.
    pytest.mark.skipif(os.environ.get("NESKO_TEST_REDIS_AUTH", "") != "",
                       reason="run once, in the suite without Redis credentials"),
]


class DashboardProc:
    def __init__(self, url, *args):
        env = {k: v for k, v in os.environ.items() if not k.startswith("NESKO_")}
        env["PYTHONPATH"] = str(ROOT / "python")
        env["NESKO_REDIS_URL"] = url
        self.proc = subprocess.Popen([sys.executable, "-m", "nesko", "dashboard", *args], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"serving (http://[^/]+/)", line)
        if not m:
            self.proc.kill()
            raise AssertionError("the dashboard did not start: %r %s" % (line, self.proc.stderr.read()))
        self.base = m.group(1)
        self.log = []
        self._reader = threading.Thread(target=lambda: self.log.extend(self.proc.stderr), daemon=True)
        self._reader.start()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self._reader.join(timeout=5)
        return "".join(self.log)


@pytest.fixture
def app(redis):
    import replay_app

    os.environ["NESKO_REDIS_URL"] = redis.url
    replay_app.app.redis = redis.client.__class__.from_url(redis.url)
    return replay_app


@pytest.fixture
def browser(tmp_path):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--window-size=1280,800", "--hide-scrollbars",
                "--user-data-dir=%s" % (tmp_path / "chromium-profile")):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER,
                                              log_path=str(tmp_path / "chromedriver.log")),
                              options=options)
    # The window's size includes the browser's own frame; the page gets exactly this.
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False})
    try:
        yield driver
    finally:
        driver.quit()


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", head[16:24])


def test_a_dead_letter_is_found_opened_and_requeued_from_the_browser(worker, redis, app, browser, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as ec
    from selenium.webdriver.support.ui import Select, WebDriverWait

    w = worker("-A", "replay_app:app", "-Q", "replay", "--metrics-addr", "127.0.0.1:0",
               env={"NESKO_REDIS_URL": redis.url})
    metrics_port = int(re.search(r"port=(\d+)", w.wait_for("metrics and health endpoint ", timeout=30)).group(1))
    w.wait_for("stats: pid=")
    redis.client.set("fixed:ok", "1")
    done = [app.deliver.delay("ok") for _ in range(5)]
    failing = {key: app.deliver.delay(key) for key in ("k1", "k2", "k3")}
    for key, handle in failing.items():
        with pytest.raises(nesko.TaskError, match="mail server down for " + key):
            handle.get(timeout=20)
    hostile = app.app.send_task(HOSTILE, args=[HOSTILE])
    deadline = time.monotonic() + 20
    while redis.client.xlen("nesko:dlq:replay") < 4:
        assert time.monotonic() < deadline, w.transcript()
        time.sleep(0.1)
    assert [h.get(timeout=20) for h in done] == ["delivered ok"] * 5

    dash = DashboardProc(redis.url, "--bind", "127.0.0.1:0", "--allow-writes", "--refresh", "1",
                         "--metrics-url", "http://127.0.0.1:%d/metrics" % metrics_port)
    try:
        wait = WebDriverWait(browser, 20)
        browser.get(dash.base)
        row = wait.until(ec.presence_of_element_located((By.CSS_SELECTOR, '#queues tr[data-queue="replay"]')))
        cells = [c.text for c in row.find_elements(By.TAG_NAME, "td")]
        assert cells[0] == "replay" and cells[8] == "4", cells
        assert "worker's /metrics" in browser.find_element(By.ID, "rate-source").text
        assert browser.find_element(By.ID, "mode").text == "writes allowed"
        row.click()

        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#dead-letters tbody tr")) == 4)
        tasks = [r.find_elements(By.TAG_NAME, "td")[3].text
                 for r in browser.find_elements(By.CSS_SELECTOR, "#dead-letters tbody tr")]
        # The hostile task name is shown as the text it is, and never ran.
        assert sorted(tasks) == sorted(["replay_app.deliver"] * 3 + [HOSTILE])
        assert browser.find_elements(By.CSS_SELECTOR, "#dead-letters img") == []
        assert browser.execute_script("return window.__pwned") is None

        Select(browser.find_element(By.ID, "filter-reason")).select_by_value("max_retries")
        browser.find_element(By.CSS_SELECTOR, "#dlq-filter button[type=submit]").click()
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#dead-letters tbody tr")) == 3)
        assert hostile.id not in browser.find_element(By.ID, "dead-letters").text

        batch = [app.deliver.delay("ok") for _ in range(200)]
        assert {h.get(timeout=30) for h in batch} == {"delivered ok"}
        time.sleep(1.5)  # a refresh after the batch, for the screenshot's throughput
        screenshot = tmp_path / "dashboard.png"
        browser.save_screenshot(str(screenshot))
        assert png_size(screenshot) == (1280, 800)
        target = os.environ.get("NESKO_DASHBOARD_SCREENSHOT")
        if target:
            shutil.copyfile(screenshot, ROOT / target if not os.path.isabs(target) else target)

        k1 = failing["k1"].id
        letter = next(r for r in browser.find_elements(By.CSS_SELECTOR, "#dead-letters tbody tr")
                      if r.find_elements(By.TAG_NAME, "td")[4].text == k1)
        entry_id = letter.get_attribute("data-entry")
        letter.click()
        wait.until(ec.text_to_be_present_in_element((By.ID, "detail-entry"), entry_id))
        assert browser.find_element(By.ID, "detail-error").text.startswith(
            "RuntimeError: mail server down for k1")
        assert "Traceback" in browser.find_element(By.ID, "detail-traceback").text
        assert json.loads(browser.find_element(By.ID, "detail-envelope").text)["id"] == k1
        assert '"status": "failure"' in browser.find_element(By.ID, "detail-result").text

        redis.client.set("fixed:k1", "1")  # the operator fixes the cause, then requeues
        browser.find_element(By.ID, "requeue").click()
        confirm = wait.until(ec.alert_is_present())
        assert "Requeue 1 dead letter" in confirm.text
        confirm.accept()
        outcome = wait.until(ec.presence_of_element_located((By.CSS_SELECTOR, "#outcomes li")))
        assert outcome.text.startswith("requeued " + entry_id), outcome.text

        assert failing["k1"].get(timeout=20) == "delivered k1"
        assert redis.client.get("runs:k1") == "2"
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#dead-letters tbody tr")) == 2)

        browser.find_element(By.ID, "task-id").send_keys(k1)
        browser.find_element(By.CSS_SELECTOR, "#lookup button").click()
        wait.until(ec.text_to_be_present_in_element((By.ID, "lookup-status"), "success"))
        assert json.loads(browser.find_element(By.ID, "lookup-record").text)["result"] == "delivered k1"

        assert browser.execute_script("return window.__pwned") is None

        # Throughput from the worker's counters: the rates of the samples add
        # up to the tasks that succeeded while the dashboard ran.
        def succeeded_while_shown():
            with urllib.request.urlopen(dash.base + "api/status", timeout=10) as reply:
                (queue,) = json.load(reply)["queues"]
            assert queue["rates"]["source"] == "metrics"
            points = queue["history"]
            return round(sum(b["done"] * (b["t"] - a["t"]) / 1000 for a, b in zip(points, points[1:])
                             if b["done"] is not None))

        deadline = time.monotonic() + 10
        while succeeded_while_shown() < len(batch) + 1 and time.monotonic() < deadline:
            time.sleep(0.5)
        assert succeeded_while_shown() == len(batch) + 1
    finally:
        log = dash.stop()
    gets = [line for line in log.splitlines() if '"GET ' in line]
    posts = [line for line in log.splitlines() if '"POST ' in line]
    assert gets and posts
    ids = [k1, hostile.id, entry_id] + [h.id for h in failing.values()]
    for line in gets + posts:
        assert not any(i in line for i in ids), line
        assert "?" not in line.split('"')[1], line
    assert_no_secret(log, "the dashboard")
    w.signal(signal.SIGTERM)
    assert w.wait() == 0, w.out
