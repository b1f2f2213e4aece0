"""backup, restore and backup-info end to end: the real client against the real devserver."""
import gzip
import hashlib
import io
import json
import os
import re
import socket
import stat
import struct
import subprocess
import tarfile
import threading
import time
import unittest

from harness import OVRA, E2ETest


def format_size(n):
    if n >= 1 << 30:
        return "%.1f GB" % (n / (1 << 30))
    if n >= 1 << 20:
        return "%.1f MB" % (n / (1 << 20))
    if n < 1024:
        return "%d B" % n
    return "%.1f KB" % (n / 1024)


def format_number(n):
    return str(n) if n < 1000 else "{:,}".format(n)


def tree_state(root):
    """Everything below root: kind, permission bits, content digest or link target, whole-second mtime."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                state[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                state[rel] = ("dir", stat.S_IMODE(st.st_mode), int(st.st_mtime))
            else:
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                state[rel] = ("file", stat.S_IMODE(st.st_mode), digest, int(st.st_mtime))
    return state


def split_backup(data):
    """The manifest (parsed) and the stream of a backup file."""
    (length,) = struct.unpack(">I", data[:4])
    return json.loads(data[4:4 + length]), data[4 + length:]


def make_backup(members, manifest_files=None):
    """A backup file in the devserver's format from (TarInfo, content) pairs; the manifest lists
    every member unless a list is given."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for info, content in members:
            tar.addfile(info, io.BytesIO(content) if content is not None else None)
    if manifest_files is None:
        manifest_files = []
        for info, _ in members:
            mode = {tarfile.DIRTYPE: 0o40755, tarfile.SYMTYPE: 0o120777}.get(info.type, 0o100644)
            size = len(info.linkname) if info.type == tarfile.SYMTYPE else info.size
            manifest_files.append({"path": info.name, "size": size, "mode": mode,
                                   "mod_time": "2024-01-01T00:00:00Z", "is_dir": info.type == tarfile.DIRTYPE})
    manifest = json.dumps({"version": 1, "snapshot": "hand-made", "created_at": "2024-01-01T00:00:00Z",
                           "pool": "p", "datasets": [], "total_files": len(manifest_files), "total_size": 0,
                           "files": manifest_files}).encode()
    return struct.pack(">I", len(manifest)) + manifest + gzip.compress(buf.getvalue())


