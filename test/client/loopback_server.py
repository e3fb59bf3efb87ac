"""Loopback peer for the client.socket tests.

Prints two ports: one it listens on and one bound without listening (so a
connection to it is refused). Serves one connection, one command a line:
  big N    reply with N bytes of a fixed pattern
  data N   read N bytes, reply "ok <count> <sha1 hex>" and a line feed
  pause MS read nothing for MS milliseconds
  close    close the connection and end
Every wait is bounded, so the server always ends by itself.
"""
import hashlib
import socket
import time

srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.bind(("127.0.0.1", 0))
srv.listen(1)
refused = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
refused.bind(("127.0.0.1", 0))
print(srv.getsockname()[1], refused.getsockname()[1], flush=True)

srv.settimeout(300)
conn, _ = srv.accept()
conn.settimeout(300)
reader = conn.makefile("rb")
while True:
    line = reader.readline()
    if not line:
        break
    cmd = line.split()
    if cmd[0] == b"big":
        conn.sendall(bytes((i * 7 + 3) % 256 for i in range(int(cmd[1]))))
    elif cmd[0] == b"data":
        data = reader.read(int(cmd[1]))
        conn.sendall(b"ok %d %s\n" % (len(data), hashlib.sha1(data).hexdigest().encode()))
    elif cmd[0] == b"pause":
        time.sleep(int(cmd[1]) / 1000)
    elif cmd[0] == b"close":
        break
conn.close()
