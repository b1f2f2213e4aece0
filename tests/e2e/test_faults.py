"""Damaged connections on every channel and on REST: the real client and devserver with a seeded
fault proxy between them (faultproxy.py) that cuts, stalls or slows each connection at a random
byte.

What must hold whatever the fault:
- status 0 only with the complete, correct result (the data is checked);
- otherwise a non-zero status and an error on standard error;
- no partly written file where none may be left (sync in both directions, restore);
- never a hang without a way out: a client stuck on a stalled connection ends on SIGINT.

OVRA_FAULT_RUNS (default 3) seeds per channel, starting at OVRA_FAULT_SEED (default 1);
OVRA_FAULT_REPORT names a file to which one JSON line per run is appended (scripts/faults).
"""
import gzip
import io
import json
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tarfile
import threading
import time
import unittest
from urllib.parse import urlparse

from faultproxy import FaultProxy
from harness import OVRA, E2ETest, write
from ptyrun import PtyProcess

RUNS = int(os.environ.get("OVRA_FAULT_RUNS", "3"))
FIRST_SEED = int(os.environ.get("OVRA_FAULT_SEED", "1"))
REPORT = os.environ.get("OVRA_FAULT_REPORT")
# A command left alone this long on a connection that only stalls for a while is hung.
HANG_SECONDS = 90
# How long SIGINT may take to end a client.
SIGINT_GRACE = 5


def seeds():
    return range(FIRST_SEED, FIRST_SEED + RUNS)


def files(root):
    """Relative path -> content of every regular file below root."""
    out = {}
    for dirpath, _, names in os.walk(root):
        for n in names:
            p = os.path.join(dirpath, n)
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    out[os.path.relpath(p, root)] = f.read()
    return out


def temp_names(root):
    """Names of the temporary files the sync engine writes beside its targets."""
    found = []
    for dirpath, dirnames, names in os.walk(root):
        for n in names + dirnames:
            if n.startswith(".tar-") or n.startswith(".delta-"):
                found.append(os.path.join(dirpath, n))
    return found


def tree(seed, version):
    """The tree a sync carries: version 0 and version 1 differ in a large file (a delta), in small
    files (the tar stream) and in which files exist (the delete list)."""
    rng = random.Random(seed)
    big = bytearray(rng.randbytes(3 << 20))
    small = {"docs/a%d.txt" % i: rng.randbytes(rng.randint(0, 6000)) for i in range(12)}
    if version == 1:
        r = random.Random(seed * 7 + 1)
        for _ in range(6):
            at = r.randrange(len(big) - 100)
            big[at:at + 50] = r.randbytes(50)
        for i in range(0, 12, 3):
            small["docs/a%d.txt" % i] = r.randbytes(r.randint(1, 6000))
        del small["docs/a1.txt"]
        small["new/n.bin"] = r.randbytes(70000)
    out = dict(small)
    out["big.bin"] = bytes(big)
    return out


def lay_out(root, content):
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    for rel, data in content.items():
        write(os.path.join(root, rel), data)


def pty_wait(p, timeout, done=lambda: False):
    """Reads the terminal until the program ends or done() holds; its status, or None."""
    deadline = time.time() + timeout
    while p.proc.poll() is None and not done() and time.time() < deadline:
        if p._read(0.1) is None:
            time.sleep(0.05)
    if p.proc.poll() is not None:
        # What it wrote last, its error line included.
        while p._read(0.2):
            pass
    return p.proc.poll()


class Outcome:
    def __init__(self, rc, out, err, interrupted):
        self.rc, self.out, self.err, self.interrupted = rc, out, err, interrupted


class FaultTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.login()
        self.ok("create", "box")
        self.root = os.path.join(self.data, "vms", "box", "root")
        u = urlparse(self.server.url)
        self.target = (u.hostname, u.port)

    def proxy(self, seed, **kw):
        p = FaultProxy(self.target, seed, salt=self._testMethodName, **kw)
        self.addCleanup(p.close)
        return p

    def record(self, channel, seed, proxy, outcome, correct):
        if not REPORT:
            return
        with open(REPORT, "a") as f:
            f.write(json.dumps({"channel": channel, "seed": seed, "status": outcome.rc,
                                "interrupted": outcome.interrupted, "correct": correct,
                                "faults": [repr(e) for e in proxy.events],
                                "struck": len(proxy.struck()),
                                "error": outcome.err.strip().splitlines()[-1][:200] if outcome.err.strip() else ""})
                    + "\n")

    def run_client(self, args, proxy, stdin=None, hang_seconds=HANG_SECONDS):
        """Runs ovra through the proxy; a client still running after hang_seconds gets SIGINT and
        must end within SIGINT_GRACE seconds."""
        env = dict(self.env)
        env["OVRA_API_URL"] = proxy.url
        p = subprocess.Popen([OVRA] + list(args), stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=self.tmp)
        result = {}

        def talk():
            result["out"], result["err"] = p.communicate(stdin)

        t = threading.Thread(target=talk, daemon=True)
        t.start()
        t.join(hang_seconds)
        interrupted = False
        if t.is_alive():
            interrupted = True
            p.send_signal(signal.SIGINT)
            t.join(SIGINT_GRACE)
            if t.is_alive():
                p.kill()
                t.join()
                self.fail("ovra %s did not end within %ds of SIGINT (faults %s)" %
                          (" ".join(args), SIGINT_GRACE, proxy.events))
        return Outcome(p.returncode, result["out"], result["err"].decode(errors="replace"), interrupted)

    def assert_failed_cleanly(self, o, what):
        """A run that did not succeed: non-zero status and an error, or ended by SIGINT."""
        self.assertNotEqual(o.rc, 0, what)
        if not o.interrupted:
            self.assertIn("Error: ", o.err, what)

    # REST

    def test_rest(self):
        want_get = self.ok("get", "box")
        want_list = self.ok("list")
        for seed in seeds():
            for args, want in ((["get", "box"], want_get), (["list"], want_list)):
                with self.subTest(seed=seed, args=args):
                    px = self.proxy(seed, max_offset=400)
                    o = self.run_client(args, px)
                    what = "%s %s" % (px.events, o.err)
                    if o.rc == 0:
                        self.assertEqual(o.out.decode(), want, what)
                    else:
                        self.assertEqual(o.rc, 1, what)
                        self.assertTrue(o.err.startswith("Error: ") and o.err.count("\n") == 1, what)
                    self.record("rest", seed, px, o, o.rc == 0)

    # exec

    def test_exec(self):
        want = "".join("%d\n" % i for i in range(1, 40001)).encode()
        data = random.Random(5).randbytes(300000)
        for seed in seeds():
            with self.subTest(seed=seed, way="output"):
                px = self.proxy(seed, max_offset=250000)
                o = self.run_client(["exec", "--", "seq 1 40000"], px)
                what = "%s %s" % (px.events, o.err)
                if o.rc == 0:
                    self.assertEqual(o.out, want, what)
                else:
                    self.assertNotEqual(o.err, "", what)
                self.record("exec", seed, px, o, o.rc == 0)
            with self.subTest(seed=seed, way="input"):
                px = self.proxy(seed + 1000, max_offset=250000)
                o = self.run_client(["exec", "--", "wc -c"], px, stdin=data)
                what = "%s %s" % (px.events, o.err)
                if o.rc == 0:
                    self.assertEqual(o.out.strip(), str(len(data)).encode(), what)
                else:
                    self.assertNotEqual(o.err, "", what)
                self.record("exec", seed + 1000, px, o, o.rc == 0)

    # shell

    def test_shell(self):
        for seed in seeds():
            with self.subTest(seed=seed):
                px = self.proxy(seed, max_offset=20000)
                env = dict(self.env)
                env["OVRA_API_URL"] = px.url
                p = PtyProcess([OVRA, "shell"], env=env, cwd=self.tmp)
                self.addCleanup(p.close)
                p.send("seq 1 3000; echo DONE-$((6*7))\r")
                pty_wait(p, 30, lambda: b"DONE-42" in p.output)
                if p.proc.poll() is None:
                    p.send("exit\r")
                rc = pty_wait(p, 30)
                interrupted = False
                if rc is None:
                    interrupted = True
                    os.killpg(p.proc.pid, signal.SIGINT)
                    rc = pty_wait(p, SIGINT_GRACE)
                    if rc is None:
                        self.fail("shell did not end on SIGINT (faults %s)" % px.events)
                text = p.output.decode(errors="replace")
                what = "%s %r" % (px.events, text[-300:])
                if rc == 0:
                    # A clean end: the session really ran to its exit.
                    self.assertIn("DONE-42", text, what)
                else:
                    self.assertTrue(interrupted or "Error: " in text, what)
                self.record("shell", seed, px, Outcome(rc, b"", text, interrupted), rc == 0)

    # proxy

    def test_proxy(self):
        echo = socket.socket()
        echo.bind(("127.0.0.1", 0))
        echo.listen(16)
        self.addCleanup(echo.close)

        def serve():
            while True:
                try:
                    c, _ = echo.accept()
                except OSError:
                    return
                threading.Thread(target=self._echo, args=(c,), daemon=True).start()

        threading.Thread(target=serve, daemon=True).start()
        data = random.Random(9).randbytes(400000)
        for seed in seeds():
            with self.subTest(seed=seed):
                px = self.proxy(seed, max_offset=300000)
                s = socket.socket()
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
                s.close()
                env = dict(self.env)
                env["OVRA_API_URL"] = px.url
                proc = subprocess.Popen([OVRA, "proxy", "%d:127.0.0.1:%d" % (port, echo.getsockname()[1])],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=env)
                line = proc.stdout.readline()
                self.assertTrue(line.startswith(b"Listening on port"), line)
                got = self._through(port, data)
                what = "%s got %d of %d" % (px.events, len(got), len(data))
                # What comes back is never corrupted: the whole echo or a part of its start.
                self.assertEqual(got, data[:len(got)], what)
                if not px.struck():
                    self.assertEqual(len(got), len(data), what)
                proc.send_signal(signal.SIGINT)
                try:
                    rc = proc.wait(SIGINT_GRACE)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
                    self.fail("proxy did not end on SIGINT: %s" % what)
                err = proc.stderr.read().decode(errors="replace")
                proc.stdout.close()
                proc.stderr.close()
                self.assertEqual(rc, 0, err)
                self.record("proxy", seed, px, Outcome(rc, b"", err, False), len(got) == len(data))

    @staticmethod
    def _echo(c):
        with c:
            while True:
                try:
                    d = c.recv(65536)
                except OSError:
                    return
                if not d:
                    try:
                        c.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    return
                try:
                    c.sendall(d)
                except OSError:
                    return

    @staticmethod
    def _through(port, data, timeout=30):
        """Sends data to the forwarded port and reads the echo until it is whole, the connection
        ends, or nothing comes for a while (a stalled connection)."""
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        got = bytearray()

        def send():
            try:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        s.settimeout(8)
        deadline = time.time() + timeout
        while len(got) < len(data) and time.time() < deadline:
            try:
                d = s.recv(65536)
            except (socket.timeout, OSError):
                break
            if not d:
                break
            got += d
        s.close()
        return bytes(got)

    # sync

    def assert_synced_or_whole(self, o, got, old, new, what):
        """A sync that succeeded left the new tree; one that failed said so, and left each file
        as its old or its new version, never a part of one."""
        if o.rc == 0:
            self.assertEqual(got, new, what)
            return
        self.assert_failed_cleanly(o, what)
        for rel, content in got.items():
            self.assertIn(content, (old.get(rel), new.get(rel)), "%s: %s" % (rel, what))

    def test_sync_upload(self):
        local = os.path.join(self.tmp, "site")
        remote = os.path.join(self.root, "site")
        for seed in seeds():
            with self.subTest(seed=seed):
                old, new = tree(seed, 0), tree(seed, 1)
                lay_out(local, old)
                self.ok("sync", "--delete", local + "/", "vm:")
                self.assertEqual(files(remote), old)
                lay_out(local, new)
                # Little travels (a delta, a few small files): the faults strike within it.
                px = self.proxy(seed, max_offset=150000)
                o = self.run_client(["sync", "--delete", local + "/", "vm:"], px)
                what = "%s %s" % (px.events, o.err)
                got = self._settled(remote)
                self.assert_synced_or_whole(o, got, old, new, what)
                self.assertEqual(temp_names(remote), [], what)
                self.record("sync-up", seed, px, o, o.rc == 0)

    def test_sync_download(self):
        local = os.path.join(self.tmp, "here")
        remote = os.path.join(self.root, "site")
        for seed in seeds():
            with self.subTest(seed=seed):
                old, new = tree(seed, 0), tree(seed, 1)
                lay_out(local, old)
                lay_out(remote, new)
                px = self.proxy(seed, max_offset=150000)
                o = self.run_client(["sync", "--delete", "vm:site", local], px)
                what = "%s %s" % (px.events, o.err)
                got = files(local)
                self.assert_synced_or_whole(o, got, old, new, what)
                self.assertEqual(temp_names(local), [], what)
                self.record("sync-down", seed, px, o, o.rc == 0)

    def _settled(self, root, wait=10):
        """The remote tree once the devserver has finished with a channel that went away (its
        temporary files gone)."""
        deadline = time.time() + wait
        while temp_names(root) and time.time() < deadline:
            time.sleep(0.1)
        return files(root)

    # backup and restore

    def _populate(self, seed):
        shutil.rmtree(os.path.join(self.root, "data"), ignore_errors=True)
        for rel, content in tree(seed, 0).items():
            write(os.path.join(self.root, "data", rel), content)

    def _leftovers(self):
        vm = os.path.join(self.data, "vms", "box")
        deadline = time.time() + 10
        while time.time() < deadline:
            left = [n for n in os.listdir(vm) if n.startswith(".")]
            if not left:
                return []
            time.sleep(0.1)
        return left

    def test_backup(self):
        for seed in seeds():
            with self.subTest(seed=seed):
                self._populate(seed)
                want = files(self.root)
                path = os.path.join(self.tmp, "b%d.bak" % seed)
                px = self.proxy(seed, max_offset=3 << 20)
                o = self.run_client(["backup", "-o", path], px)
                what = "%s %s" % (px.events, o.err)
                if o.rc == 0:
                    # Complete: the manifest, then a gzip stream that ends properly and holds
                    # every file of the ovra.
                    with open(path, "rb") as f:
                        blob = f.read()
                    (n,) = struct.unpack(">I", blob[:4])
                    json.loads(blob[4:4 + n])
                    stream = gzip.decompress(blob[4 + n:])
                    with tarfile.open(fileobj=io.BytesIO(stream)) as t:
                        names = {m.name.lstrip("./"): m for m in t.getmembers()}
                        for rel, content in want.items():
                            m = names.get(rel)
                            self.assertIsNotNone(m, "%s missing: %s" % (rel, what))
                            self.assertEqual(t.extractfile(m).read(), content, what)
                else:
                    self.assert_failed_cleanly(o, what)
                self.assertEqual(self._leftovers(), [], what)
                self.record("backup", seed, px, o, o.rc == 0)

    def test_restore(self):
        for seed in seeds():
            with self.subTest(seed=seed):
                self._populate(seed)
                backed_up = files(self.root)
                path = os.path.join(self.tmp, "r%d.bak" % seed)
                self.ok("backup", "-o", path)
                write(os.path.join(self.root, "data", "big.bin"), b"changed after the backup")
                write(os.path.join(self.root, "data", "extra.txt"), b"extra")
                changed = files(self.root)
                px = self.proxy(seed, max_offset=3 << 20)
                o = self.run_client(["restore", "-i", path], px)
                what = "%s %s" % (px.events, o.err)
                self.assertEqual(self._leftovers(), [], what)
                got = files(self.root)
                if o.rc == 0:
                    self.assertEqual(got, backed_up, what)
                else:
                    self.assert_failed_cleanly(o, what)
                    # A restore is all or nothing.
                    self.assertIn(got, (changed, backed_up), what)
                self.record("restore", seed, px, o, o.rc == 0)

    # stalls that never end

    def test_endless_stalls_end_on_sigint(self):
        """A connection that stops for good: every command waits (the service may just be slow),
        and Ctrl+C ends it within a few seconds."""
        local = os.path.join(self.tmp, "site")
        lay_out(local, tree(1, 0))
        self._populate(1)
        path = os.path.join(self.tmp, "s.bak")
        self.ok("backup", "-o", path)
        commands = [
            (["get", "box"], None),
            (["exec", "--", "seq 1 40000"], None),
            (["sync", local + "/", "vm:"], None),
            (["sync", "vm:site", os.path.join(self.tmp, "down")], None),
            (["backup", "-o", os.path.join(self.tmp, "stalled.bak")], None),
            (["restore", "-i", path], None),
        ]
        for seed in seeds():
            for args, stdin in commands:
                with self.subTest(seed=seed, args=args):
                    px = self.proxy(seed, faults=("stall",), stall_forever=True, max_offset=200000)
                    o = self.run_client(args, px, stdin=stdin, hang_seconds=4)
                    # The service sees the client go away only once the proxy lets go.
                    px.close()
                    what = "%s %s" % (px.events, o.err)
                    if not o.interrupted:
                        # It ended by itself: the stall came too late to matter, or after the data.
                        if o.rc != 0:
                            self.assertIn("Error: ", o.err, what)
                    self.record("stall-" + args[0], seed, px, o, o.rc == 0)


if __name__ == "__main__":
    unittest.main()
