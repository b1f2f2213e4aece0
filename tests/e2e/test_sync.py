"""sync end to end: the real client against the real devserver, both directions, on real trees."""
import hashlib
import os
import random
import re
import socket
import threading
import time
import unittest

from harness import E2ETest, write

MiB = 1 << 20


def read(path):
    with open(path, "rb") as f:
        return f.read()


def snapshot(root):
    """Every path below root (bytes, links not followed) with its kind and content digest."""
    out = {}
    root = os.fsencode(root)
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            if os.path.islink(full):
                out[rel] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                out[rel] = ("dir",)
            else:
                out[rel] = ("file", hashlib.sha256(read(full)).hexdigest(), os.stat(full).st_mode & 0o777)
    return out


def files_only(snap):
    return {k: v[:2] for k, v in snap.items() if v[0] == "file"}


def make_tree(root, rng, count, size_range=(0, 4000)):
    for i in range(count):
        write(os.path.join(root, "d%02d" % (i % 20), "f%05d.txt" % i), rng.randbytes(rng.randint(*size_range)))


def scatter(data, fraction, rng, runs=64):
    """data with `fraction` of its bytes replaced, in `runs` places spread over it."""
    buf = bytearray(data)
    run = max(1, int(len(data) * fraction) // runs)
    stretch = len(data) // runs
    for i in range(runs):
        at = i * stretch + rng.randrange(0, stretch - run)
        buf[at:at + run] = rng.randbytes(run)
    return bytes(buf)


def delta_size(line):
    """The delta size of a "  Δ path: N unit delta for ..." or "  Δ path: received N unit delta" line."""
    m = re.search(r"(?:: |received )([\d.]+) (bytes|KB|MB|GB) delta", line)
    scale = {"bytes": 1, "KB": 1024, "MB": MiB, "GB": 1 << 30}[m.group(2)]
    return float(m.group(1)) * scale


class SyncTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.login()
        self.ok("create", "box")
        self.root = os.path.join(self.data, "vms", "box", "root")
        self.local = os.path.join(self.tmp, "site")

    def remote(self, *parts):
        return os.path.join(self.root, *parts)

    def sync(self, *args, **kw):
        return self.ok("sync", *args, **kw)

    def test_upload_rerun_delta_delete_dry_run(self):
        rng = random.Random(1)
        write(os.path.join(self.local, "a.txt"), b"alpha\n")
        write(os.path.join(self.local, "sub", "run.sh"), b"#!/bin/sh\n", 0o755)
        big = rng.randbytes(4 * MiB)
        write(os.path.join(self.local, "big.bin"), big)
        os.makedirs(os.path.join(self.local, "empty", "deeper"))

        out = self.sync(self.local + "/", "vm:")
        self.assertEqual(out, "Files to transfer: 3 (4.0 MB)\nUpload complete: 3 files transferred\n")
        self.assertEqual(files_only(snapshot(self.remote("site"))), files_only(snapshot(self.local)))
        self.assertEqual(os.stat(self.remote("site", "sub", "run.sh")).st_mode & 0o777, 0o755)
        # Folders travel only as the parents of files.
        self.assertFalse(os.path.exists(self.remote("site", "empty")))

        self.assertEqual(self.sync(self.local, "vm:"), "Files to transfer: 0 (0 bytes)\nAlready up to date\n")

        changed = scatter(big, 0.01, rng, runs=8)
        write(os.path.join(self.local, "big.bin"), changed)
        out = self.sync("--verbose", self.local, "vm:site")
        lines = out.splitlines()
        self.assertEqual(lines[:3], ["Files to transfer: 1 (4.0 MB)", "  Delta transfer:  1 files",
                                     "  \u0394 big.bin (4.0 MB, delta)"])
        self.assertTrue(lines[3].startswith("  \u0394 big.bin: ") and lines[3].endswith(" delta for 4.0 MB file"), out)
        sent = delta_size(lines[3])
        self.assertLess(sent, len(changed) * 0.1, out)
        self.assertRegex(lines[4], r"^Upload complete: 1 files transferred \(1 via delta, [\d.]+ [KM]B transferred\)$")
        self.assertEqual(read(self.remote("site", "big.bin")), changed)

        # A dry run changes nothing, on either side.
        os.remove(os.path.join(self.local, "a.txt"))
        write(os.path.join(self.local, "new.txt"), b"new")
        write(self.remote("site", "extra", "x.txt"), b"x")
        before = snapshot(self.remote("site"))
        out = self.sync("--dry-run", "--delete", "--verbose", self.local, "vm:site")
        self.assertEqual(out, "Files to transfer: 1 (3 bytes)\nFiles to delete:   3\n  + new.txt (3 bytes)\n"
                              "  - a.txt\n  - extra\n  - extra/x.txt\nDry run - no files transferred\n")
        self.assertEqual(snapshot(self.remote("site")), before)

        out = self.sync("--delete", self.local, "vm:site")
        self.assertEqual(out, "Files to transfer: 1 (3 bytes)\nFiles to delete:   3\n"
                              "Upload complete: 1 files transferred\nDeleted 3 remote files\n")
        self.assertEqual(files_only(snapshot(self.remote("site"))), files_only(snapshot(self.local)))
        self.assertFalse(os.path.exists(self.remote("site", "extra")))
        self.assertEqual(self.sync("--delete", self.local, "vm:site"),
                         "Files to transfer: 0 (0 bytes)\nFiles to delete:   0\nAlready up to date\n")

    def test_remote_paths(self):
        write(os.path.join(self.local, "f"), b"f")
        self.sync(self.local, "vm:deploy/v1")
        self.assertEqual(read(self.remote("deploy", "v1", "f")), b"f")
        self.sync(self.local, "vm:/abs/place")  # an absolute path stays inside the ovra
        self.assertEqual(read(self.remote("abs", "place", "f")), b"f")
        self.sync(".", "vm:", cwd=self.local)  # "." goes to the home folder itself
        self.assertEqual(read(self.remote("f")), b"f")
        err, _ = self.fails("sync", self.local, "vm:../../outside")
        self.assertIn('invalid sync path: ../../outside', err)
        self.assertFalse(os.path.exists(os.path.join(self.data, "vms", "outside")))

    def test_download_rerun_delta_delete_dry_run(self):
        rng = random.Random(2)
        big = rng.randbytes(4 * MiB)
        write(self.remote("site", "big.bin"), big)
        write(self.remote("site", "docs", "a.md"), b"# a\n", 0o600)
        out = self.sync("vm:site", self.local)
        self.assertEqual(out, "Download complete: files transferred\n")
        self.assertEqual(snapshot(self.local), snapshot(self.remote("site")))
        self.assertEqual(self.sync("vm:site", self.local), "Download complete: already up to date\n")

        changed = scatter(big, 0.01, rng, runs=8)
        write(self.remote("site", "big.bin"), changed)
        out = self.sync("--verbose", "vm:site", self.local)
        lines = out.splitlines()
        self.assertTrue(lines[0].startswith("  \u0394 big.bin: received "), out)
        self.assertLess(delta_size(lines[0]), len(changed) * 0.1, out)
        self.assertRegex(lines[1], r"^Download complete: files transferred \(1 via delta, [\d.]+ [KM]B received\)$")
        self.assertEqual(read(os.path.join(self.local, "big.bin")), changed)

        write(os.path.join(self.local, "local-only", "x"), b"x")
        write(self.remote("site", "fresh.txt"), b"fresh")
        before = snapshot(self.local)
        out = self.sync("--dry-run", "--delete", "--verbose", "vm:site", self.local)
        self.assertEqual(out, "Dry run - waiting for file list from VM...\nWould receive 2.0 KB of data\n"
                              "Would delete 2 local files\n  - local-only\n  - local-only/x\n")
        self.assertEqual(snapshot(self.local), before)

        out = self.sync("--delete", "vm:site", self.local)
        self.assertEqual(out, "Download complete: files transferred\nDeleted 2 local files\n")
        self.assertEqual(snapshot(self.local), snapshot(self.remote("site")))

        # A dry run with a file to patch sends no checksums; the service notices and goes on.
        write(self.remote("site", "big.bin"), scatter(changed, 0.01, rng))
        before = snapshot(self.local)
        out = self.sync("--dry-run", "--verbose", "vm:site", self.local)
        self.assertEqual(out, "Dry run - waiting for file list from VM...\nWould delta-transfer 1 files\n"
                              "  \u0394 big.bin\nWould receive 0 bytes of data\n")
        self.assertEqual(snapshot(self.local), before)

        err, _ = self.fails("sync", "--delete", "vm:nothing-here", self.local)
        self.assertIn('sync path nothing-here does not exist', err)
        self.assertEqual(snapshot(self.local), before)

    def test_links_follow_the_engine_rules(self):
        outside = os.path.join(self.tmp, "outside")
        write(os.path.join(outside, "secret"), b"host file")
        write(os.path.join(self.local, "real.txt"), b"real")
        os.symlink("real.txt", os.path.join(self.local, "filelink"))
        os.symlink(outside, os.path.join(self.local, "dirlink"))
        os.symlink("missing", os.path.join(self.local, "dangling"))
        rc, out, err = self.ovra("sync", self.local, "vm:")
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "Warning: skipping symbolic link dangling\nWarning: skipping symbolic link dirlink\n")
        self.assertEqual(out, "Files to transfer: 2 (8 bytes)\nUpload complete: 2 files transferred\n")
        self.assertEqual(read(self.remote("site", "filelink")), b"real")
        self.assertFalse(os.path.islink(self.remote("site", "filelink")))
        self.assertFalse(os.path.lexists(self.remote("site", "dirlink")))

        # A link planted in the ovra never carries a write out of it, in either direction.
        os.symlink(outside, self.remote("site", "escape"))
        write(os.path.join(self.tmp, "up", "escape", "secret"), b"overwritten")
        err, _ = self.fails("sync", os.path.join(self.tmp, "up"), "vm:site")
        self.assertIn("symbolic link in path", err)
        os.symlink(outside, self.remote("tricky"))
        err, _ = self.fails("sync", os.path.join(self.tmp, "up"), "vm:tricky")
        self.assertEqual(err, 'read remote manifest: channel closed by peer: status 1011, reason '
                              '"sync path tricky is a symbolic link"')
        dl = os.path.join(self.tmp, "dl")
        os.makedirs(os.path.join(self.tmp, "elsewhere"))
        write(self.remote("site2", "sub", "f"), b"from the ovra")
        os.makedirs(dl)
        os.symlink(os.path.join(self.tmp, "elsewhere"), os.path.join(dl, "sub"))
        rc, out, err = self.ovra("sync", "vm:site2", dl)
        self.assertEqual(rc, 1)
        self.assertIn("symbolic link in path", err)
        self.assertEqual(os.listdir(os.path.join(self.tmp, "elsewhere")), [])
        self.assertEqual(read(os.path.join(outside, "secret")), b"host file")

    def test_non_utf8_names(self):
        name = b"caf\xe9 \xff.txt"
        write(os.path.join(os.fsencode(self.local), name), b"bytes in the name")
        write(os.path.join(self.local, "plain.txt"), b"plain")
        self.sync(self.local, "vm:")
        self.assertEqual(read(os.path.join(os.fsencode(self.remote("site")), name)), b"bytes in the name")
        # Manifests carry names as JSON text, where such a name cannot be written as it is: the
        # file goes again on every run, and --delete must not take it for a surplus one.
        self.sync("--delete", self.local, "vm:")
        self.assertEqual(sorted(os.listdir(os.fsencode(self.remote("site")))), sorted([name, b"plain.txt"]))
        dl = os.path.join(self.tmp, "dl")
        self.sync("--delete", "vm:site", dl)
        self.sync("--delete", "vm:site", dl)
        self.assertEqual(snapshot(dl), snapshot(self.remote("site")))

    def test_owner(self):
        write(os.path.join(self.local, "f"), b"f")
        if os.geteuid() != 0:
            err, _ = self.fails("sync", "--owner", "nobody", self.local, "vm:")
            self.assertIn("ovra-devserver is not running as root", err)
            self.assertFalse(os.path.exists(self.remote("site")))
            return
        self.sync("--owner", "65534:65534", self.local, "vm:")
        st = os.stat(self.remote("site", "f"))
        self.assertEqual((st.st_uid, st.st_gid), (65534, 65534))

    def test_large_file_and_many_files(self):
        # The full sizes (1 GiB, 10000 files) run in bench/sync_rsync.sh.
        rng = random.Random(3)
        big = rng.randbytes(64 * MiB)
        write(os.path.join(self.local, "big.bin"), big)
        make_tree(os.path.join(self.local, "many"), rng, 2000)
        self.sync(self.local, "vm:")
        self.assertEqual(files_only(snapshot(self.remote("site"))), files_only(snapshot(self.local)))
        dl = os.path.join(self.tmp, "dl")
        self.assertEqual(self.sync("vm:site", dl), "Download complete: files transferred\n")
        self.assertEqual(files_only(snapshot(dl)), files_only(snapshot(self.local)))
        self.assertEqual(self.sync("vm:site", dl), "Download complete: already up to date\n")

        changed = scatter(big, 0.01, rng)
        write(self.remote("site", "big.bin"), changed)
        out = self.sync("--verbose", "vm:site", dl)
        self.assertLess(delta_size(out.splitlines()[0]), len(big) * 0.1, out)
        self.assertEqual(read(os.path.join(dl, "big.bin")), changed)


