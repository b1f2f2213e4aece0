"""shell and exec end to end: the real client on a real pseudo-terminal against the devserver."""
import hashlib
import os
import subprocess
import time
import unittest

from harness import OVRA, E2ETest
from ptyrun import PtyProcess

DETACH, KILL = b"\x1e", b"\x1d"


class TerminalTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.login()
        self.ok("create", "box")
        self.env["SHELL"] = "/bin/sh"

    def shell(self, *args, rows=30, cols=100):
        p = PtyProcess([OVRA, "shell"] + list(args), env=self.env, rows=rows, cols=cols)
        self.addCleanup(p.close)
        # Type only once the remote shell has spoken: before that the local terminal still echoes.
        p.expect("# ")
        return p

    def state_file(self, session):
        return os.path.join(self.env["XDG_CONFIG_HOME"], "ovra", "sessions", "box", session, "line")

    def test_type_resize_detach_reattach_kill(self):
        sh = self.shell("-s", "main")
        sh.send("echo hel''lo\r")
        sh.expect("hello\r\n")
        sh.send("stty size\r")
        sh.expect("30 100")
        sh.resize(40, 120)  # the kernel tells the client's process group: SIGWINCH
        # The new size reaches the remote terminal a moment later: ask until it shows.
        # Each round waits for its own answer and the prompt after it, so that no typed-ahead
        # command is left to answer later.
        for _ in range(50):
            mark = sh.mark()
            sh.send("stty size\r")
            answer = sh.expect_re(rb"(\d+ \d+)\r\n", since=mark)
            sh.expect("# ", since=mark + answer.end())
            if answer.group(1) == b"40 120":
                break
        else:
            self.fail("the new window size never reached the remote terminal")
        mark = sh.mark()
        sh.send("printf 'partial-line'\r")
        # The output starts a line (after the echo, and bash's mode switches) and stays unfinished:
        # the prompt follows on the same line.
        sh.expect_re(rb"[\r\n](?:\x1b\[[?0-9;]*[a-zA-Z]\r?)*partial-line[^\r\n]*# ", since=mark)
        sh.send(b"ls" + DETACH)  # the letters before the key are not sent
        sh.expect("\r\n[Session detached. Reconnect with: ovra shell --attach -s main]\r\n")
        self.assertEqual(sh.wait(), 0)
        with open(self.state_file("main"), "rb") as f:
            saved = f.read()
        self.assertTrue(saved.startswith(b"partial-line"), saved)
        self.assertRegex(self.ok("sessions"), r"\nmain +\S.* +false\n")

        again = self.shell("--attach", "-s", "main")
        again.expect(saved)
        self.assertFalse(os.path.exists(self.state_file("main")))
        again.send("echo back-again\r")
        again.expect("back-again\r\n")
        self.assertRegex(self.ok("sessions"), r"\nmain +\S.* +true\n")
        again.send(KILL)
        again.expect("\r\n[Session terminated by Ctrl+]]\r\n")
        self.assertEqual(again.wait(), 0)
        for _ in range(50):
            if self.ok("sessions") == "No active sessions\n":
                break
            time.sleep(0.1)
        self.assertEqual(self.ok("sessions"), "No active sessions\n")

    def test_unnamed_session_gets_a_name_and_exit_codes_show(self):
        sh = self.shell()
        sh.send(DETACH)
        out = sh.expect("]\r\n")
        name = out.split(b"ovra shell --attach -s ", 1)[1].split(b"]", 1)[0].decode()
        self.assertTrue(name)
        self.assertEqual(sh.wait(), 0)
        self.assertIn(name, self.ok("sessions"))
        back = self.shell("-a", "-s", name)
        back.send("exit 3\r")
        back.expect("\r\n[Process exited with code 3]\r\n")
        self.assertEqual(back.wait(), 0)
        self.assertFalse(os.path.exists(self.state_file(name)))

    def test_output_while_detached_is_replayed(self):
        sh = self.shell("-s", "bg")
        marker = os.path.join(self.data, "vms", "box", "root", "done")
        sh.send("sleep 1; echo produced-while-away; : > done\r")
        sh.expect("produced-while-away; : > done\r\n")  # the shell has the line
        sh.send(DETACH)
        self.assertEqual(sh.wait(), 0)
        for _ in range(100):
            if os.path.exists(marker):
                break
            time.sleep(0.1)
        self.assertTrue(os.path.exists(marker))
        back = self.shell("-a", "-s", "bg")
        back.expect("produced-while-away")
        back.send(KILL)
        self.assertEqual(back.wait(), 0)

    def test_shell_refusals(self):
        rc, out, err = self.ovra("shell", input="")
        self.assertEqual((rc, err), (1, "Error: stdin is not a terminal\n"))
        err, _ = self.fails("shell", "-v", "nosuch")
        self.assertEqual(err, 'ovra "nosuch" not found')
        self.ok("pause", "box")
        err, _ = self.fails("shell")
        self.assertEqual(err, "ovra is not running (status: paused)")

    def test_exec_statuses_and_streams(self):
        # The words are joined with blanks into one command line for the ovra's shell.
        self.assertEqual(self.ovra("exec", "--", "echo out; echo err >&2; exit 7"), (7, "out\nerr\n", ""))
        self.assertEqual(self.ovra("exec", "echo", "hello", "my   world"), (0, "hello my world\n", ""))
        self.assertEqual(self.ovra("exec", "--", "kill -TERM $$")[0], 128)
        self.assertEqual(self.ovra("exec", "--", "pwd")[1].strip(), os.path.realpath(
            os.path.join(self.data, "vms", "box", "root")))
        self.assertEqual(self.ovra("exec", "--", "head", "-c", "5", input="abcdefgh"), (0, "abcde", ""))
        # End of input does not cut the command short: its output and status still arrive.
        self.assertEqual(self.ovra("exec", "--", "sleep 1; echo finished; exit 4", input=""),
                         (4, "finished\n", ""))
        err, _ = self.fails("exec")
        self.assertEqual(err, "command is required")
        err, _ = self.fails("exec", "-t", "--", "true")
        self.assertEqual(err, "cannot allocate PTY: stdin is not a terminal")

    def test_exec_large_output_intact(self):
        size = 100 * 1024 * 1024
        script = "yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c %d" % size
        p = subprocess.run([OVRA, "exec", "--", script], capture_output=True, env=self.env,
                           timeout=300, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 0, p.stderr)
        want = subprocess.run(["sh", "-c", script], capture_output=True).stdout
        self.assertEqual(len(p.stdout), size)
        self.assertEqual(hashlib.sha256(p.stdout).hexdigest(), hashlib.sha256(want).hexdigest())

    def test_exec_with_pty(self):
        p = PtyProcess([OVRA, "exec", "-t", "--", "stty size; exit 5"], env=self.env, rows=33, cols=77)
        self.addCleanup(p.close)
        p.expect("33 77")
        self.assertEqual(p.wait(), 5)
        p = PtyProcess([OVRA, "exec", "-t", "--", "echo ready; sleep 30"], env=self.env)
        self.addCleanup(p.close)
        p.expect("ready")  # the command runs, so the console is in raw mode
        p.send(DETACH)
        # Written after the console mode is back, so the terminal shows each line feed as CR LF.
        p.expect("\r\n[Connection closed by Ctrl+^]\r\n")
        self.assertEqual(p.wait(), 0)



@unittest.skipUnless(os.path.exists("/bin/bash"), "needs bash")
class BashTerminalTest(TerminalTest):
    """The session test again with bash as the remote shell: it answers with line editing and
    terminal mode switches around each command, as most users' shells do."""
    devserver_env = {"SHELL": "/bin/bash"}


for _name in [n for n in dir(TerminalTest) if n.startswith("test_") and n != "test_type_resize_detach_reattach_kill"]:
    setattr(BashTerminalTest, _name, None)


if __name__ == "__main__":
    unittest.main()
