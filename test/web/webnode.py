"""A node process for the web tests: its own temp folder, a generated
configuration, its log read back, killed when the test is done.

The build and source folders come from ORVANE_BUILD_DIR and
ORVANE_SOURCE_DIR (set by CTest)."""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BUILD = os.environ.get("ORVANE_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
SRC = os.environ.get("ORVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))


def wait_for(cond, seconds=30):
    """Polls until cond() is true or the time is up; a bound on how long a
    broken node can keep a test waiting, never a timing assertion."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(0.02)
    return cond()


class Node:
    def __init__(self, start, extra=None, services=()):
        self.dir = tempfile.mkdtemp(prefix="orvane-web-")
        self.log_path = os.path.join(self.dir, "log")
        paths = [SRC + "/service/?.lua", SRC + "/test/web/?.lua"] + [p + "/?.lua" for p in services]
        config = {
            "thread": 4,
            "cpath": BUILD + "/cservice/?.so",
            "logger": self.log_path,
            "bootstrap": "orlua bootstrap",
            "start": start,
            "luaservice": ";".join(paths),
            "lua_path": SRC + "/lualib/?.lua",
            "lua_cpath": BUILD + "/luaclib/?.so",
            "lualoader": SRC + "/lualib/loader.lua",
        }
        config.update(extra or {})
        with open(os.path.join(self.dir, "config"), "w") as f:
            for k, v in config.items():
                if v is None:
                    continue
                f.write("%s = %s\n" % (k, v if isinstance(v, (int, float)) else '"%s"' % v))
        self.out = open(os.path.join(self.dir, "stdout"), "w")
        self.proc = subprocess.Popen([BUILD + "/orvane", os.path.join(self.dir, "config")], cwd=self.dir,
                                     stdout=self.out, stderr=subprocess.STDOUT)

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def port(self, what, seconds=30):
        """The port after `what` ("web: listening on 127.0.0.1:") in the log."""
        pattern = re.escape(what) + r"(\d+)"
        m = wait_for(lambda: re.search(pattern, self.log()), seconds)
        if not m:
            raise AssertionError("no '%s' in the log:\n%s" % (what, self.log()))
        return int(m.group(1))

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return -1

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


# Memory bounds are checked on the node's own allocator only: a
# sanitizer's allocator keeps freed blocks in quarantine.
SANITIZED = os.environ.get("ORVANE_SANITIZE", "") != ""


def connect(port, timeout=30):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


def recv_until_closed(s, limit=1 << 24):
    """Everything the peer sends until it closes (or the socket times out);
    the socket is closed then."""
    chunks = []
    total = 0
    while total < limit:
        try:
            b = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not b:
            break
        chunks.append(b)
        total += len(b)
    s.close()
    return b"".join(chunks)