class CutRelay:
    """Forwards one TCP connection to the devserver and cuts it (both ways, no goodbye) once
    `limit` bytes have passed in either direction."""

    def __init__(self, target_port, limit):
        self.limit = limit
        self.passed = 0
        self.cut = False
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.target_port = target_port
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target_port))
            pair = (client, server)
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self.pump, args=(a, b, pair), daemon=True).start()

    def pump(self, src, dst, pair):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                with self.lock:
                    room = self.limit - self.passed
                    self.passed += len(data)
                if room <= 0:
                    break
                dst.sendall(data[:room])
                if room < len(data):
                    break
        except OSError:
            pass
        with self.lock:
            if self.passed >= self.limit:
                self.cut = True
        for s in pair:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.listener.close()


class SyncCutTest(E2ETest):
    """The connection cut at points spread over whole transfers: the command fails with an error and
    exit status 1, and no side is left with part of a file."""

    def setUp(self):
        super().setUp()
        self.login()
        self.ok("create", "box")
        self.root = os.path.join(self.data, "vms", "box", "root")
        self.port = int(self.server.url.rsplit(":", 1)[1])

    def run_cut(self, limit, *args):
        relay = CutRelay(self.port, limit)
        try:
            rc, out, err = self.ovra("sync", *args, env={"OVRA_API_URL": "http://127.0.0.1:%d" % relay.port})
        finally:
            relay.close()
        return rc, out, err, relay.cut

    def assert_whole_or_old(self, folder, new, old):
        """Every file in folder is absent, its old content or its new content, and nothing else is there."""
        for dirpath, _, filenames in os.walk(folder):
            for name in filenames:
                rel = os.path.relpath(os.path.join(dirpath, name), folder)
                data = read(os.path.join(dirpath, name))
                self.assertIn(rel, set(new) | set(old), "unexpected file %s" % rel)
                self.assertTrue(data == new.get(rel) or data == old.get(rel), "partial file %s" % rel)

    def test_upload_cut(self):
        rng = random.Random(4)
        local = os.path.join(self.tmp, "site")
        old = {"big.bin": rng.randbytes(3 * MiB), "keep.txt": b"keep"}
        new = {"big.bin": scatter(old["big.bin"], 0.05, rng, runs=16), "keep.txt": b"keep",
               "whole.bin": rng.randbytes(2 * MiB), "small.txt": b"small"}
        for rel, data in new.items():
            write(os.path.join(local, rel), data)
        failed = 0
        for point in sorted(rng.randrange(200, 3 * MiB) for _ in range(6)):
            remote = os.path.join(self.root, "site%d" % point)
            for rel, data in old.items():
                write(os.path.join(remote, rel), data)
            rc, out, err, cut = self.run_cut(point, local, "vm:" + os.path.basename(remote))
            if not cut or rc == 0:
                # The exchange needed fewer bytes, or was confirmed before the cut: all of it is there.
                self.assertEqual(rc, 0, err)
                self.assertEqual(files_only(snapshot(remote)), files_only(snapshot(local)))
                continue
            self.assertEqual(rc, 1, "cut at %d: %s%s" % (point, out, err))
            self.assertTrue(err.startswith("Error: ") and err.count("\n") == 1, err)
            # The service notices the cut on its own time: wait until nothing is left half-done.
            self.wait_no_temporaries(remote)
            self.assert_whole_or_old(remote, new, old)
            failed += 1
        self.assertGreaterEqual(failed, 3)

    def test_download_cut(self):
        rng = random.Random(5)
        remote = os.path.join(self.root, "site")
        new = {"big.bin": rng.randbytes(3 * MiB), "whole.bin": rng.randbytes(2 * MiB), "s.txt": b"s"}
        old = {"big.bin": scatter(new["big.bin"], 0.05, rng, runs=16), "gone.txt": b"gone"}
        for rel, data in new.items():
            write(os.path.join(remote, rel), data)
        failed = 0
        for point in sorted(rng.randrange(200, 3 * MiB) for _ in range(6)):
            local = os.path.join(self.tmp, "dl%d" % point)
            for rel, data in old.items():
                write(os.path.join(local, rel), data)
            rc, out, err, cut = self.run_cut(point, "--delete", "vm:site", local)
            if not cut or rc == 0:
                self.assertEqual(rc, 0, err)
                self.assertEqual(files_only(snapshot(local)), files_only(snapshot(remote)))
                continue
            self.assertEqual(rc, 1, "cut at %d: %s%s" % (point, out, err))
            self.assertTrue(err.startswith("Error: ") and err.count("\n") == 1, err)
            self.assert_whole_or_old(local, new, old)
            # Nothing arrived whole, so nothing was extracted or deleted.
            self.assertTrue(os.path.exists(os.path.join(local, "gone.txt")))
            self.assertFalse(os.path.exists(os.path.join(local, "whole.bin")))
            failed += 1
        self.assertGreaterEqual(failed, 3)

    def wait_no_temporaries(self, folder):
        for _ in range(100):
            names = [n for _, _, fs in os.walk(folder) for n in fs]
            if not any(n.startswith((".tar-", ".delta-")) for n in names):
                return
            time.sleep(0.1)
        self.fail("temporary files left in %s" % folder)


if __name__ == "__main__":
    unittest.main()
