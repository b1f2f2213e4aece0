"""exec end to end against the devserver: input of any size, the end of input, processes that
get exactly their own descriptors, clients and services that go away."""
import hashlib
import os
import signal
import subprocess
import termios
import time
import unittest

from harness import OVRA, E2ETest
from ptyrun import PtyProcess


def processes_matching(command):
    """Pids of processes running exactly `command` (words split at blanks)."""
    want = b"".join(w.encode() + b"\0" for w in command.split())
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if f.read() == want:
                    found.append(int(pid))
        except OSError:
            pass
    return found


def wait_until(predicate, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


class ExecTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.login()
        self.ok("create", "box")

    def run_exec(self, command, stdin, timeout=300):
        p = subprocess.run([OVRA, "exec", "--", command], stdin=stdin, capture_output=True, env=self.env,
                           timeout=timeout)
        return p.returncode, p.stdout, p.stderr

    def big_file(self, size):
        path = os.path.join(self.tmp, "in-%d" % size)
        with open(path, "wb") as f:
            left = size
            while left:
                chunk = os.urandom(min(left, 1 << 20))
                f.write(chunk)
                left -= len(chunk)
        return path

    def test_input_of_any_size_reaches_the_command_and_its_end_is_seen(self):
        # Past the devserver's buffering (about a megabyte) input used to stall for ever.
        small = self.big_file(4000000)
        with open(small, "rb") as f:
            self.assertEqual(self.run_exec("head -c 4000000 | wc -c", f), (0, b"4000000\n", b""))
        big = self.big_file(256 << 20)
        digest = hashlib.sha256()
        with open(big, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
        with open(big, "rb") as f:
            rc, out, err = self.run_exec("sha256sum", f)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.split()[0].decode(), digest.hexdigest())
        # A command that reads to the end of its input ends once the input does.
        with open(big, "rb") as f:
            self.assertEqual(self.run_exec("cat > /dev/null", f, timeout=120), (0, b"", b""))
        with open(os.devnull, "rb") as f:
            self.assertEqual(self.run_exec("cat; echo done", f, timeout=30), (0, b"done\n", b""))

    def test_processes_get_only_their_own_descriptors(self):
        rc, out, _ = self.run_exec("ls /proc/$$/fd", subprocess.DEVNULL)
        self.assertEqual((rc, out.split()), (0, [b"0", b"1", b"2"]))
        rc, out, _ = self.run_exec("readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2", subprocess.DEVNULL)
        self.assertEqual(rc, 0)
        for target in out.decode().split():
            self.assertTrue(target.startswith("pipe:"), out)
        # A shell on a terminal: the terminal, nothing of the service's.
        self.env["SHELL"] = "/bin/sh"
        p = PtyProcess([OVRA, "shell"], env=self.env)
        self.addCleanup(p.close)
        p.expect("# ")
        p.send("ls -l /proc/$$/fd; echo E\"\"ND\r")
        screen = p.expect("END\r\n").decode(errors="replace")
        targets = [line.split(" -> ", 1)[1].strip() for line in screen.splitlines() if " -> " in line]
        self.assertTrue(targets, screen)
        for target in targets:
            self.assertTrue(target.startswith("/dev/pts/") or target == "/dev/tty", screen)

    def test_a_client_that_goes_away_leaves_no_process_behind(self):
        # One command waits quietly; the other never reads the input it is sent, so the devserver
        # holds the client back and reads nothing more from it.
        marker_quiet, marker_paused = "sleep 3131", "sleep 3132"
        big = self.big_file(32 << 20)
        with open(big, "rb") as f:
            clients = [
                subprocess.Popen([OVRA, "exec", "--", marker_quiet], stdin=subprocess.PIPE, env=self.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
                subprocess.Popen([OVRA, "exec", "--", marker_paused], stdin=f, env=self.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
            ]
        for marker in (marker_quiet, marker_paused):
            self.assertTrue(wait_until(lambda: processes_matching(marker)), marker)
        time.sleep(1)  # let the input fill every buffer on the way
        for c in clients:
            c.kill()
            c.wait()
        for marker in (marker_quiet, marker_paused):
            self.assertTrue(wait_until(lambda: not processes_matching(marker), timeout=10),
                            "%s still running" % marker)

    def lose_service(self, pty):
        marker = "sleep 3133" if pty else "sleep 3134"
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in processes_matching(marker)])
        if pty:
            p = PtyProcess([OVRA, "exec", "-t", "--", marker], env=self.env)
            self.addCleanup(p.close)
        else:
            p = subprocess.Popen([OVRA, "exec", "--", marker], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=self.env)
        self.assertTrue(wait_until(lambda: processes_matching(marker)))
        self.server.proc.kill()
        return p

    def test_a_lost_service_is_an_error_not_success(self):
        p = self.lose_service(pty=False)
        out, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 255)
        self.assertTrue(err.startswith(b"Error: connection lost: "), err)
        self.assertEqual(err.count(b"\n"), 1, err)

    def test_a_lost_service_under_a_terminal_restores_it_first(self):
        p = self.lose_service(pty=True)
        self.assertEqual(p.proc.wait(timeout=30), 255)
        self.assertTrue(termios.tcgetattr(p.master)[3] & termios.ECHO, "terminal left in raw mode")
        p.wait()
        screen = p.screen().decode(errors="replace")
        # Written after the terminal's mode is back: its line feed shows as CR LF.
        self.assertIn("Error: connection lost: ", screen)
        self.assertTrue(screen.endswith("\r\n"), repr(screen))


if __name__ == "__main__":
    unittest.main()
