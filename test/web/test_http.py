"""The HTTP server and client of the Lua service library, against real
clients (Python's http.client, curl, raw sockets) and a real Python server."""
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from webnode import Node, SANITIZED, SRC, connect, recv_until_closed, wait_for


def static_folder():
    """A copy of test/web/static with a link that stays inside and one that
    leads out, to a file holding a secret beside the folder."""
    base = tempfile.mkdtemp(prefix="orvane-static-")
    root = os.path.join(base, "root")
    shutil.copytree(os.path.join(SRC, "test/web/static"), root)
    with open(os.path.join(base, "secret.txt"), "w") as f:
        f.write("SECRET\n")
    os.symlink("sub/file.txt", os.path.join(root, "inner"))
    os.symlink(os.path.join(base, "secret.txt"), os.path.join(root, "out"))
    os.symlink("..", os.path.join(root, "sub", "up"))
    return base, root


def status_of(response_bytes):
    m = re.match(rb"HTTP/1\.1 (\d+)", response_bytes)
    return int(m.group(1)) if m else None


class WebServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base, root = static_folder()
        cls.node = Node("s_web", {"web_static": root})
        cls.port = cls.node.port("web: listening on 127.0.0.1:")

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()
        shutil.rmtree(cls.base, ignore_errors=True)

    def conn(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)

    def test_keep_alive_serves_many_requests_on_one_connection(self):
        c = self.conn()
        ports = set()
        for i in range(20):
            c.request("POST", "/echo", body=b"n%d" % i)
            r = c.getresponse()
            self.assertEqual(200, r.status)
            self.assertEqual(b"n%d" % i, r.read())
            ports.add(c.sock.getsockname()[1])
        self.assertEqual(1, len(ports))
        c.close()

    def test_http10_closes_unless_asked_to_keep_alive(self):
        s = connect(self.port)
        s.sendall(b"GET /hello HTTP/1.0\r\n\r\n")
        reply = recv_until_closed(s)
        self.assertIn(b"Connection: close", reply)
        self.assertTrue(reply.endswith(b"hello"))
        s = connect(self.port)
        s.sendall(b"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /hello HTTP/1.0\r\n\r\n")
        reply = recv_until_closed(s)
        self.assertEqual(2, reply.count(b"HTTP/1.1 200 OK"))
        self.assertIn(b"Connection: keep-alive", reply)

    def test_a_client_that_ends_its_stream_after_the_request_gets_every_answer(self):
        s = connect(self.port)
        s.sendall(b"GET /chunked?n=200&size=5000 HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
        s.shutdown(socket.SHUT_WR)  # as nc -N and batch tools do
        reply = recv_until_closed(s)
        self.assertEqual(2, reply.count(b"HTTP/1.1 200 OK"))
        self.assertTrue(reply.endswith(b"hello"))
        self.assertGreater(len(reply), 200 * 5000)

    def test_pipelined_requests_are_answered_in_order(self):
        requests = b"".join([
            b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
            b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nfirst",
            b"GET /params/7/x HTTP/1.1\r\nHost: x\r\n\r\n",
            b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nsec\r\n3\r\nond\r\n0\r\n\r\n",
            b"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        ])
        expected = [b"hello", b"first", {"id": "7", "rest": "x"}, b"second", b"hello"]
        # In one write, then byte by byte: the parser must cope with both.
        for pieces in ([requests], [bytes([b]) for b in requests]):
            s = connect(self.port)
            for piece in pieces:
                s.sendall(piece)
            reply = recv_until_closed(s)
            bodies = re.findall(rb"\r\n\r\n([^H]*)(?=HTTP/1\.1|$)", reply)
            self.assertEqual(5, reply.count(b"HTTP/1.1 200 OK"), reply)
            self.assertEqual(expected, [json.loads(b) if b.startswith(b"{") else b for b in bodies])

    def test_chunked_bodies_both_ways(self):
        c = self.conn()
        body = [b"x" * 1000, b"y" * 7, b"z" * 70000]
        c.request("POST", "/echo", body=iter(body), encode_chunked=True,
                  headers={"Transfer-Encoding": "chunked"})
        r = c.getresponse()
        self.assertEqual(b"".join(body), r.read())
        c.request("GET", "/chunked?n=40&size=3000")
        r = c.getresponse()
        self.assertEqual("chunked", r.getheader("Transfer-Encoding"))
        data = r.read()
        self.assertEqual(40 * 3000, len(data))
        self.assertEqual(b"a" * 3000, data[:3000])
        self.assertEqual(b"n" * 3000, data[-3000:])  # piece 40 is letter 14

    def test_curl_reuses_the_connection_and_uploads_with_expect_100(self):
        url = "http://127.0.0.1:%d" % self.port
        out = subprocess.run(["curl", "-sv", "--max-time", "20", url + "/hello", url + "/hello"],
                             capture_output=True, text=True)
        self.assertEqual("hellohello", out.stdout)
        self.assertIn("Re-using existing connection", out.stderr)
        data = "q" * 200000
        out = subprocess.run(["curl", "-sv", "--max-time", "20", "-H", "Expect: 100-continue", "--data-binary", "@-",
                              url + "/echo"], input=data, capture_output=True, text=True)
        self.assertEqual(data, out.stdout)
        self.assertIn("HTTP/1.1 100 Continue", out.stderr)
        out = subprocess.run(["curl", "-s", "--max-time", "20", "-H", "Transfer-Encoding: chunked",
                              "--data-binary", "@-", url + "/echo"], input=data, capture_output=True, text=True)
        self.assertEqual(data, out.stdout)

    def test_every_limit_is_answered_with_its_status_and_the_connection_closes(self):
        cases = [
            ("long request target", b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n", 414),
            ("large header", b"GET / HTTP/1.1\r\nX: " + b"b" * 17000 + b"\r\n\r\n", 431),
            ("many headers", b"GET / HTTP/1.1\r\n" + b"".join(b"H%d: v\r\n" % i for i in range(101)) + b"\r\n", 431),
            ("announced body", b"POST /echo HTTP/1.1\r\nContent-Length: 10000000000\r\n\r\n", 413),
            ("chunked body", b"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
             b"100000\r\n" + b"c" * 0x100000 + b"\r\n1\r\nc\r\n0\r\n\r\n", 413),
            ("HTTP/2 request line", b"GET / HTTP/2.0\r\n\r\n", 505),
            ("garbage", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 40, 400),
            ("length and chunked", b"POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                s = connect(self.port)
                try:
                    s.sendall(request)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the server answered and closed before the end
                reply = recv_until_closed(s)
                self.assertEqual(status, status_of(reply), reply[:200])
                self.assertIn(b"Connection: close", reply)

    @unittest.skipIf(SANITIZED, "resident size follows the sanitizer's quarantine, not the node")
    def test_a_flood_without_end_of_headers_is_cut_off_with_memory_bounded(self):
        before = self.node.rss_kib()
        s = connect(self.port)
        s.sendall(b"GET / HTTP/1.1\r\n")
        sent = 0
        try:
            while sent < 64 << 20:
                s.sendall(b"X-Flood: " + b"f" * 1000 + b"\r\n")
                sent += 1011
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertLess(sent, 64 << 20, "the server kept reading header lines")
        self.assertLess(self.node.rss_kib() - before, 16 * 1024)

    def test_static_files_cannot_leave_their_folder(self):
        cases = [
            ("/static/sub/file.txt", 200),
            ("/static/inner", 200),
            ("/static/", 200),
            ("/static/../secret.txt", 403),
            ("/static/%2e%2e/secret.txt", 403),
            ("/static/sub/..%2f..%2fsecret.txt", 403),
            ("/static/%2fetc%2fpasswd", 403),
            ("/static/sub%5c..%5c..%5csecret.txt", 403),
            ("/static/sub/%00.txt", 403),
            ("/static/out", 403),
            ("/static/sub/up/../secret.txt", 403),
            ("/static/sub/up/sub/file.txt", 200),
            ("/static/missing", 404),
        ]
        for path, status in cases:
            with self.subTest(path):
                s = connect(self.port)
                s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                reply = recv_until_closed(s)
                self.assertEqual(status, status_of(reply), reply[:300])
                self.assertNotIn(b"SECRET", reply)

    def test_static_answers_conditional_and_head_requests(self):
        c = self.conn()
        c.request("GET", "/static/sub/file.txt")
        r = c.getresponse()
        r.read()
        modified = r.getheader("Last-Modified")
        c.request("GET", "/static/sub/file.txt", headers={"If-Modified-Since": modified})
        r = c.getresponse()
        self.assertEqual(304, r.status)
        self.assertEqual(b"", r.read())
        c.request("HEAD", "/static/sub/file.txt")
        r = c.getresponse()
        self.assertEqual("18", r.getheader("Content-Length"))
        self.assertEqual(b"", r.read())

    def test_a_handler_error_answers_500_logs_and_releases_the_connection(self):
        c = self.conn()
        c.request("GET", "/error")
        r = c.getresponse()
        self.assertEqual(500, r.status)
        self.assertEqual("close", r.getheader("Connection"))
        r.read()
        self.assertTrue(wait_for(lambda: "raised on purpose\nstack traceback" in self.node.log()), self.node.log())
        c.close()
        c.request("GET", "/hello")  # the server still serves
        self.assertEqual(200, c.getresponse().status)

    def test_a_header_value_with_a_line_break_cannot_split_the_response(self):
        s = connect(self.port)
        s.sendall(b"GET /badheader HTTP/1.1\r\nHost: x\r\n\r\n")
        reply = recv_until_closed(s)
        self.assertEqual(500, status_of(reply))
        self.assertNotIn(b"evil", reply)

    def test_router_answers_404_and_405(self):
        c = self.conn()
        c.request("GET", "/nowhere")
        r = c.getresponse()
        r.read()
        self.assertEqual(404, r.status)
        c.request("DELETE", "/hello")
        r = c.getresponse()
        r.read()
        self.assertEqual(405, r.status)
        self.assertEqual("GET", r.getheader("Allow"))


class WebTimeouts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = Node("s_web", {"web_static": SRC + "/test/web/static", "web_idle": 1, "web_request_timeout": 1,
                                  "web_sleep": 200})
        cls.port = cls.node.port("web: listening on 127.0.0.1:")

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()

    def test_an_idle_connection_is_closed(self):
        s = connect(self.port)
        s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
        start = time.monotonic()
        reply = recv_until_closed(s)
        self.assertTrue(reply.endswith(b"hello"))
        self.assertLess(time.monotonic() - start, 10)

    def test_a_request_that_takes_too_long_is_answered_408(self):
        s = connect(self.port)
        s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n")
        self.assertEqual(408, status_of(recv_until_closed(s)))

    def test_a_slow_handler_is_not_cut_off(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request("GET", "/sleep")  # 2 s, longer than both timeouts
        self.assertEqual(b"slept", c.getresponse().read())


class PeerHandler(http.server.BaseHTTPRequestHandler):
    """The Python server the node's HTTP client talks to. It notes the
    client port of every request, to show connection reuse."""
    protocol_version = "HTTP/1.1"
    ports = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        PeerHandler.ports.append(self.client_address[1])
        if self.path == "/plain":
            body = ("plain " + self.headers.get("X-Test", "")).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in (b"one ", b"two ", b"three"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif self.path == "/close":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"until the end")
            self.close_connection = True
        elif self.path == "/slow":
            time.sleep(3)
            self.send_response(204)
            self.end_headers()
        else:
            self.send_error(404)

    def do_POST(self):
        PeerHandler.ports.append(self.client_address[1])
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(201)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class WebClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PeerHandler)
        cls.peer.daemon_threads = True
        threading.Thread(target=cls.peer.serve_forever, daemon=True).start()
        cls.node = Node("s_web", {"web_static": SRC + "/test/web/static"})
        cls.port = cls.node.port("web: listening on 127.0.0.1:")

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()
        cls.peer.shutdown()

    def fetch(self, url, **query):
        query["url"] = url
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request("GET", "/fetch?" + urllib.parse.urlencode(query))
        r = c.getresponse()
        return r.status, json.loads(r.read())

    def test_the_client_reads_every_kind_of_response_and_reuses_connections(self):
        peer = "http://localhost:%d" % self.peer.server_address[1]  # a host name, resolved by the node
        PeerHandler.ports.clear()
        status, res = self.fetch(peer + "/plain", header="abc")
        self.assertEqual((200, 200, "plain abc"), (status, res["status"], res["body"]))
        status, res = self.fetch(peer + "/chunked")
        self.assertEqual("one two three", res["body"])
        self.assertEqual("chunked", res["headers"]["transfer-encoding"])
        status, res = self.fetch(peer + "/plain")
        self.assertEqual(1, len(set(PeerHandler.ports)), PeerHandler.ports)
        status, res = self.fetch(peer + "/echo", method="POST", body="posted")
        self.assertEqual((201, "posted"), (res["status"], res["body"]))
        status, res = self.fetch(peer + "/close")
        self.assertEqual("until the end", res["body"])
        status, res = self.fetch(peer + "/missing")
        self.assertEqual(404, res["status"])

    def test_the_client_times_out_and_reports_errors(self):
        peer = "http://127.0.0.1:%d" % self.peer.server_address[1]
        status, res = self.fetch(peer + "/slow", timeout="1")
        self.assertEqual((502, "timeout"), (status, res["error"]))
        status, res = self.fetch("http://127.0.0.1:1/")
        self.assertEqual(502, status)
        self.assertIn("refused", res["error"])
        status, res = self.fetch("https://127.0.0.1/")
        self.assertIn("not supported", res["error"])


if __name__ == "__main__":
    unittest.main(verbosity=2, warnings="ignore")
