"""ovra.exe, the Windows build, run through wine against the Linux ovra-devserver on loopback.

The configuration folder is the roaming application-data folder of the wine prefix, shared by
every run there; each test starts with it empty, so the tests of this file run one at a time.
"""
import os
import random
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

import harness
from harness import E2ETest, write
from ptyrun import PtyProcess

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
        out = self.ok("create", "web1")
        self.assertRegex(out, r"Created ovra web1 \(web1\) with CID \d+\n")
        listing = self.ok("list").splitlines()
        self.assertRegex(listing[0], r"^ID    NAME  CID +STATUS +IPv6 ADDRESS$")
        self.assertRegex(listing[1], r"^web1  web1  \d+ +running +\S+$")
        self.assertRegex(self.ok("get"), r"^ID:      web1\nName:    web1\nCID:     \d+\nStatus:  running\n")
        self.assertEqual(self.ok("pause"), "Ovra web1 paused\n")
        self.assertEqual(self.ok("resume", "web1"), "Ovra web1 resumed\n")
        self.assertIn("NAME", self.ok("images"))
        self.assertEqual(self.ok("sessions"), "No active sessions\n")
        err, _ = self.fails("get", "nosuch")
        self.assertNotIn("HTTP", err)
        self.assertEqual(self.ok("rm", "web1"), "Deleted ovra web1\n")
        self.assertEqual(self.ok("list"), "No ovras found\n")
        # create remembered the default ovra in the roaming folder's config.json.
        with open(os.path.join(self.config, "config.json")) as f:
            self.assertIn('"default_vm": "web1"', f.read())

    def test_exec_without_terminal(self):
        self.login()
        self.ok("create", "box")
        self.assertEqual(self.ok("exec", "-v", "box", "--", "printf 'a\\nb\\n'"), "a\nb\n")
        rc, out, err = self.ovra("exec", "--", "exit 7")
        self.assertEqual(rc, 7, err)
        # Standard input is forwarded to the command, and its end ends the command's input.
        rc, out, err = self.ovra("exec", "--", "tr a-z A-Z", input="hello\nwindows\n")
        self.assertEqual((rc, out), (0, "HELLO\nWINDOWS\n"), err)
        # Output passes byte for byte (no line-end translation on the way to the pipe).
        p = subprocess.run(self.command("exec", "--", "printf 'x\\r\\ny\\n'"), stdin=subprocess.DEVNULL,
                           capture_output=True, env=self.env, timeout=120, cwd=self.tmp)
        self.assertEqual((p.returncode, p.stdout), (0, b"x\r\ny\n"), p.stderr)

    def test_proxy_forwards_and_stops_on_interrupt(self):
        self.login()
        self.ok("create", "p")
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
        self.ok("create", "b")
        root = os.path.join(self.data, "vms", "b", "root")
        with open(os.path.join(root, "kept.txt"), "w") as f:
            f.write("kept\n")
        backup = os.path.join(self.tmp, "b.ovra")
        rc, out, err = self.ovra("backup", "-o", winpath(backup))
        self.assertEqual(rc, 0, err)
        with open(backup, "rb") as f:
            data = f.read()
        manifest_len = int.from_bytes(data[:4], "big")
        self.assertEqual(data[4 + manifest_len:4 + manifest_len + 2], b"\x1f\x8b")  # gzip, bytes unchanged
        info = self.ok("backup-info", "-f", winpath(backup))
        self.assertIn("kept.txt", info)
        with open(os.path.join(root, "kept.txt"), "w") as f:
            f.write("changed\n")
        rc, out, err = self.ovra("restore", "-i", winpath(backup))
        self.assertEqual((rc, out), (0, ""), err)
        self.assertRegex(err, r"^Restore complete: %d bytes " % len(data))
        self.assertEqual(self.ok("exec", "--", "cat kept.txt"), "kept\n")
        err, _ = self.fails("backup-info", winpath(os.path.join(self.tmp, "missing.ovra")))
        self.assertIn("missing.ovra", err)



