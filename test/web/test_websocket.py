"""WebSocket both ways against an independent implementation
(python3-websockets), and raw frames where the test needs to see or break
the framing itself."""
import asyncio
import base64
import hashlib
import http.client
import json
import os
import re
import struct
import threading
import time
import unittest
import urllib.parse

import websockets

from webnode import Node, SANITIZED, SRC, connect, wait_for

MAX_MESSAGE = 100000


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


class RawWebSocket:
    """A client that writes and reads frames byte for byte."""

    def __init__(self, port):
        self.s = connect(port)
        key = base64.b64encode(os.urandom(16))
        self.s.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
        self.buf = b""
        head = self.read_until(b"\r\n\r\n")
        accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        assert head.startswith(b"HTTP/1.1 101 "), head
        assert b"Sec-WebSocket-Accept: " + accept in head, head

    def read_until(self, mark):
        while mark not in self.buf:
            self.fill()
        at = self.buf.index(mark) + len(mark)
        head, self.buf = self.buf[:at], self.buf[at:]
        return head

    def fill(self):
        b = self.s.recv(65536)
        if not b:
            raise EOFError("closed")
        self.buf += b

    def read_exact(self, n):
        while len(self.buf) < n:
            self.fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def frame(self, opcode, payload, fin=True, mask=True, rsv=0):
        b0 = (0x80 if fin else 0) | rsv << 4 | opcode
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", b0, (0x80 if mask else 0) | n)
        elif n < 65536:
            head = struct.pack("!BBH", b0, (0x80 if mask else 0) | 126, n)
        else:
            head = struct.pack("!BBQ", b0, (0x80 if mask else 0) | 127, n)
        if not mask:
            return head + payload
        key = os.urandom(4)
        return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))

    def send(self, opcode, payload, **kw):
        self.s.sendall(self.frame(opcode, payload, **kw))

    def recv_frame(self):
        """fin, opcode, payload of the next frame (the server never masks)."""
        b0, b1 = self.read_exact(2)
        self.mask_bit = b1 & 0x80
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self.read_exact(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self.read_exact(8))[0]
        return bool(b0 & 0x80), b0 & 0x0F, self.read_exact(n)

    def close_code(self):
        """The code of the close frame that comes next (data frames skipped)."""
        while True:
            fin, opcode, payload = self.recv_frame()
            if opcode == 8:
                return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None


class WebSocketServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = Node("s_web", {"web_static": SRC + "/test/web/static", "web_ws_max": MAX_MESSAGE})
        cls.port = cls.node.port("web: listening on 127.0.0.1:")
        cls.url = "ws://127.0.0.1:%d/ws" % cls.port

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()

    def test_messages_fragments_and_pings_with_websockets(self):
        async def go():
            async with websockets.connect(self.url, max_size=None) as ws:
                await ws.send("text é")
                self.assertEqual("text é", await ws.recv())
                await ws.send(b"\x00\xffbinary")
                self.assertEqual(b"\x00\xffbinary", await ws.recv())
                await ws.send(["frag", "mented ", "text"])  # three frames, one message
                self.assertEqual("fragmented text", await ws.recv())
                await ws.send("x" * MAX_MESSAGE)  # exactly the maximum
                self.assertEqual(MAX_MESSAGE, len(await ws.recv()))
                pong = await ws.ping(b"are you there")
                await asyncio.wait_for(pong, 10)
                await ws.send("close 4001 going")
                with self.assertRaises(websockets.ConnectionClosed) as cm:
                    await ws.recv()
                self.assertEqual((4001, "going"), (cm.exception.rcvd.code, cm.exception.rcvd.reason))
        run(go())

    def test_the_server_fragments_and_pings(self):
        raw = RawWebSocket(self.port)
        raw.send(1, b"fragment 4 abcdefghij")
        frames = [raw.recv_frame() for _ in range(3)]
        self.assertEqual([(False, 1, b"abcd"), (False, 0, b"efgh"), (True, 0, b"ij")], frames)
        self.assertFalse(raw.mask_bit, "a server never masks")
        raw.send(1, b"ping hello")
        self.assertEqual((True, 9, b"hello"), raw.recv_frame())
        raw.send(10, b"hello")  # the pong, which the server takes quietly
        raw.send(9, b"p1")      # and our own ping
        self.assertEqual((True, 10, b"p1"), raw.recv_frame())

    def test_a_peer_that_closes_is_answered_and_reported(self):
        async def go():
            ws = await websockets.connect(self.url)
            await ws.close(4002, "bye")
            self.assertEqual(4002, ws.close_code)
        run(go())
        self.assertTrue(wait_for(lambda: "ws: closed 4002 bye" in self.node.log()), self.node.log())

    def test_protocol_violations_close_with_the_right_code(self):
        cases = [
            ("invalid UTF-8 text", dict(opcode=1, payload=b"ok \xff\xfe"), 1007),
            ("UTF-8 broken across fragments", None, 1007),
            ("overlong encoding", dict(opcode=1, payload=b"\xc0\xaf"), 1007),
            ("surrogate", dict(opcode=1, payload=b"\xed\xa0\x80"), 1007),
            ("message too big", dict(opcode=2, payload=b"b" * (MAX_MESSAGE + 1)), 1009),
            ("unmasked client frame", dict(opcode=1, payload=b"plain", mask=False), 1002),
            ("reserved bits", dict(opcode=1, payload=b"x", rsv=4), 1002),
            ("unknown opcode", dict(opcode=3, payload=b"x"), 1002),
            ("fragmented ping", dict(opcode=9, payload=b"x", fin=False), None),
            ("ping over 125 bytes", dict(opcode=9, payload=b"p" * 126), None),
        ]
        for name, frame, code in cases:
            with self.subTest(name):
                raw = RawWebSocket(self.port)
                if frame is None:
                    raw.send(1, b"caf\xc3", fin=False)
                    raw.send(0, b"\x28", fin=True)
                else:
                    raw.send(**frame)
                got = raw.close_code()
                if code is None:
                    self.assertIn(got, (None, 1002))  # failed: with or without a code
                else:
                    self.assertEqual(code, got)

    def test_a_handshake_that_is_not_one_is_refused(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request("GET", "/ws")
        r = c.getresponse()
        r.read()
        self.assertEqual(426, r.status)
        c.request("GET", "/ws", headers={"Upgrade": "websocket", "Connection": "Upgrade",
                                         "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": "short"})
        r = c.getresponse()
        r.read()
        self.assertEqual(400, r.status)

    def test_a_sender_that_drains_waits_for_a_slow_reader(self):
        raw = RawWebSocket(self.port)
        raw.s.setsockopt(__import__("socket").SOL_SOCKET, __import__("socket").SO_RCVBUF, 65536)
        before = self.node.rss_kib()
        raw.send(1, b"drainflood 1000 65536")  # 64 MiB, waiting for us after each message
        time.sleep(2)
        log = self.node.log()
        sent = [int(n) for n in re.findall(r"ws: flood sent (\d+)", log)]
        self.assertLess(max(sent, default=0), 1000, "the sender did not wait for the reader")
        if not SANITIZED:
            self.assertLess(self.node.rss_kib() - before, 32 * 1024)
        got = 0
        while got < 1000:
            fin, opcode, payload = raw.recv_frame()
            self.assertEqual((True, 2, 65536), (fin, opcode, len(payload)))
            got += 1
        self.assertTrue(wait_for(lambda: "ws: flood done" in self.node.log()))


class WebSocketClient(unittest.TestCase):
    """The node's websocket.connect against a websockets server."""

    @classmethod
    def setUpClass(cls):
        cls.received = []
        cls.loop = asyncio.new_event_loop()
        ready = threading.Event()

        async def handler(ws, path):
            async for message in ws:
                cls.received.append(message)
                if message == "fragments please":
                    await ws.send(["from ", "the ", "server"])
                elif message == "close please":
                    await ws.close(4003, "asked")
                else:
                    await ws.send(message)

        async def main():
            cls.server = await websockets.serve(handler, "127.0.0.1", 0)
            ready.set()
            await asyncio.Future()

        threading.Thread(target=lambda: cls.loop.run_until_complete(main()), daemon=True).start()
        ready.wait(30)
        cls.peer_port = cls.server.sockets[0].getsockname()[1]
        cls.node = Node("s_web", {"web_static": SRC + "/test/web/static"})
        cls.port = cls.node.port("web: listening on 127.0.0.1:")

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()

    def client(self, **query):
        query.setdefault("url", "ws://localhost:%d/" % self.peer_port)
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request("GET", "/wsclient?" + urllib.parse.urlencode(query))
        r = c.getresponse()
        return r.status, json.loads(r.read())

    def test_the_client_talks_to_an_independent_server(self):
        self.assertEqual((200, {"data": "hello", "kind": "text"}), self.client(send="hello"))
        self.assertEqual((200, {"data": "bin", "kind": "binary"}), self.client(send="bin", binary=1))
        # Sent in frames of 3 bytes; the server sees one message.
        self.assertEqual((200, {"data": "a fragmented hello", "kind": "text"}),
                         self.client(send="a fragmented hello", fragment=3))
        self.assertIn("a fragmented hello", self.received)
        self.assertEqual((200, {"data": "from the server", "kind": "text"}), self.client(send="fragments please"))
        status, res = self.client(send="close please")
        self.assertEqual(200, status)
        self.assertNotIn("data", res)

    def test_the_client_reports_a_failed_handshake(self):
        status, res = self.client(url="ws://127.0.0.1:%d/hello" % self.port, send="x")
        self.assertEqual(502, status)
        self.assertIn("answered 200", res["error"])
        status, res = self.client(url="wss://127.0.0.1/", send="x")
        self.assertIn("not supported", res["error"])


if __name__ == "__main__":
    unittest.main(verbosity=2, warnings="ignore")
