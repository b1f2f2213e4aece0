"""Every command through a real HTTP proxy (tinyproxy) against the devserver, over HTTP and HTTPS,
without and with Basic credentials; refusing proxies; loopback and no_proxy going direct.

The client never proxies loopback, and it decides that on the host name as written ("localhost",
127.0.0.0/8, ::1), without resolving it. So the tests name the devserver by another name of this
machine that resolves to a loopback address (its host name, as /etc/hosts lists it): the client
takes it for a remote host and asks the proxy for a tunnel, and the proxy, which resolves it,
reaches the devserver on loopback. Nothing leaves the machine."""
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest

from harness import OVRA, E2ETest, stop_process
from ptyrun import PtyProcess

TINYPROXY = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
DETACH = b"\x1e"


def loopback_alias():
    """(name, address): a name of this machine, not "localhost", that resolves to exactly one
    loopback address; (None, None) when there is none."""
    for name in (socket.gethostname(), socket.getfqdn()):
        low = name.rstrip(".").lower()
        if not low or low == "localhost" or low.endswith(".localhost") or re.fullmatch(r"[\d.]+|.*:.*", low):
            continue
        try:
            addrs = {i[4][0] for i in socket.getaddrinfo(name, None, socket.AF_INET, socket.SOCK_STREAM)}
        except OSError:
            continue
        if len(addrs) == 1 and next(iter(addrs)).startswith("127."):
            return name, next(iter(addrs))
    return None, None


