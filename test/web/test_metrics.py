"""The metrics endpoint, scraped and parsed with prometheus-client's own
parser, its figures checked against the admin console's."""
import re
import socket
import unittest
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

from webnode import Node, SANITIZED, SRC


def console_command(port, command):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    f = s.makefile("r")
    f.readline()  # the banner
    s.sendall(command.encode() + b"\n")
    lines = []
    for line in f:
        line = line.rstrip("\n")
        if line == "OK" or line.startswith("ERROR"):
            break
        lines.append(line)
    s.close()
    return lines


def kib(text):
    number, unit = text.split()
    return float(number) * {"B": 1 / 1024, "KiB": 1, "MiB": 1024}[unit]


class Metrics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = Node("s_web", {"web_static": SRC + "/test/web/static", "console": "127.0.0.1:0",
                                  "metrics": "127.0.0.1:0"})
        cls.web = cls.node.port("web: listening on 127.0.0.1:")
        cls.console = cls.node.port("console: listening on 127.0.0.1:")
        cls.metrics = cls.node.port("metrics: listening on 127.0.0.1:")

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()

    def scrape(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.metrics, timeout=30) as r:
            self.assertEqual("text/plain; version=0.0.4; charset=utf-8", r.headers["Content-Type"])
            text = r.read().decode()
        families = {f.name: f for f in text_string_to_metric_families(text)}
        return families

    def samples(self, families, name):
        """{(handle, name) or label tuple: value} of one family."""
        out = {}
        for s in families[name].samples:
            key = (s.labels["handle"], s.labels["name"]) if "handle" in s.labels else tuple(sorted(s.labels.items()))
            out[key] = s.value
        return out

    def test_the_format_parses_with_the_expected_types(self):
        families = self.scrape()
        expected = {
            "orvane_start_time_seconds": "gauge", "orvane_uptime_seconds": "gauge",
            "orvane_memory_allocated_bytes": "gauge", "orvane_memory_blocks": "gauge",
            "orvane_services": "gauge", "orvane_lua_memory_bytes": "gauge",
            # The parser names counters without their _total suffix.
            "orvane_service_messages": "counter", "orvane_service_queue_length": "gauge",
            "orvane_service_cpu_seconds": "counter", "orvane_service_lua_memory_bytes": "gauge",
            "orvane_service_memory_bytes": "gauge", "orvane_sockets": "gauge",
            "orvane_socket_read_bytes": "gauge", "orvane_socket_written_bytes": "gauge",
            "orvane_socket_send_queue_bytes": "gauge",
        }
        self.assertEqual(expected, {name: f.type for name, f in families.items()})

    def test_the_figures_agree_with_the_console(self):
        before = console_command(self.console, "list")
        families = self.scrape()
        after = console_command(self.console, "list")
        messages = self.samples(families, "orvane_service_messages")
        lua_memory = self.samples(families, "orvane_service_lua_memory_bytes")
        cpu = self.samples(families, "orvane_service_cpu_seconds")
        pattern = re.compile(r"^(:[0-9a-f]{8})  (.+?) +mem (\S+ \S+)  cmem \S+ \S+  mqlen \d+  cpu ([\d.]+)s  messages (\d+)$")
        rows_before = {m.group(1): m for m in map(pattern.match, before) if m}
        rows_after = {m.group(1): m for m in map(pattern.match, after) if m}
        self.assertGreaterEqual(len(rows_before), 4, before)
        # The same services: the console lists the ones the launcher started, and itself.
        self.assertEqual(set(rows_before), {handle for handle, _ in messages})
        for (handle, name), count in messages.items():
            with self.subTest(name):
                self.assertEqual(rows_before[handle].group(2), name)
                self.assertLessEqual(int(rows_before[handle].group(5)), count)
                self.assertLessEqual(count, int(rows_after[handle].group(5)))
                self.assertLessEqual(float(rows_before[handle].group(4)), cpu[(handle, name)] + 1e-6)
                self.assertLessEqual(cpu[(handle, name)], float(rows_after[handle].group(4)) + 1e-6)
                lua_kib = lua_memory[(handle, name)] / 1024
                self.assertLess(abs(lua_kib - kib(rows_before[handle].group(3))), 0.5 * lua_kib + 64)
        services = self.samples(families, "orvane_services")
        self.assertEqual(len(messages), services[(("state", "running"),)])
        self.assertEqual(0, services[(("state", "unresponsive"),)])

    def test_sockets_and_uptime_agree_with_the_console(self):
        info = console_command(self.console, "info")
        families = self.scrape()
        listeners_console = sum(1 for line in info if re.match(r"socket \d+ listen ", line))
        sockets = self.samples(families, "orvane_sockets")
        self.assertEqual(3, listeners_console)  # web, console, metrics
        self.assertEqual(listeners_console, sockets[(("type", "listen"),)])
        uptime = float(re.match(r"uptime ([\d.]+) s", info[0]).group(1))
        scraped = families["orvane_uptime_seconds"].samples[0].value
        self.assertLessEqual(uptime, scraped)
        self.assertLess(scraped - uptime, 30)
        if not SANITIZED:  # sanitizer builds keep no allocation statistics
            self.assertGreater(families["orvane_memory_allocated_bytes"].samples[0].value, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2, warnings="ignore")
