"""The web chat example in a real browser: headless Chromium, driven by
Selenium, chats with a TCP client of the chat example, both ways and by
rooms. Where Chromium cannot run, the test says so and exits with CTest's
skip status (77) instead of passing."""
import os
import shutil
import socket
import sys
import tempfile
import unittest

from webnode import Node, SRC

SKIP = 77
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


def start_browser(profile):
    """A headless Chromium, or the reason it cannot run here."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        return None, "python3-selenium is missing: %s" % e
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            return None, "%s is missing (install chromium and chromium-driver)" % path
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--user-data-dir=" + profile):
        options.add_argument(flag)
    try:
        return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options), None
    except Exception as e:  # the browser or its driver cannot start on this machine
        return None, "Chromium does not start here: %s" % str(e).splitlines()[0]


class TcpClient:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.f = self.s.makefile("r", encoding="utf-8")
        assert self.line() == "* welcome"

    def line(self):
        return self.f.readline().rstrip("\n")

    def say(self, text):
        self.s.sendall(text.encode() + b"\n")


class WebChat(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.profile = tempfile.mkdtemp(prefix="orvane-chromium-")
        cls.browser, why = start_browser(cls.profile)
        if cls.browser is None:
            print("SKIPPED: the web chat browser test: " + why, file=sys.stderr)
            sys.exit(SKIP)
        cls.node = Node("s_webchat", services=[SRC + "/examples", SRC + "/examples/?"])
        cls.chat = cls.node.port("chat: listening on 127.0.0.1:")
        cls.web = cls.node.port("webchat: listening on http://127.0.0.1:")

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.node.stop()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def page_lines(self):
        return [li.text for li in self.browser.find_elements("css selector", "#log li")]

    def wait_page(self, cond, what):
        from selenium.webdriver.support.ui import WebDriverWait
        WebDriverWait(self.browser, 20).until(lambda _: cond(), what)

    def type(self, text):
        box = self.browser.find_element("id", "text")
        box.send_keys(text)
        self.browser.find_element("id", "send").click()

    def test_a_browser_and_a_tcp_client_chat_both_ways_by_room(self):
        self.browser.get("http://127.0.0.1:%d/" % self.web)
        self.wait_page(lambda: self.browser.find_element("id", "status").text == "connected", "the page connects")
        self.wait_page(lambda: "* welcome" in self.page_lines(), "the welcome")
        nc = TcpClient(self.chat)
        self.type("hello from the browser")
        self.assertEqual("hello from the browser", nc.line())
        nc.say("hello from nc <b>not bold</b>")
        self.wait_page(lambda: "hello from nc <b>not bold</b>" in self.page_lines(), "the TCP client's line")
        self.assertEqual([], self.browser.find_elements("css selector", "#log b"))  # shown as text
        # Rooms: the browser moves; only the client in its new room reaches it.
        self.type("/join garden")
        self.wait_page(lambda: "* joined garden" in self.page_lines(), "the join answer")
        other = TcpClient(self.chat)
        other.say("/join garden")
        self.assertEqual("* joined garden", other.line())
        nc.say("still in the lobby")
        other.say("hello garden")
        self.wait_page(lambda: "hello garden" in self.page_lines(), "the garden line")
        self.assertNotIn("still in the lobby", self.page_lines())
        self.type("from the garden")
        self.assertEqual("from the garden", other.line())


if __name__ == "__main__":
    unittest.main(verbosity=2, warnings="ignore")