ALIAS, ALIAS_ADDR = loopback_alias()
USER, PASSWORD = "ovra-user", "s3cret"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Tinyproxy:
    """tinyproxy on a loopback port, logging every connection and request."""

    def __init__(self, folder, basic_auth=False, connect_ports=()):
        self.log = os.path.join(folder, "tinyproxy.log")
        conf = os.path.join(folder, "tinyproxy.conf")
        for _ in range(5):  # a port picked free may be taken before tinyproxy binds it
            self.port = free_port()
            lines = ["Port %d" % self.port, "Listen 127.0.0.1", "Timeout 600", 'LogFile "%s"' % self.log,
                     "LogLevel Info", "MaxClients 100", "Allow 127.0.0.1", "DisableViaHeader Yes"]
            if basic_auth:
                lines.append("BasicAuth %s %s" % (USER, PASSWORD))
            lines += ["ConnectPort %d" % p for p in connect_ports]  # none listed: every port
            with open(conf, "w") as f:
                f.write("\n".join(lines) + "\n")
            self.proc = subprocess.Popen([TINYPROXY, "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE)
            if self._listening():
                return
            self.stop()
        raise RuntimeError("tinyproxy did not start: %s" % self.proc.stderr.read().decode(errors="replace"))

    def _listening(self):
        deadline = time.time() + 10
        while time.time() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def url(self, user=None, password=None):
        creds = "%s:%s@" % (user, password) if user else ""
        return "http://%s127.0.0.1:%d" % (creds, self.port)

    def connects(self):
        """The targets of the CONNECT requests logged so far."""
        try:
            with open(self.log) as f:
                return re.findall(r"Request \(file descriptor \d+\): CONNECT (\S+) HTTP/1\.1", f.read())
        except FileNotFoundError:
            return []

    def stop(self):
        stop_process(self.proc)
        self.proc.stderr.close()


@unittest.skipUnless(ALIAS, "no name of this machine resolves to a loopback address")
class ProxyBase(E2ETest):
    basic_auth = False
    cert_names = (ALIAS,) if ALIAS else ()
    devserver_args = ("--listen", "%s:0" % ALIAS_ADDR) if ALIAS else ()

    def setUp(self):
        super().setUp()
        self.direct_url = self.server.url
        port = self.server.url.rsplit(":", 1)[1]
        self.target = "%s:%s" % (ALIAS, port)
        self.env["OVRA_API_URL"] = "%s://%s" % ("https" if self.tls else "http", self.target)
        self.proxy = Tinyproxy(self.tmp, basic_auth=self.basic_auth)
        self.addCleanup(self.proxy.stop)
        for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"):
            self.env.pop(name, None)
        url = self.proxy.url(USER, PASSWORD) if self.basic_auth else self.proxy.url()
        # Each scheme reads its own variable; the spellings alternate so both are exercised.
        if self.tls:
            self.env["HTTPS_PROXY" if self.basic_auth else "https_proxy"] = url
        else:
            self.env["HTTP_PROXY" if self.basic_auth else "http_proxy"] = url

    def tunnelled(self, *args, **kw):
        """Runs a command that must succeed and must have gone through the proxy."""
        before = len(self.proxy.connects())
        out = self.ok(*args, **kw)
        connects = self.proxy.connects()[before:]
        self.assertTrue(connects, "ovra %s did not use the proxy" % " ".join(args))
        self.assertEqual(set(connects), {self.target})
        return out


class Through(ProxyBase):
    """Every REST command, login, and every channel command through the proxy."""

    def test_rest_commands(self):
        self.fake_browser()
        self.assertIn("Login successful!", self.tunnelled("login"))
        out = self.tunnelled("create", "web1")
        self.assertRegex(out, r"Created ovra web1 \(web1\) with CID \d+\n")
        self.assertRegex(self.tunnelled("list"), r"\nweb1  web1  \d+ +running +\S+\n$")
        self.assertRegex(self.tunnelled("ls"), r"\nweb1  web1 ")
        self.assertIn("Status:  running\n", self.tunnelled("get", "web1"))
        self.tunnelled("console", "web1")
        self.assertEqual(self.tunnelled("pause"), "Ovra web1 paused\n")
        self.assertEqual(self.tunnelled("resume"), "Ovra web1 resumed\n")
        self.assertEqual(self.tunnelled("suspend"), "Ovra web1 suspended\n")
        self.assertEqual(self.tunnelled("resume"), "Ovra web1 resumed\n")
        self.assertEqual(self.tunnelled("reboot"), "Ovra web1 rebooting\n")
        self.assertTrue(self.tunnelled("reports").startswith("[1] "))
        self.tunnelled("status")
        self.assertRegex(self.tunnelled("images"), r"^NAME +SIZE +PATH\n")
        self.assertEqual(self.tunnelled("password", "--set", "pw1"), "Password reset for ovra web1\nNew password: pw1\n")
        self.assertEqual(self.tunnelled("password"), "Password for ovra web1: pw1\n")
        self.assertEqual(self.tunnelled("sessions"), "No active sessions\n")
        self.assertEqual(self.tunnelled("delete", "web1"), "Deleted ovra web1\n")
        self.assertEqual(self.tunnelled("list"), "No ovras found\n")

    def test_shell_and_exec(self):
        self.login()
        self.ok("create", "box")
        self.env["SHELL"] = "/bin/sh"
        before = len(self.proxy.connects())
        self.assertEqual(self.ovra("exec", "--", "echo out; echo err >&2; exit 7"), (7, "out\nerr\n", ""))
        self.assertEqual(self.ovra("exec", "--", "head", "-c", "5", input="abcdefgh"), (0, "abcde", ""))
        # exec checks nothing over REST first: each run is one channel, so one tunnel.
        self.assertEqual(self.proxy.connects()[before:], [self.target] * 2)

        sh = PtyProcess([OVRA, "shell", "-s", "main"], env=self.env)
        self.addCleanup(sh.close)
        sh.expect("# ")
        sh.send("echo through-the-pro''xy\r")
        sh.expect("through-the-proxy\r\n")
        sh.send(DETACH)
        sh.expect("[Session detached. Reconnect with: ovra shell --attach -s main]")
        self.assertEqual(sh.wait(), 0)
        # The shell's check of the ovra and its channel: two tunnels.
        self.assertEqual(self.proxy.connects()[before:], [self.target] * 4)
        self.assertRegex(self.tunnelled("sessions"), r"\nmain +")
        self.assertEqual(self.tunnelled("sessions", "kill", "main"), 'Session "main" killed\n')

    def test_channel_commands(self):
        """proxy, sync both ways, backup and restore: each channel dials through the tunnel."""
        self.login()
        self.ok("create", "box")
        root = os.path.join(self.data, "vms", "box", "root")

        local = os.path.join(self.tmp, "site")
        os.makedirs(os.path.join(local, "sub"))
        files = {"a.txt": b"alpha\n", os.path.join("sub", "b.bin"): os.urandom(100000)}
        for name, data in files.items():
            with open(os.path.join(local, name), "wb") as f:
                f.write(data)
        # Each of these commands is its channel alone (no REST call first), so one tunnel each
        # shows that the channel itself went through the proxy.
        def one_tunnel(*args):
            before = len(self.proxy.connects())
            self.tunnelled(*args)
            self.assertEqual(len(self.proxy.connects()) - before, 1, args)

        one_tunnel("sync", local, "vm:site")
        for name, data in files.items():
            with open(os.path.join(root, "site", name), "rb") as f:
                self.assertEqual(f.read(), data)
        back = os.path.join(self.tmp, "back")
        one_tunnel("sync", "vm:site", back)
        for name, data in files.items():
            with open(os.path.join(back, name), "rb") as f:
                self.assertEqual(f.read(), data)

        bak = os.path.join(self.tmp, "box.bak")
        one_tunnel("backup", "-o", bak)
        shutil.rmtree(os.path.join(root, "site"))
        one_tunnel("restore", "-i", bak)
        with open(os.path.join(root, "site", "a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"alpha\n")

        # A forwarded connection opens its own channel, so its tunnel shows up as it is used.
        with socket.create_server(("127.0.0.1", 0)) as target:
            port = free_port()
            before = len(self.proxy.connects())
            p = subprocess.Popen([OVRA, "proxy", "%d:127.0.0.1:%d" % (port, target.getsockname()[1])],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 env=self.env, text=True)
            try:
                self.assertTrue(p.stdout.readline().startswith("Listening on port %d" % port))
                with socket.create_connection(("127.0.0.1", port), timeout=20) as c:
                    target.settimeout(20)
                    conn, _ = target.accept()
                    with conn:
                        c.sendall(b"ping")
                        self.assertEqual(conn.recv(4), b"ping")
                        conn.sendall(b"pong")
                        self.assertEqual(c.recv(4), b"pong")
                self.assertEqual(set(self.proxy.connects()[before:]), {self.target})
                self.assertTrue(self.proxy.connects()[before:])
            finally:
                p.send_signal(signal.SIGINT)
                p.wait(timeout=30)
                p.stdout.close()


class ThroughWithCredentials(Through):
    basic_auth = True


class ThroughOverTls(Through):
    tls = True


class ThroughOverTlsWithCredentials(Through):
    tls = True
    basic_auth = True


class Refusals(ProxyBase):
    """A proxy that refuses, named with its status; loopback and no_proxy going direct."""
    basic_auth = True

    def test_refusing_proxy_is_named(self):
        self.login_direct()
        refused = "proxy %s refused CONNECT to %s: " % (self.proxy.url(), self.target)
        # tinyproxy asks for credentials with 407 and turns wrong ones away with 401.
        for url, status in ((self.proxy.url(), "407 Proxy Authentication Required"),
                            (self.proxy.url(USER, "wrong"), "401 Unauthorized")):
            err, _ = self.fails("list", env={"HTTP_PROXY": url})
            self.assertEqual(err, 'request failed: Get "http://%s/api/v1/vms": %s%s' % (self.target, refused, status))
        err, _ = self.fails("exec", "-v", "box", "--", "true", env={"HTTP_PROXY": self.proxy.url()})
        self.assertEqual(err, "connect: %s407 Proxy Authentication Required" % refused)

        folder = os.path.join(self.tmp, "strict")
        os.makedirs(folder)
        strict = Tinyproxy(folder, connect_ports=(443,))
        self.addCleanup(strict.stop)
        err, _ = self.fails("get", "x", env={"HTTP_PROXY": strict.url()})
        self.assertEqual(err, 'request failed: Get "http://%s/api/v1/vms/x": proxy %s refused CONNECT to %s: '
                              '403 Access violation' % (self.target, strict.url(), self.target))

        self.server.stop()  # the proxy cannot reach the service
        err, _ = self.fails("list")
        self.assertEqual(err, 'request failed: Get "http://%s/api/v1/vms": %s500 Unable to connect'
                         % (self.target, refused))
        err, _ = self.fails("list", env={"HTTP_PROXY": "http://127.0.0.1:1"})
        self.assertEqual(err, 'request failed: Get "http://%s/api/v1/vms": proxy http://127.0.0.1:1: '
                              'dial tcp 127.0.0.1:1: connect: connection refused' % self.target)

    def test_loopback_and_no_proxy_go_direct(self):
        self.login_direct()
        self.ok("create", "box", env={"OVRA_API_URL": self.direct_url})
        port = self.direct_url.rsplit(":", 1)[1]
        loopback = [self.direct_url]
        if ALIAS_ADDR == "127.0.0.1":
            loopback.append("http://localhost:%s" % port)
        for url in loopback:
            self.assertIn("box", self.ok("list", env={"OVRA_API_URL": url}))
            self.assertEqual(self.ovra("exec", "--", "echo direct", env={"OVRA_API_URL": url}), (0, "direct\n", ""))
        # When no_proxy exempts the name, the client resolves it itself.
        for no_proxy in (ALIAS, "." + ALIAS, "%s:%s" % (ALIAS, port), "other.example, *"):
            for var in ("no_proxy", "NO_PROXY"):
                self.assertIn("box", self.ok("list", env={var: no_proxy}))
        self.assertEqual(self.ovra("exec", "--", "echo direct", env={"no_proxy": ALIAS}), (0, "direct\n", ""))
        self.assertEqual(self.proxy.connects(), [])
        # An entry for another port or another name exempts nothing.
        self.assertIn("box", self.ok("list", env={"no_proxy": "%s:1,other.example" % ALIAS}))
        self.assertEqual(self.proxy.connects(), [self.target])

    def login_direct(self):
        """Logs in without the proxy; OVRA_API_URL still names the service by its alias."""
        self.fake_browser()
        self.ok("login", env={"OVRA_API_URL": self.direct_url})


if __name__ == "__main__":
    unittest.main()
