"""ovra.exe, the Windows build, run through wine against the Linux ovra-devserver on loopback.

The configuration folder is the roaming application-data folder of the wine prefix, shared by
every run there; each test starts with it empty, so the tests of this file run one at a time.
"""
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

import harness
from harness import E2ETest

OVRA_EXE = os.environ.get("OVRA_WIN_BIN", "")
WINE = os.environ.get("OVRA_WINE", shutil.which("wine") or "wine")


def winpath(p):
    """The path as a Windows program names it: wine maps the Unix root to drive Z:."""
    return "Z:" + os.path.abspath(p).replace("/", "\\")


def roaming():
    """The wine prefix's roaming application-data folder, where ovra.exe keeps its configuration."""
    users = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users")
    for name in os.listdir(users):
        folder = os.path.join(users, name, "AppData", "Roaming")
        if name != "Public" and os.path.isdir(folder):
            return folder
    raise RuntimeError("no roaming folder in the wine prefix")


@unittest.skipUnless(OVRA_EXE and os.environ.get("WINEPREFIX"), "OVRA_WIN_BIN and WINEPREFIX name the Windows build")
class WindowsTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.config = os.path.join(roaming(), "ovra")
        shutil.rmtree(self.config, ignore_errors=True)
        # Nothing of the Linux configuration may reach the Windows program.
        self.env.pop("XDG_CONFIG_HOME", None)
        self.env["WINEDEBUG"] = "-all"
        if self.tls:
            self.env["SSL_CERT_FILE"] = winpath(self.env["SSL_CERT_FILE"])

    def tearDown(self):
        shutil.rmtree(self.config, ignore_errors=True)
        super().tearDown()

    def command(self, *args):
        return [WINE, OVRA_EXE] + list(args)

    def ovra(self, *args, input=None, env=None, timeout=120, cwd=None):
        e = dict(self.env)
        if env:
            e.update(env)
        stdin = subprocess.DEVNULL if input is None else None
        p = subprocess.run(self.command(*args), input=input, stdin=stdin, capture_output=True, text=True,
                           env=e, timeout=timeout, cwd=cwd or self.tmp)
        return p.returncode, p.stdout, p.stderr

    def write_token(self, token="test-token"):
        os.makedirs(self.config, exist_ok=True)
        with open(os.path.join(self.config, "token"), "w") as f:
            f.write(token)