def tree(root):
    """Every path below root with its kind and, for files, its content (links not followed)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            if os.path.islink(full):
                out[rel] = ("link",)
            elif os.path.isdir(full):
                out[rel] = ("dir",)
            else:
                with open(full, "rb") as f:
                    out[rel] = ("file", f.read())
    return out


def files(snap):
    return {k: v for k, v in snap.items() if v[0] == "file"}


class Sync(WindowsTest):
    """sync with ovra.exe: local paths are Windows paths, paths on the wire use "/"."""

    def setUp(self):
        super().setUp()
        self.login()
        self.ok("create", "box")
        self.root = os.path.join(self.data, "vms", "box", "root")
        self.local = os.path.join(self.tmp, "site")

    def remote(self, *parts):
        return os.path.join(self.root, *parts)

    def test_upload_rerun_delta_and_delete(self):
        rng = random.Random(5)
        write(os.path.join(self.local, "a.txt"), b"alpha\n")
        write(os.path.join(self.local, "sub", "deep", "b.txt"), b"nested\n")
        write(os.path.join(self.local, "caf\u00e9.txt"), b"")  # names travel as UTF-8
        big = rng.randbytes(400 * 1024)
        write(os.path.join(self.local, "big.bin"), big)
        os.makedirs(os.path.join(self.local, "empty"))
        # The remote path is the local folder's last element, whichever separator ends it.
        out = self.ok("sync", winpath(self.local) + "\\", "vm:")
        self.assertEqual(out, "Files to transfer: 4 (400.0 KB)\nUpload complete: 4 files transferred\n")
        self.assertEqual(files(tree(self.remote("site"))), files(tree(self.local)))
        # Nested paths arrived as folders, not as names with backslashes in them.
        self.assertTrue(os.path.isdir(self.remote("site", "sub", "deep")))
        self.assertEqual(self.ok("sync", "site", "vm:"), "Files to transfer: 0 (0 bytes)\nAlready up to date\n")

        changed = bytearray(big)
        changed[200000:200100] = rng.randbytes(100)
        write(os.path.join(self.local, "big.bin"), bytes(changed))
        lines = self.ok("sync", "--verbose", winpath(self.local), "vm:site").splitlines()
        self.assertEqual(lines[:3], ["Files to transfer: 1 (400.0 KB)", "  Delta transfer:  1 files",
                                     "  \u0394 big.bin (400.0 KB, delta)"])
        self.assertRegex(lines[3], r"^  \u0394 big\.bin: [\d.]+ (bytes|KB) delta for 400\.0 KB file$")
        self.assertRegex(lines[4], r"^Upload complete: 1 files transferred \(1 via delta, [\d.]+ (bytes|KB) transferred\)$")
        with open(self.remote("site", "big.bin"), "rb") as f:
            self.assertEqual(f.read(), bytes(changed))

        os.remove(os.path.join(self.local, "sub", "deep", "b.txt"))
        write(self.remote("site", "extra", "x.txt"), b"x")
        out = self.ok("sync", "--delete", winpath(self.local), "vm:site")
        self.assertEqual(out, "Files to transfer: 0 (0 bytes)\nFiles to delete:   3\n"
                              "Upload complete: 0 files transferred\nDeleted 3 remote files\n")
        self.assertEqual(files(tree(self.remote("site"))), files(tree(self.local)))
        self.assertFalse(os.path.exists(self.remote("site", "extra")))
        self.assertFalse(os.path.exists(self.remote("site", "sub", "deep", "b.txt")))

    def test_download_rerun_delta_and_delete(self):
        rng = random.Random(6)
        big = rng.randbytes(300 * 1024)
        write(self.remote("site", "big.bin"), big)
        write(self.remote("site", "docs", "guide", "a.md"), b"# a\n")
        write(self.remote("site", "top.txt"), b"top")
        write(self.remote("site", "docs", "r\u00e9sum\u00e9.md"), b"cv")
        out = self.ok("sync", "vm:site", winpath(self.local))
        self.assertEqual(out, "Download complete: files transferred\n")
        self.assertEqual(tree(self.local), tree(self.remote("site")))  # the spool file is gone too
        self.assertEqual(self.ok("sync", "vm:site", winpath(self.local)), "Download complete: already up to date\n")

        changed = bytearray(big)
        changed[100000:100050] = rng.randbytes(50)
        write(self.remote("site", "big.bin"), bytes(changed))
        lines = self.ok("sync", "--verbose", "vm:site", "site").splitlines()
        self.assertRegex(lines[0], r"^  \u0394 big\.bin: received [\d.]+ (bytes|KB) delta$")
        self.assertRegex(lines[1], r"^Download complete: files transferred \(1 via delta, [\d.]+ (bytes|KB) received\)$")
        self.assertEqual(tree(self.local), tree(self.remote("site")))

        write(os.path.join(self.local, "local-only", "x"), b"x")
        os.remove(self.remote("site", "docs", "guide", "a.md"))
        out = self.ok("sync", "--delete", "vm:site", winpath(self.local))
        self.assertEqual(out, "Download complete: already up to date\nDeleted 3 local files\n")
        self.assertEqual(tree(self.local), tree(self.remote("site")))

    def test_download_refuses_names_windows_reads_otherwise(self):
        os.makedirs(self.local)
        write(os.path.join(self.tmp, "outside.txt"), b"outside")
        for name, shown in [("x\\..\\..\\outside.txt", "x\\..\\..\\outside.txt"), ("nul.txt", "nul.txt"),
                            ("dir/CON", "dir/CON"), ("trailing.", "trailing.")]:
            with self.subTest(name=name):
                shutil.rmtree(self.remote("bad"), ignore_errors=True)
                write(self.remote("bad", *name.split("/")), b"evil")
                err, _ = self.fails("sync", "vm:bad", winpath(self.local))
                self.assertEqual(err, "unpack: invalid tar path: " + shown)
                self.assertEqual(tree(self.local), {})
        with open(os.path.join(self.tmp, "outside.txt"), "rb") as f:
            self.assertEqual(f.read(), b"outside")

    def test_link_planted_locally_is_not_followed_on_download(self):
        outside = os.path.join(self.tmp, "outside")
        write(os.path.join(outside, "victim.txt"), b"outside")
        os.makedirs(self.local)
        subprocess.run([WINE, "cmd", "/c", "mklink", "/J", winpath(os.path.join(self.local, "junc")),
                        winpath(outside)], env=self.env, capture_output=True, timeout=120)
        if not os.path.lexists(os.path.join(self.local, "junc")):
            self.skipTest("wine makes no junctions or symbolic links (mklink makes nothing), and shows the "
                          "host's own links as plain folders")
        write(self.remote("site", "junc", "victim.txt"), b"evil")
        err, _ = self.fails("sync", "vm:site", winpath(self.local))
        self.assertIn("symbolic link in path", err)
        with open(os.path.join(outside, "victim.txt"), "rb") as f:
            self.assertEqual(f.read(), b"outside")


class OverTLS(WindowsTest):
    tls = True

    def test_rest_and_channel_with_ca_from_ssl_cert_file(self):
        self.assertTrue(self.server.url.startswith("https://"))
        self.login()
        self.ok("create", "t")
        self.assertIn("Name:    t\n", self.ok("get", "t"))
        self.assertEqual(self.ok("exec", "--", "echo over tls"), "over tls\n")

    def test_unknown_ca_is_refused(self):
        self.write_token()
        rc, out, err = self.ovra("list", env={"SSL_CERT_FILE": winpath(os.path.join(self.tmp, "key.pem"))})
        self.assertEqual(rc, 1)
        self.assertIn("certificate verify failed", err)


class Console(WindowsTest):
    """shell on wine's console, which a pseudo-terminal backs here: raw mode, keys, detach. wine
    draws its console onto the terminal with its own cursor movements, so only texts are looked for."""
    devserver_env = {"SHELL": "/bin/bash"}  # its prompt names the ovra: something to wait for

    def test_shell_keys_reach_the_ovra_and_detach_saves_nothing_locally(self):
        self.login()
        self.ok("create", "box")
        self.env["SHELL"] = "/bin/sh"
        sh = PtyProcess(self.command("shell", "-s", "main"), env=self.env, rows=30, cols=100)
        self.addCleanup(sh.close)
        sh.expect("root@vm:~#", timeout=60)
        sh.send("echo hel''lo\r")
        sh.expect("hello")
        # The console's size reached the session's terminal.
        sh.send("stty size\r")
        sh.expect("30 100")
        # Control keys are bytes for the ovra: Ctrl+C interrupts the remote command, not ovra.exe.
        sh.send("sleep 60\r")
        time.sleep(1)
        sh.send(b"\x03")
        sh.expect("^C")  # the remote terminal's echo of the interrupt
        time.sleep(0.5)  # the interrupt flushes the remote terminal's input: type after it
        sh.send("echo after-$((6*7))\r")
        sh.expect("after-42")
        sh.send(b"\x1e")
        sh.expect("Session detached.", timeout=30)
        self.assertEqual(sh.wait(timeout=30), 0)


if __name__ == "__main__":
    unittest.main()
