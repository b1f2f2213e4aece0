"""proxy end to end: real local clients (curl, nc, sockets) through the real ovra proxy and the
devserver's proxy channel to real servers on loopback."""
import hashlib
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

from harness import OVRA, E2ETest, first_line

LOG_LINE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
SHUTDOWN = "\nShutting down...\n"

# An echo server in a process of its own, so that it does not share the test's interpreter lock
# with the clients. It prints its port, then echoes every connection until the client ends its
# sending side, and closes it.
ECHO_SERVER = r"""
import socket, threading
def handle(c):
    buf = bytearray(1 << 18)
    view = memoryview(buf)
    with c:
        try:
            while True:
                n = c.recv_into(buf)
                if not n:
                    break
                c.sendall(view[:n])
        except OSError:
            pass
lst = socket.create_server(("127.0.0.1", 0), backlog=1024)
print(lst.getsockname()[1], flush=True)
while True:
    c, _ = lst.accept()
    threading.Thread(target=handle, args=(c,), daemon=True).start()
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def recv_all(sock, timeout=20):
    """Everything until the peer ends the connection (a reset counts as the end)."""
    sock.settimeout(timeout)
    out = bytearray()
    while True:
        try:
            chunk = sock.recv(1 << 16)
        except ConnectionResetError:
            break
        if not chunk:
            break
        out += chunk
    return bytes(out)


def wait_until(cond, timeout=20, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()


class ProxyProcess:
    """`ovra proxy SPEC` with its standard error in a file (a long-running logger must never block
    on a full pipe)."""

    def __init__(self, test, spec):
        self.err_path = os.path.join(test.tmp, "proxy-%d.err" % free_port())
        self.errf = open(self.err_path, "w")
        self.proc = subprocess.Popen([OVRA, "proxy", spec], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.errf, env=test.env, text=True)
        self.line = first_line(self.proc)
        test.addCleanup(self.kill)

    @property
    def pid(self):
        return self.proc.pid

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def stop(self, sig=signal.SIGINT, timeout=30):
        self.proc.send_signal(sig)
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.errf.close()


class ProxyTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.login()
        self.ok("create", "box")

    def proxy(self, target_port, host="127.0.0.1"):
        port = free_port()
        p = ProxyProcess(self, "%d:%s:%d" % (port, host, target_port))
        self.assertEqual(p.line, "Listening on port %d, forwarding to %s:%d in VM box\n" % (port, host, target_port))
        return p, port

    def echo_server(self):
        proc = subprocess.Popen([sys.executable, "-c", ECHO_SERVER], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stdout.close()))
        return int(first_line(proc))

    def http_server(self, folder):
        port = free_port()
        proc = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory", folder,
                                 str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (proc.kill(), proc.wait()))

        def up():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False
        self.assertTrue(wait_until(up))
        return port

    def site(self, size=3 << 20):
        folder = os.path.join(self.tmp, "site")
        os.makedirs(folder)
        body = os.urandom(size)
        with open(os.path.join(folder, "blob.bin"), "wb") as f:
            f.write(body)
        return folder, body

    def test_http_through_the_tunnel_on_loopback_only(self):
        folder, body = self.site()
        p, port = self.proxy(self.http_server(folder))
        for _ in range(3):
            got = subprocess.run(["curl", "-sS", "--fail", "http://127.0.0.1:%d/blob.bin" % port],
                                 capture_output=True, timeout=60)
            self.assertEqual(got.returncode, 0, got.stderr)
            self.assertEqual(hashlib.sha256(got.stdout).hexdigest(), hashlib.sha256(body).hexdigest())
        # The listener is on 127.0.0.1 alone: nothing else on the machine listens on that port.
        listening = []
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                for row in f.read().splitlines()[1:]:
                    local, state = row.split()[1], row.split()[3]
                    addr, hexport = local.rsplit(":", 1)
                    if state == "0A" and int(hexport, 16) == port:
                        listening.append(addr)
        self.assertEqual(listening, ["0100007F"])
        self.assertEqual(p.stop(), 0)
        self.assertEqual(p.stderr(), SHUTDOWN)

    def test_reply_after_half_close_with_nc(self):
        folder, body = self.site()
        p, port = self.proxy(self.http_server(folder))
        # nc ends its sending side once the request is written (-N) and reads the reply to its end.
        got = subprocess.run("printf 'GET /blob.bin HTTP/1.0\\r\\n\\r\\n' | nc -N localhost %d" % port,
                             shell=True, capture_output=True, timeout=60)
        self.assertEqual(got.returncode, 0, got.stderr)
        head, _, rest = got.stdout.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200"), head)
        self.assertEqual(len(rest), len(body))
        self.assertTrue(rest == body)
        self.assertEqual(p.stop(), 0)

    def test_half_close_reaches_the_target_and_nothing_stays_behind(self):
        # 200 connections at once, each sending 1 MiB of random bytes to an echo server and ending
        # its sending side: every byte comes back, and once the clients are gone the proxy and the
        # devserver hold exactly the descriptors they held before.
        echo = self.echo_server()
        p, port = self.proxy(echo)

        def counts():
            return fd_count(p.pid), fd_count(self.server.proc.pid)
        # A first connection, so that whatever either side sets up once (the devserver's event loop
        # for target connections) is there before counting: the proxy is back to its count, and
        # the devserver's has stayed the same for half a second.
        initial = counts()
        with socket.create_connection(("127.0.0.1", port)) as c:
            c.sendall(b"warm-up")
            c.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_all(c), b"warm-up")
        self.assertTrue(wait_until(lambda: counts()[0] == initial[0]))
        seen = [counts()]

        def settled():
            seen.append(counts())
            return len(seen) > 10 and len(set(seen[-10:])) == 1
        self.assertTrue(wait_until(settled))
        before = counts()
        size, conns = 1 << 20, 200
        results = []

        def one():
            data = os.urandom(size)
            with socket.create_connection(("127.0.0.1", port)) as s:
                def send():
                    s.sendall(data)
                    s.shutdown(socket.SHUT_WR)
                sender = threading.Thread(target=send)
                sender.start()
                got = recv_all(s, timeout=120)  # to the end: the target's close comes back as exit
                sender.join()
            results.append(hashlib.sha256(got).digest() == hashlib.sha256(data).digest())
        clients = [threading.Thread(target=one) for _ in range(conns)]
        for c in clients:
            c.start()
        for c in clients:
            c.join()
        self.assertEqual(results.count(True), conns)
        self.assertTrue(wait_until(lambda: counts() == before), "descriptors before %s, now %s" % (before, counts()))
        self.assertEqual(p.stop(), 0)
        self.assertEqual(p.stderr(), SHUTDOWN)

    def test_upload_to_a_slow_target_arrives_whole(self):
        # The target starts reading only after a while, so the devserver holds the client back
        # (its queue for the target fills); every byte still arrives, in order.
        lst = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(lst.close)

        def slow_sink():
            c, _ = lst.accept()
            with c:
                time.sleep(1)
                digest, buf = hashlib.sha256(), bytearray(1 << 20)
                while True:
                    n = c.recv_into(buf)
                    if not n:
                        break
                    digest.update(memoryview(buf)[:n])
                c.sendall(digest.hexdigest().encode())
        threading.Thread(target=slow_sink, daemon=True).start()
        p, port = self.proxy(lst.getsockname()[1])
        data = os.urandom(32 << 20)
        with socket.create_connection(("127.0.0.1", port)) as c:
            c.sendall(data)
            c.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_all(c, timeout=60).decode(), hashlib.sha256(data).hexdigest())
        self.assertEqual(p.stop(), 0)
        self.assertEqual(p.stderr(), SHUTDOWN)

    def test_unreachable_target_and_service_going_away(self):
        target = free_port()
        p, port = self.proxy(target)
        # Nothing listens on the target yet: the service closes the channel, the client sees its
        # connection end, the listener stays.
        with socket.create_connection(("127.0.0.1", port)) as c:
            self.assertEqual(recv_all(c), b"")
        echo_port = self.echo_server()
        p2, port2 = self.proxy(echo_port)
        with socket.create_connection(("127.0.0.1", port2)) as c:
            c.sendall(b"ping")
            self.assertEqual(c.recv(4), b"ping")
            # The devserver goes away mid-connection.
            self.server.proc.kill()
            self.server.proc.wait()
            self.assertEqual(recv_all(c), b"")
        # Still listening; each new connection is accepted, logged and closed.
        with socket.create_connection(("127.0.0.1", port2)) as c:
            self.assertEqual(recv_all(c), b"")
        self.assertTrue(wait_until(lambda: "WebSocket connect error" in p2.stderr()))
        self.assertRegex(p2.stderr(), r"^%sWebSocket connect error: .+\n$" % LOG_LINE)
        self.assertIsNone(p2.proc.poll())
        self.assertEqual(p2.stop(signal.SIGTERM), 0)
        self.assertEqual(p.stop(), 0)

    def test_sigint_with_idle_and_busy_connections(self):
        # One target server, told by each connection's first line what to do: nothing (idle),
        # send without end (flood), or never read (sink).
        lst = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(lst.close)
        held = []

        def serve():
            while True:
                try:
                    s, _ = lst.accept()
                except OSError:
                    return
                held.append(s)
                threading.Thread(target=behave, args=(s,), daemon=True).start()

        def behave(s):
            try:
                mode = s.recv(6)
                if mode == b"flood\n":
                    while True:
                        s.sendall(b"x" * 65536)
            except OSError:
                pass
        threading.Thread(target=serve, daemon=True).start()
        p, port = self.proxy(lst.getsockname()[1])

        idle = socket.create_connection(("127.0.0.1", port))
        idle.sendall(b"idle\n\n")
        flood = socket.create_connection(("127.0.0.1", port))
        flood.sendall(b"flood\n")
        flood.recv(1)  # data flows, and is then left unread
        sink = socket.create_connection(("127.0.0.1", port))
        sink.sendall(b"sink\n\n")
        stuck = threading.Thread(target=lambda: self._send_forever(sink), daemon=True)
        stuck.start()
        self.assertTrue(wait_until(lambda: len(held) == 3))
        time.sleep(0.5)  # the flood fills the buffers on its way, the sink's sends back up

        self.assertEqual(p.stop(signal.SIGINT), 0)
        self.assertEqual(p.stderr(), SHUTDOWN)
        for c in (idle, flood, sink):
            recv_all(c)  # ends: the proxy closed every local connection
            c.close()
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port)).close()

    @staticmethod
    def _send_forever(sock):
        try:
            while True:
                sock.sendall(b"y" * 65536)
        except OSError:
            pass

    def test_second_proxy_on_the_same_port_fails(self):
        p, port = self.proxy(free_port())
        err, out = self.fails("proxy", "%d:80" % port)
        self.assertEqual(out, "")
        self.assertEqual(err, "listen on port %d: listen tcp 127.0.0.1:%d: bind: address already in use" % (port, port))
        self.assertEqual(p.stop(), 0)

    def test_failing_accept_backs_off_and_recovers(self):
        echo = self.echo_server()
        p, port = self.proxy(echo)
        first = socket.create_connection(("127.0.0.1", port))
        first.sendall(b"a")
        self.assertEqual(first.recv(1), b"a")
        # Every descriptor the proxy may have is now in use: the next accept fails (EMFILE) for as
        # long as the limit stays.
        fds = sorted(int(n) for n in os.listdir("/proc/%d/fd" % p.pid))
        self.assertEqual(fds, list(range(len(fds))), "descriptors are not dense")
        _, hard = resource.prlimit(p.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(p.pid, resource.RLIMIT_NOFILE, (len(fds), hard))
        waiting = socket.create_connection(("127.0.0.1", port))
        waiting.sendall(b"b")
        self.assertTrue(wait_until(lambda: "Accept error" in p.stderr()))
        time.sleep(2)
        lines = p.stderr().splitlines()
        for line in lines:
            self.assertRegex(line, r"^%sAccept error: accept tcp 127\.0\.0\.1:%d: accept4: too many open files$"
                             % (LOG_LINE, port))
        # Retried after pauses that grow (5 ms doubling to 1 s): about ten attempts in two seconds,
        # where an immediate retry would log tens of thousands.
        self.assertLess(len(lines), 40, lines[:5])
        resource.prlimit(p.pid, resource.RLIMIT_NOFILE, (hard, hard))
        waiting.settimeout(20)
        self.assertEqual(waiting.recv(1), b"b")
        for c in (first, waiting):
            c.close()
        self.assertEqual(p.stop(), 0)


if __name__ == "__main__":
    unittest.main()
