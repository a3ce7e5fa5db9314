#!/usr/bin/python3
"""The web view in a real browser: a device (devsim with its web view and the LED service) is
started on a fresh device root, headless Chromium loads the page, and the test sees the boot
effect play, LED changes made through `service call` and a fault control pressed on the page.
The access checks of every request are tried without a browser.

Exit status 0 when every case passed, 77 (skipped) when Chromium cannot start or FUSE is not
usable outside CI, 1 otherwise. The screenshot goes to <build>/test-artifacts/web-view.png.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

BUILD = os.environ.get("KQ_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
BIN = os.path.join(BUILD, "bin")
ARTIFACTS = os.path.join(BUILD, "test-artifacts")
LED_SERVICE = "com.kq.rgbleds.IRgbLedsService"
SKIP = 77


def wait_for(what, check, timeout=10.0, step=0.02):
    """Returns check()'s first true value within the timeout, else fails with `what`."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


class Device:
    """devsim with its web view, the boot effect property and rgb_leds_service on a temporary root."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kq-web-")
        self.env = dict(os.environ, DEVICE_ROOT=self.root)
        self.processes = []
        self.devsim_log = os.path.join(self.root, "devsim.log")

    def start(self, services=True):
        if not self.start_devsim("--web"):
            return False
        if services:
            self.start_services()
        return True

    def start_devsim(self, web):
        with open(self.devsim_log, "ab") as log:
            self.devsim = subprocess.Popen([os.path.join(BIN, "devsim"), self.root, web],
                                           stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.processes.append(self.devsim)
        ready = os.path.join(self.root, "run/devsim/ready")
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if self.devsim.poll() is not None or time.monotonic() > deadline:
                return False
            time.sleep(0.02)
        with open(os.path.join(self.root, "run/devsim/web-url")) as f:
            self.url = f.read().strip()
        parts = urllib.parse.urlsplit(self.url)
        self.base = "%s://%s" % (parts.scheme, parts.netloc)
        self.token = urllib.parse.parse_qs(parts.query)["token"][0]
        return True

    def stop_devsim(self):
        os.killpg(self.devsim.pid, signal.SIGTERM)
        self.devsim.wait(timeout=20)

    def start_services(self):
        self.tool("setprop", "vendor.boot.led_effect", "/vendor/etc/leds/wave_fast.xml")
        with open(os.path.join(self.root, "run/device.log"), "wb") as log:
            self.processes.append(subprocess.Popen([os.path.join(BIN, "rgb_leds_service")], env=self.env,
                                                   stdout=log, stderr=subprocess.STDOUT, start_new_session=True))
        socket = os.path.join(self.root, "run/binder", LED_SERVICE)
        wait_for("the LED service", lambda: os.path.exists(socket))

    def tool(self, *words):
        done = subprocess.run([os.path.join(BIN, words[0])] + list(words[1:]), env=self.env,
                              capture_output=True, text=True, timeout=10)
        if done.returncode != 0:
            raise AssertionError("%s failed: %s" % (" ".join(words), done.stderr))
        return done.stdout

    def call(self, code, *arguments):
        return self.tool("service", "call", LED_SERVICE, str(code), *arguments)

    def journal(self):
        with open(os.path.join(self.root, "run/devsim/journal.jsonl")) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
        for process in reversed(self.processes):
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        shutil.rmtree(self.root, ignore_errors=True)


device = None
browser = None
browser_problem = None


def start_browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,1180", "--user-data-dir=" + tempfile.mkdtemp(prefix="kq-chromium-")):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def setUpModule():
    global device, browser, browser_problem
    device = Device()
    if not device.start():
        with open(device.devsim_log, errors="replace") as f:
            why = f.read().strip()
        device.stop()
        device = None
        if os.environ.get("CI") != "true" and ("fuse" in why.lower() or not os.path.exists("/dev/fuse")):
            raise unittest.SkipTest("FUSE is not usable here: " + why)
        raise AssertionError("devsim did not start: " + why)
    try:
        browser = start_browser()
    except Exception as error:  # any failure to start Chromium or its driver
        browser_problem = "Chromium cannot start: %s" % str(error).strip().splitlines()[0]


def tearDownModule():
    if browser is not None:
        browser.quit()
    if device is not None:
        device.stop()


def request(path, method="GET", token=True, host=None, body=None, origin=None):
    """Status and body of one request to the web view."""
    url = device.base + path
    if token is True:
        url += ("&" if "?" in path else "?") + "token=" + device.token
    elif token:
        url += ("&" if "?" in path else "?") + "token=" + token
    headers = {}
    if host:
        headers["Host"] = host
    if origin:
        headers["Origin"] = origin
    req = urllib.request.Request(url, data=body, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=5) as response:
            return response.status, response.read(2048).decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


class AccessTest(unittest.TestCase):
    def test_only_the_token_on_the_address_it_was_opened_on_is_served(self):
        port = urllib.parse.urlsplit(device.url).port
        cases = [
            ("no token", dict(token=False), 403),
            ("wrong token", dict(token="0" * 32), 403),
            ("token prefix", dict(token=device.token[:-1]), 403),
            ("rebound name", dict(host="attacker.example:%d" % port), 403),
            ("localhost name", dict(host="localhost:%d" % port), 403),
            ("other port", dict(host="127.0.0.1:%d" % (port + 1)), 403),
            ("the page", dict(), 200),
        ]
        for name, arguments, status in cases:
            with self.subTest(name):
                self.assertEqual(request("/", **arguments)[0], status)
        self.assertEqual(request("/events", token=False)[0], 403)
        self.assertEqual(request("/ctl", method="POST", token=False, body=b"chip 1-0020 off")[0], 403)

    def test_controls_are_post_only_and_limited_to_the_fault_controls(self):
        self.assertEqual(request("/ctl")[0], 405)
        self.assertEqual(request("/ctl", method="POST", body=b"journal clear")[0], 400)
        self.assertEqual(request("/ctl", method="POST", body=b"chip 9-0000 off")[0], 400)
        self.assertEqual(request("/ctl", method="POST", body=b"bus 3 absent",
                                 origin="http://attacker.example")[0], 403)
        status, answer = request("/ctl", method="POST", body=b"bus 3 absent")
        self.assertEqual((status, answer), (200, "ok\n"))
        self.assertEqual(request("/ctl", method="POST", body=b"bus 3 present")[0], 200)
        commands = [e["cmd"] for e in device.journal() if e["kind"] == "ctl"]
        self.assertEqual(commands[-2:], ["bus 3 absent", "bus 3 present"])
        self.assertNotIn("journal clear", commands)

    def test_a_second_device_on_the_port_is_refused(self):
        port = urllib.parse.urlsplit(device.url).port
        other = Device()
        try:
            self.assertFalse(other.start_devsim("--web=%d" % port))
            self.assertEqual(other.devsim.wait(timeout=20), 1)
            with open(other.devsim_log) as f:
                self.assertIn("127.0.0.1:%d: the port is in use" % port, f.read())
        finally:
            other.stop()
        # Every request still reaches the first device.
        self.assertEqual([request("/")[0] for _ in range(6)], [200] * 6)

    def test_nothing_listens_off_loopback(self):
        port = urllib.parse.urlsplit(device.url).port
        with open("/proc/net/tcp") as f:
            listening = [line.split() for line in f.readlines()[1:]]
        ours = [fields[1] for fields in listening if fields[3] == "0A" and fields[1].endswith(":%04X" % port)]
        self.assertEqual(ours, ["0100007F:%04X" % port])


class BrowserTest(unittest.TestCase):
    def setUp(self):
        if browser is None:
            self.skipTest(browser_problem)

    def press(self, id):
        """Clicks the button, found again if the page replaced it between the look and the click."""
        from selenium.common.exceptions import StaleElementReferenceException
        for _ in range(20):
            try:
                return browser.find_element("id", id).click()
            except StaleElementReferenceException:
                time.sleep(0.05)
        raise AssertionError("the button %s kept being replaced" % id)

    def led(self, id):
        return browser.find_element("id", "led-%d" % id).get_attribute("data-color")

    def test_the_page_shows_effects_led_calls_and_fault_controls(self):
        browser.get(device.url)
        wait_for("the page's first frame", lambda: browser.execute_script("return window.kq.frames") > 0)
        # The chip goes off first: the chip watch takes seconds to notice, which the steps below use.
        wait_for("the chip buttons", lambda: browser.find_elements("id", "chip-1-0020-off"))
        self.press("chip-1-0020-off")
        wait_for("chip 1-0020 to show off",
                 lambda: browser.find_element("id", "chip-1-0020").get_attribute("data-on") == "false")
        wait_for("the ctl line in the page's journal",
                 lambda: '"cmd":"chip 1-0020 off"' in browser.find_element("id", "journal").text)

        # The boot effect plays: the picture changes from frame to frame.
        grid = "return Array.from(document.querySelectorAll('.led:not(.lit)')).map(e => e.dataset.color).join()"
        seen = set()
        wait_for("the boot effect's frames to change the picture",
                 lambda: seen.add(browser.execute_script(grid)) or len(seen) >= 3, timeout=5)
        time.sleep(1.1)
        rate = browser.execute_script("return window.kq.rate")
        print("updates received in one second while the boot effect plays: %d" % rate)
        os.makedirs(ARTIFACTS, exist_ok=True)
        browser.save_screenshot(os.path.join(ARTIFACTS, "web-view-boot.png"))

        # Stop it; brightness first, then colour, and the LED takes the colour.
        self.assertIn("00000001", device.call(4))
        self.assertIn("00000001", device.call(2, "i32", "26", "i32", "255"))
        self.assertIn("00000001", device.call(1, "i32", "26", "i32", str(0xff8000)))
        wait_for("LED 26 to turn ff8000", lambda: self.led(26) == "ff8000", timeout=1.0)

        # Another effect: the chips' LEDs blink red.
        device.call(3, "s16", "/vendor/etc/leds/chips_blink_red.xml")
        wait_for("LED 1 to blink red", lambda: self.led(1) == "ff0000")
        wait_for("LED 1 to go dark again", lambda: self.led(1) == "000000")

        self.assertIn("chip 1-0020 off", [e["cmd"] for e in device.journal() if e["kind"] == "ctl"])
        # The other fault controls on the page, each as its ctl command.
        from selenium.webdriver.support.ui import Select
        attribute = "/sys/class/rgbled/led_trans_state"
        Select(browser.find_element("id", "fail-path")).select_by_visible_text(attribute)
        Select(browser.find_element("id", "fail-errno")).select_by_visible_text("EIO")
        self.press("fail")
        failing = "failing-" + attribute
        wait_for("the failing open on the page", lambda: browser.find_elements("id", failing))
        self.assertIn("failing open %s EIO" % attribute, device.tool("devsim", "ctl", device.root, "show"))
        self.press("unfail-" + attribute)
        wait_for("the failing open to go", lambda: not browser.find_elements("id", failing))
        self.press("rgbled-absent")
        wait_for("the rgbled device to go", lambda: not os.path.exists(device.root + "/sys/class/rgbled"))
        wait_for("the page to show it absent",
                 lambda: browser.find_element("id", "rgbled").get_attribute("data-present") == "false")
        self.press("rgbled-present")
        wait_for("the rgbled device to return", lambda: os.path.exists(device.root + "/sys/class/rgbled"))
        commands = [e["cmd"] for e in device.journal() if e["kind"] == "ctl"]
        self.assertEqual(commands[-4:], ["fail %s EIO" % attribute, "unfail " + attribute,
                                         "rgbled absent", "rgbled present"])

        # The chip watch takes a chip for gone when its first probe of a round gets no ACK; two
        # probes without one make sure that one of them was a first.
        wait_for("the chip watch to miss chip 1-0020 twice",
                 lambda: len([e for e in device.journal() if e["kind"] == "i2c" and e["bus"] == 1
                              and e["addr"] == 0x20 and not e["ack"]]) >= 2, timeout=15)
        self.press("chip-1-0020-on")
        wait_for("chip 1-0020 to show on",
                 lambda: browser.find_element("id", "chip-1-0020").get_attribute("data-on") == "true")
        # The chip watch initialises the chip that came back and lights its LEDs fully, which the
        # register view shows.
        wait_for("the registers of chip 1-0020 to light LED 1",
                 lambda: browser.find_element("id", "lit-1").get_attribute("data-color") == "ffffff", timeout=10)
        # The services' log is on the page too.
        wait_for("the LED service's log on the page",
                 lambda: "setRgbColor:id=26" in browser.find_element("id", "log").text)
        # All LEDs breathe green, and LED 26's own steady effect shows over it.
        device.call(3, "s16", "/vendor/etc/leds/breathe_green.xml")
        device.call(7, "i32", "26", "i32", "1", "i32", str(0xff8000), "i32", "255", "i32", "0", "i32", "0")
        wait_for("LED 1 to breathe to full green", lambda: self.led(1) == "00ff00")
        self.assertEqual(self.led(26), "ff8000")
        browser.save_screenshot(os.path.join(ARTIFACTS, "web-view.png"))


class StopTest(unittest.TestCase):
    """A devsim of its own, without services, that the test stops and starts again."""

    def setUp(self):
        if browser is None:
            self.skipTest(browser_problem)

    def test_a_stopped_device_shows_as_stopped_and_a_new_run_on_its_port_reconnects(self):
        other = Device()
        try:
            self.assertTrue(other.start(services=False))
            browser.get(other.url)
            wait_for("the chip buttons", lambda: browser.find_elements("id", "chip-1-0020-off"))
            wait_for("the page to be live", lambda: browser.find_element("id", "conn").text == "live")
            button = lambda: browser.find_element("id", "chip-1-0020-off")
            self.assertIsNone(button().get_attribute("disabled"))
            self.assertIn("about every 4 s", browser.find_element("id", "chip-note").text)

            other.stop_devsim()
            wait_for("the page to say the device stopped",
                     lambda: "device stopped" in browser.find_element("id", "conn").text)
            self.assertTrue(browser.execute_script("return document.body.classList.contains('stopped')"))
            self.assertEqual(button().get_attribute("disabled"), "true")
            browser.save_screenshot(os.path.join(ARTIFACTS, "web-view-stopped.png"))

            # The same root and port: the token is kept, and the open page finds the new run.
            url = other.url
            port = urllib.parse.urlsplit(url).port
            self.assertTrue(other.start_devsim("--web=%d" % port))
            self.assertEqual(other.url, url)
            wait_for("the page to reconnect", lambda: browser.find_element("id", "conn").text == "live", timeout=20)
            self.assertFalse(browser.execute_script("return document.body.classList.contains('stopped')"))
            self.assertIsNone(button().get_attribute("disabled"))
            button().click()
            wait_for("the press to reach the new run", lambda: "chip 1-0020 off" in
                     [e["cmd"] for e in other.journal() if e["kind"] == "ctl"])
        finally:
            other.stop()


def main():
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        return 1
    if result.skipped and result.testsRun == len(result.skipped):
        print("SKIPPED: " + "; ".join(reason for _, reason in result.skipped))
        return SKIP
    if result.skipped:
        for _, reason in result.skipped:
            print("SKIPPED: " + reason)
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main())