def tar_member(name, content=b"", kind=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
    info.linkname = link
    if kind == tarfile.REGTYPE:
        info.size = len(content)
        return info, content
    return info, None


class CuttingRelay:
    """A TCP relay to the devserver that cuts the connection after `limit` bytes in one direction
    ("down": service to client, "up": client to service)."""

    def __init__(self, target_url, direction, limit):
        host, port = target_url.split("://", 1)[1].rsplit(":", 1)
        self.target = (host, int(port))
        self.direction = direction
        self.limit = limit
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.url = "http://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.cut = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.target)
            counter = [0]
            for src, dst, d in ((client, server, "up"), (server, client, "down")):
                threading.Thread(target=self._pump, args=(src, dst, d == self.direction, counter, client, server),
                                 daemon=True).start()

    def _pump(self, src, dst, counted, counter, a, b):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    dst.shutdown(socket.SHUT_WR)
                    return
                if counted:
                    room = self.limit - counter[0]
                    if len(data) >= room:
                        dst.sendall(data[:room])
                        self.cut.set()
                        for s in (a, b):
                            try:
                                s.shutdown(socket.SHUT_RDWR)
                            except OSError:
                                pass
                            s.close()
                        return
                    counter[0] += len(data)
                dst.sendall(data)
        except OSError:
            return

    def close(self):
        self.listener.close()


class BackupTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.login()
        self.ok("create", "box")
        self.root = os.path.join(self.data, "vms", "box", "root")
        self.populate()

    def populate(self):
        r = self.root
        os.makedirs(os.path.join(r, "docs"), exist_ok=True)
        os.makedirs(os.path.join(r, "deep", "a", "b"), exist_ok=True)
        os.makedirs(os.path.join(r, "empty"), exist_ok=True)
        with open(os.path.join(r, "docs", "readme.txt"), "w") as f:
            f.write("hello from the ovra\n" * 100)
        with open(os.path.join(r, "deep", "a", "b", "leaf.txt"), "w") as f:
            f.write("leaf")
        with open(os.path.join(r, "odd <name> & \u00fc.txt"), "w") as f:
            f.write("odd")
        with open(os.path.join(r, "blob.bin"), "wb") as f:
            f.write(os.urandom(3 << 20))
        tool = os.path.join(r, "tool.sh")
        with open(tool, "w") as f:
            f.write("#!/bin/sh\necho tool\n")
        os.chmod(tool, 0o750)
        os.symlink("docs/readme.txt", os.path.join(r, "readme-link"))
        os.symlink("/etc/hostname", os.path.join(r, "outside-link"))
        os.utime(os.path.join(r, "docs", "readme.txt"), (1500000000, 1500000000))

    def run_bytes(self, *args, input=b"", env=None, timeout=120):
        e = dict(self.env)
        if env:
            e.update(env)
        return subprocess.run([OVRA] + list(args), input=input, capture_output=True, env=e, timeout=timeout,
                              cwd=self.tmp)

    def backup_file(self, name="b.bak", *extra):
        path = os.path.join(self.tmp, name)
        rc, out, err = self.ovra("backup", "-o", path, *extra)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "")
        m = re.fullmatch(r"Backup complete: (\d+) bytes \(\d+\.\d\d MB/s\)\n", err)
        self.assertTrue(m, err)
        self.assertEqual(int(m.group(1)), os.path.getsize(path))
        return path

    def leftovers(self):
        vm = os.path.join(self.data, "vms", "box")
        return [n for n in os.listdir(vm) if n.startswith(".")]

    def wait_no_leftovers(self):
        for _ in range(100):
            if not self.leftovers():
                return
            time.sleep(0.1)
        self.assertEqual(self.leftovers(), [])

    def test_backup_file_and_its_inspection(self):
        path = self.backup_file()
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path, "rb") as f:
            data = f.read()
        manifest, stream = split_backup(data)
        paths = {e["path"]: e for e in manifest["files"]}
        self.assertEqual(paths["docs"]["is_dir"], True)
        self.assertEqual(paths["blob.bin"]["size"], 3 << 20)
        self.assertEqual(paths["docs/readme.txt"]["mod_time"], "2017-07-14T02:40:00Z")
        self.assertEqual(stat.S_IFMT(paths["readme-link"]["mode"]), stat.S_IFLNK)
        self.assertEqual(manifest["total_files"], sum(1 for e in manifest["files"] if not e["is_dir"]))

        report = self.ok("backup-info", path)
        self.assertEqual(report, "".join([
            "Snapshot: %s\n" % manifest["snapshot"],
            "Created: %s\n" % re.sub(r"\.\d+Z$", "Z", manifest["created_at"]),
            "Pool: %s\n" % manifest["pool"],
            "Datasets: %s\n" % ", ".join(manifest["datasets"]),
            "Total files: %s\n" % format_number(manifest["total_files"]),
            "Total size: %s\n" % format_size(manifest["total_size"]),
            "Backup file size: %s (compressed)\n" % format_size(len(data)),
        ]))
        listing = "".join("  %s/\n" % e["path"] if e["is_dir"] else "  %s (%s)\n" % (e["path"], format_size(e["size"]))
                          for e in sorted(manifest["files"], key=lambda e: e["path"].encode()))
        self.assertEqual(self.ok("backup-info", "--files", path), report + "\nFiles:\n" + listing)
        # A boolean before the command word, and --json=false, are the framework's flags too.
        self.assertEqual(self.ok("-f", "backup-info", path), report + "\nFiles:\n" + listing)
        self.assertEqual(self.ok("backup-info", "--json=false", "-f", path), report + "\nFiles:\n" + listing)
        # -fj: both booleans; JSON wins over the list.
        as_json = self.ok("backup-info", "-fj", path)
        self.assertEqual(json.loads(as_json), manifest)
        want = json.dumps(manifest, indent=2, ensure_ascii=False)
        want = want.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026") + "\n"
        self.assertEqual(as_json, want)
        self.assertIn("\\u003cname\\u003e \\u0026 \u00fc", as_json)

        # The bare stream is the tar; the part after the manifest is a gzip tar for standard tools.
        raw = self.run_bytes("backup-info", "--stream", path)
        self.assertEqual((raw.returncode, raw.stderr), (0, b""))
        listed = subprocess.run(["tar", "-t"], input=raw.stdout, capture_output=True, check=True).stdout
        names = sorted(n.rstrip("/") for n in listed.decode().splitlines())
        self.assertEqual(names, sorted(paths))
        listed_z = subprocess.run(["tar", "-tz"], input=stream, capture_output=True, check=True).stdout
        self.assertEqual(listed_z, listed)
        # -s is --stream: everything else is ignored.
        self.assertEqual(self.run_bytes("backup-info", "-sfj", path).stdout, raw.stdout)

    def test_backup_info_refusals(self):
        err, _ = self.fails("backup-info")
        self.assertEqual(err, "backup file path is required")
        err, _ = self.fails("backup-info", os.path.join(self.tmp, "nope.bak"))
        self.assertEqual(err, "open file: open %s: no such file or directory" % os.path.join(self.tmp, "nope.bak"))
        err, _ = self.fails("-f", "x", "backup-info")
        self.assertEqual(err, "unknown command: -f x backup-info")
        old = os.path.join(self.tmp, "old.bak")
        with open(old, "wb") as f:
            f.write(gzip.compress(b"an old stream without a manifest"))
        rc, out, err = self.ovra("backup-info", old)
        self.assertEqual((rc, out), (1, ""))
        self.assertTrue(err.startswith("Error: read manifest: manifest too large: "), err)
        self.assertTrue(err.endswith("\n\nThis backup file may have been created before manifest support was "
                                     "added.\nUse 'zstreamdump' to inspect the raw ZFS stream.\n"), err)
        self.assertEqual(self.run_bytes("backup-info", "--stream", old).stdout, b"an old stream without a manifest")

    def test_snapshots_by_name_and_standard_output(self):
        first = self.backup_file("first.bak")
        with open(first, "rb") as f:
            data = f.read()
        name = split_backup(data)[0]["snapshot"]
        for args in (["backup", "--snapshot", name], ["backup", "-o", "-", "-s", name]):
            p = self.run_bytes(*args)
            self.assertEqual((p.returncode, p.stderr), (0, b""), args)
            self.assertEqual(p.stdout, data, args)
        # Without a name a new snapshot is made.
        second = self.backup_file("second.bak")
        with open(second, "rb") as f:
            self.assertNotEqual(split_backup(f.read())[0]["snapshot"], name)
        err, _ = self.fails("backup", "-o", os.path.join(self.tmp, "x.bak"), "-s", "nope")
        self.assertEqual(err, 'backup failed: snapshot "nope" not found')
        err, _ = self.fails("backup", "-o", os.path.join(self.tmp, "y.bak"), "-s", "../../../etc/passwd")
        self.assertEqual(err, 'backup failed: snapshot "../../../etc/passwd" not found')

    def test_restore_brings_back_the_backed_up_state(self):
        before = tree_state(self.root)
        path = self.backup_file()
        size = os.path.getsize(path)
        for how in ("file", "stdin"):
            with open(os.path.join(self.root, "docs", "readme.txt"), "a") as f:
                f.write("changed")
            os.unlink(os.path.join(self.root, "tool.sh"))
            os.chmod(os.path.join(self.root, "blob.bin"), 0o600)
            os.rmdir(os.path.join(self.root, "empty"))
            os.makedirs(os.path.join(self.root, "new", "dir"))
            with open(os.path.join(self.root, "new", "dir", "file"), "w") as f:
                f.write("new")
            os.unlink(os.path.join(self.root, "readme-link"))
            os.symlink("elsewhere", os.path.join(self.root, "readme-link"))
            self.assertNotEqual(tree_state(self.root), before)
            if how == "file":
                rc, out, err = self.ovra("restore", "-i", path)
            else:
                with open(path, "rb") as f:
                    p = self.run_bytes("restore", input=f.read())
                rc, out, err = p.returncode, p.stdout.decode(), p.stderr.decode()
            self.assertEqual((rc, out), (0, ""), err)
            self.assertRegex(err, r"^Restore complete: %d bytes \(\d+\.\d\d MB/s\)\n$" % size)
            self.assertEqual(tree_state(self.root), before, how)
            self.wait_no_leftovers()
        # The ovra works in its restored folder.
        self.assertEqual(self.ovra("exec", "--", "./tool.sh"), (0, "tool\n", ""))

    def test_damaged_and_hostile_backups_change_nothing(self):
        path = self.backup_file()
        with open(path, "rb") as f:
            good = f.read()
        manifest, stream = split_backup(good)
        head = good[:len(good) - len(stream)]
        flipped = bytearray(good)
        flipped[len(head) + len(stream) // 2] ^= 0xFF
        outside = os.path.join(self.tmp, "outside")
        os.makedirs(outside)
        cases = [
            ("flipped byte", bytes(flipped), r"invalid backup"),
            ("cut short", good[:-100], r"invalid backup: .*unexpected EOF"),
            ("not gzip", head + b"plain bytes", r"invalid backup: open gzip: gzip: invalid header"),
            ("no manifest", stream, r"invalid backup: read manifest: manifest too large"),
            ("extra entry", make_backup([tar_member("a.txt", b"a"), tar_member("b.txt", b"b")],
                                        manifest_files=[{"path": "a.txt", "size": 1, "mode": 0o100644,
                                                         "is_dir": False}]),
             r'invalid backup: "b.txt" is not in the manifest'),
            ("missing entry", make_backup([tar_member("a.txt", b"a")],
                                          manifest_files=[{"path": "a.txt", "size": 1, "mode": 0o100644},
                                                          {"path": "gone.txt", "size": 1, "mode": 0o100644}]),
             r'invalid backup: "gone.txt" is in the manifest but not in the stream'),
            ("climbing name", make_backup([tar_member("../../../outside/escape.txt", b"x")]),
             r"invalid backup: manifest lists the unsafe path"),
            ("climbing name in the stream only",
             make_backup([tar_member("../escape.txt", b"x")],
                         manifest_files=[{"path": "escape.txt", "size": 1, "mode": 0o100644}]),
             r'invalid backup: unsafe path "\.\./escape\.txt"'),
            ("absolute name", make_backup([tar_member(outside + "/abs.txt", b"x")]), r"unsafe path"),
            ("through a link", make_backup([tar_member("ln", kind=tarfile.SYMTYPE, link=outside),
                                            tar_member("ln/pwned.txt", b"x")]), r"symbolic link in path"),
            ("hard link", make_backup([tar_member("h", kind=tarfile.LNKTYPE, link="/etc/passwd")],
                                      manifest_files=[{"path": "h", "size": 0, "mode": 0o100644}]),
             r'invalid backup: "h" is not what the manifest says'),
            ("empty", b"", r"invalid backup: read manifest: the backup ends early"),
        ]
        state = tree_state(self.root)
        for what, content, pattern in cases:
            with self.subTest(what):
                p = self.run_bytes("restore", input=content)
                err = p.stderr.decode()
                self.assertEqual(p.returncode, 1, err)
                self.assertRegex(err, r"^Error: restore failed: .*" + pattern)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertEqual(tree_state(self.root), state)
                self.assertEqual(os.listdir(outside), [])
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "escape.txt")))
                self.wait_no_leftovers()
        # A hand-made backup that is sound is accepted, links and all.
        ok = make_backup([tar_member("d", kind=tarfile.DIRTYPE), tar_member("d/f.txt", b"content"),
                          tar_member("l", kind=tarfile.SYMTYPE, link="d/f.txt")])
        p = self.run_bytes("restore", input=ok)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(sorted(tree_state(self.root)), ["d", "d/f.txt", "l"])
        self.assertEqual(os.readlink(os.path.join(self.root, "l")), "d/f.txt")

    def test_cut_connections(self):
        full = self.backup_file("full.bak")
        full_size = os.path.getsize(full)
        with open(full, "rb") as f:
            name = split_backup(f.read())[0]["snapshot"]

        relay = CuttingRelay(self.server.url, "down", 1 << 20)
        self.addCleanup(relay.close)
        part = os.path.join(self.tmp, "part.bak")
        rc, out, err = self.ovra("backup", "-o", part, "-s", name, env={"OVRA_API_URL": relay.url})
        self.assertEqual(rc, 1, err)
        self.assertTrue(err.startswith("Error: read data: "), err)
        self.assertTrue(relay.cut.is_set())
        self.assertTrue(0 < os.path.getsize(part) < full_size, os.path.getsize(part))
        with open(full, "rb") as a, open(part, "rb") as b:
            got = b.read()
            self.assertEqual(a.read(len(got)), got)

        # The ovra changes, then a restore is cut half way: the change stays.
        with open(os.path.join(self.root, "docs", "readme.txt"), "w") as f:
            f.write("after the backup")
        state = tree_state(self.root)
        relay_up = CuttingRelay(self.server.url, "up", 1 << 20)
        self.addCleanup(relay_up.close)
        rc, out, err = self.ovra("restore", "-i", full, env={"OVRA_API_URL": relay_up.url})
        self.assertEqual(rc, 1, err)
        self.assertTrue(relay_up.cut.is_set())
        self.assertRegex(err, r"^Error: (send data|read response): ")
        self.wait_no_leftovers()
        self.assertEqual(tree_state(self.root), state)


if __name__ == "__main__":
    unittest.main()