class PlainHTTP(WindowsTest):
    def test_help_and_usage(self):
        rc, out, err = self.ovra()
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith("Usage: ovra <command> [options]\n"), err)
        self.assertNotIn("\r\n", err)  # the standard streams carry bytes unchanged
        out = self.ok("help")
        self.assertIn("  sync ", out)

    def test_login_saves_token_in_roaming_folder_and_opens_url_whole(self):
        log = self.fake_browser()
        out = self.ok("login")
        self.assertIn("Opening browser for login...\n", out)
        self.assertIn("Waiting for login done!\n", out)
        token_path = os.path.join(self.config, "token")
        self.assertTrue(os.path.isfile(token_path))
        # The printed path is the Windows path of that file.
        self.assertIn("Login successful! Token saved to C:\\users\\", out)
        self.assertTrue(out.splitlines()[-2].endswith("\\AppData\\Roaming\\ovra\\token"), out)
        with open(os.path.join(self.config, "config.json")) as f:
            self.assertIn(self.server.url, f.read())
        # The login page's URL reaches the opener as one argument, "&" and all.
        url = out.split("If browser doesn't open, visit: ")[1].split("\n")[0]
        deadline = time.time() + 20
        while time.time() < deadline and not os.path.exists(log):
            time.sleep(0.2)
        with open(log) as f:
            self.assertEqual(f.read().splitlines()[0], "1:" + url)

    def test_rest_commands(self):
        self.login()
        self.ok("create", "--name", "web1")
        listing = self.ok("list")
        self.assertRegex(listing.splitlines()[0], r"^ID\s+NAME\s+CID\s+STATUS\s+IPv6 ADDRESS$")
        self.assertIn("web1", listing)
        got = self.ok("get", "web1")
        self.assertIn("Name: web1\n", got)
        self.ok("pause", "web1")
        self.assertIn("Status: paused", self.ok("get", "web1"))
        self.ok("resume", "web1")
        self.assertIn("NAME", self.ok("images"))
        err, _ = self.fails("get", "nope")
        self.assertTrue(err, err)
        self.ok("delete", "web1")
        self.assertNotIn("web1", self.ok("list"))

    def test_exec_without_terminal(self):
        self.login()
        self.ok("create", "--name", "box")
        out = self.ok("exec", "box", "--", "printf 'a\\nb\\n'; echo err >&2")
        self.assertEqual(out, "a\nb\n")
        rc, out, err = self.ovra("exec", "box", "--", "exit 7")
        self.assertEqual(rc, 7)
        # Standard input is forwarded to the command, and its end ends the command's input.
        rc, out, err = self.ovra("exec", "box", "--", "tr a-z A-Z", input="hello\nwindows\n")
        self.assertEqual((rc, out), (0, "HELLO\nWINDOWS\n"), err)

    def test_proxy_forwards_and_stops_on_interrupt(self):
        self.login()
        self.ok("create", "--name", "p")
        echo = socket.socket()
        echo.bind(("127.0.0.1", 0))
        echo.listen()
        target = echo.getsockname()[1]

        def serve():
            c, _ = echo.accept()
            with c:
                while True:
                    b = c.recv(65536)
                    if not b:
                        break
                    c.sendall(b.upper())

        threading.Thread(target=serve, daemon=True).start()
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            local = s.getsockname()[1]
        proc = subprocess.Popen(self.command("proxy", "-v", "p", "%d:127.0.0.1:%d" % (local, target)),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.env, text=True)
        try:
            line = proc.stdout.readline()
            self.assertEqual(line, "Listening on port %d, forwarding to 127.0.0.1:%d in VM p\n" % (local, target))
            with socket.create_connection(("127.0.0.1", local), timeout=30) as c:
                payload = b"through the channel " * 5000
                c.sendall(payload)
                c.shutdown(socket.SHUT_WR)
                got = b""
                while True:
                    b = c.recv(65536)
                    if not b:
                        break
                    got += b
            self.assertEqual(got, payload.upper())
            proc.send_signal(signal.SIGINT)  # wine delivers it as the console's Ctrl+C
            out, err = proc.communicate(timeout=60)
            self.assertEqual(proc.returncode, 0, err)
            self.assertIn("Shutting down...", err)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
            echo.close()

    def test_backup_restore_and_backup_info(self):
        self.login()
        self.ok("create", "--name", "b")
        self.ok("exec", "b", "--", "mkdir -p /data && echo kept > /data/f")
        backup = os.path.join(self.tmp, "b.ovra")
        rc, out, err = self.ovra("backup", "-v", "b", "-o", winpath(backup))
        self.assertEqual(rc, 0, err)
        self.assertGreater(os.path.getsize(backup), 4)
        info = self.ok("backup-info", winpath(backup))
        self.assertIn("Snapshot:", info)
        self.ok("exec", "b", "--", "echo changed > /data/f")
        rc, out, err = self.ovra("restore", "-v", "b", "-i", winpath(backup))
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.ok("exec", "b", "--", "cat /data/f"), "kept\n")
        err, _ = self.fails("backup-info", winpath(os.path.join(self.tmp, "missing.ovra")))
        self.assertIn("missing.ovra", err)


class OverTLS(WindowsTest):
    tls = True

    def test_rest_and_channel_with_ca_from_ssl_cert_file(self):
        self.assertTrue(self.server.url.startswith("https://"))
        self.login()
        self.ok("create", "--name", "t")
        self.assertIn("Name: t\n", self.ok("get", "t"))
        self.assertEqual(self.ok("exec", "t", "--", "echo over tls"), "over tls\n")

    def test_unknown_ca_is_refused(self):
        self.write_token()
        rc, out, err = self.ovra("list", env={"SSL_CERT_FILE": winpath(os.path.join(self.tmp, "key.pem"))})
        self.assertEqual(rc, 1)
        self.assertIn("certificate verify failed", err)


if __name__ == "__main__":
    unittest.main()
