"""What the client refuses to trust: configuration files others could write, service text that
would drive the terminal, URLs that are not web pages; and a client stopped from outside hands the
terminal back and takes it again when continued."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import unittest

from harness import OVRA, E2ETest
from ptyrun import PtyProcess
from scripted import ScriptedService

# Terminal controls a hostile service might send: a window title (OSC 0 ... BEL), a clipboard
# write (OSC 52 ... ST), a cursor position query (CSI 6n) whose answer the terminal types back as
# input, and the one-byte C1 form of CSI.
TITLE, CLIPBOARD, QUERY, C1 = "\x1b]0;pwned\x07", "\x1b]52;c;cm0gLXJmIH4=\x1b\\", "\x1b[6n", "\u009b6n"
SHOWN = {TITLE: r"\x1b]0;pwned\a", CLIPBOARD: r"\x1b]52;c;cm0gLXJmIH4=\x1b" + "\\", QUERY: r"\x1b[6n", C1: r"\u009b6n"}


class ScriptedBase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ovra-sec-")
        self.svc = ScriptedService()
        self.cfg = os.path.join(self.tmp, "ovra")
        os.makedirs(self.cfg, mode=0o700)
        self.token = os.path.join(self.cfg, "token")
        with open(self.token, "w") as f:
            f.write("tok\n")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("OVRA_")}
        self.env.update(XDG_CONFIG_HOME=self.tmp, HOME=self.tmp, OVRA_API_URL=self.svc.url)

    def tearDown(self):
        self.svc.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_ovra(self, *args):
        p = subprocess.run([OVRA] + list(args), capture_output=True, env=self.env, cwd=self.tmp, timeout=90)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def browser(self):
        """An xdg-open that logs the URLs it is given."""
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir, exist_ok=True)
        self.opened = os.path.join(self.tmp, "opened")
        with open(os.path.join(bindir, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> %s\n" % self.opened)
        os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
        self.env["PATH"] = bindir + ":" + self.env["PATH"]


class ConfigFilesTest(ScriptedBase):
    def test_files_others_could_write_are_refused_before_any_request(self):
        def world_writable_config():
            config = os.path.join(self.cfg, "config.json")
            with open(config, "w") as f:
                f.write('{"api_url": "http://127.0.0.1:1"}')
            os.chmod(config, 0o666)
            return "refusing %s: writable by group or others (mode 0666)" % config

        def world_writable_folder():
            os.chmod(self.cfg, 0o777)
            return "refusing %s: writable by group or others (mode 0777)" % self.cfg

        def linked_token():
            os.rename(self.token, self.token + ".real")
            os.symlink(self.token + ".real", self.token)
            return "refusing %s: it is a symbolic link" % self.token

        for i, spoil in enumerate([world_writable_config, world_writable_folder, linked_token]):
            if i:
                self.tearDown()
                self.setUp()
            want = spoil()
            self.svc.respond(200, "[]")
            self.assertEqual(self.run_ovra("list"), (1, "", "Error: %s\n" % want))
            self.assertEqual(self.svc.requests, [], want)  # the token went nowhere


class EscapingTest(ScriptedBase):
    def expect(self, args, status, body, out="", err="", rc=0):
        self.svc.respond(status, body)
        got = self.run_ovra(*args)
        self.assertEqual(got, (rc, out, err), args)
        self.assertNotIn("\x1b", got[1] + got[2])

    def test_service_text_is_shown_not_obeyed(self):
        def table(rows):
            widths = [max(len(r[i]) for r in rows) + 2 for i in range(len(rows[0]) - 1)]
            return "".join("".join(c.ljust(w) for c, w in zip(r, widths)) + r[-1] + "\n" for r in rows)

        def body(value):  # C1 controls may stand in JSON text as they are, C0 ones only escaped
            return json.dumps(value, ensure_ascii=False)

        for raw, shown in SHOWN.items():
            vms = [{"id": "a", "name": "n" + raw, "cid": 1, "status": "run" + raw, "ipv6_address": ""}]
            self.expect(["list"], 200, body(vms),
                        table([["ID", "NAME", "CID", "STATUS", "IPv6 ADDRESS"], ["a", "n" + shown, "1", "run" + shown, "-"]]))
            self.expect(["get", "a"], 200, body({"id": "a", "name": raw, "cid": 1, "status": "s", "console_path": raw}),
                        "ID:      a\nName:    %s\nCID:     1\nStatus:  s\nConsole: %s\n" % (shown, shown))
            data = body(raw)[1:-1].replace(C1[0], SHOWN[C1][:6])  # the re-indented data keeps its JSON escapes
            self.expect(["reports", "a"], 200, body([{"timestamp": "t", "message": raw, "data": {"k": raw}}]),
                        '[1] t\n    Message: %s\n    Data: {\n      "k": "%s"\n    }\n\n' % (shown, data))
            self.expect(["pause", "a"], 409, body({"error": "busy" + raw}), rc=1, err="Error: busy%s\n" % shown)

    def test_login_url_is_shown_escaped_and_only_web_urls_are_opened(self):
        self.browser()
        for url, shown, opened in [
            ("http://login.example/" + TITLE, "http://login.example/" + SHOWN[TITLE], True),
            ("file:///etc/passwd", "file:///etc/passwd", False),
            ("javascript:" + QUERY, "javascript:" + SHOWN[QUERY], False),
        ]:
            if os.path.exists(self.opened):
                os.remove(self.opened)
            self.svc.respond(200, json.dumps({"session_id": "s", "login_url": url}))
            self.svc.respond(200, '{"status":"complete","token":"T"}')
            rc, out, err = self.run_ovra("login")
            self.assertEqual((rc, err), (0, ""), out)
            self.assertNotIn("\x1b", out)
            refused = "" if opened else "Failed to open browser: only http and https URLs are opened\n"
            self.assertTrue(out.startswith("Opening browser for login...\nIf browser doesn't open, visit: %s\n\n%s"
                                           "Waiting for login done!\n" % (shown, refused)), out)
            if opened:
                for _ in range(500):  # the opener runs on its own
                    if os.path.exists(self.opened):
                        break
                    time.sleep(0.01)
                with open(self.opened) as f:
                    self.assertEqual(f.read(), url + "\n")
            else:
                self.assertFalse(os.path.exists(self.opened), url)


def children(pid):
    """Process ids whose parent is `pid`."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(d))
    return out


def state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


@unittest.skipUnless(shutil.which("dash"), "needs dash as a job-control shell")
class StopAndContinueTest(E2ETest):
    def test_stopped_shell_session_hands_the_terminal_back_and_takes_it_again(self):
        self.login()
        self.ok("create", "box")
        env = dict(self.env, SHELL="/bin/sh", PS1="local$ ")
        # dash keeps its hands off the terminal's mode when a job stops or goes on: what the test
        # sees is the client's own doing.
        sh = PtyProcess(["dash", "-i"], env=env)
        self.addCleanup(sh.close)
        sh.expect("local$ ")
        sh.send("%s shell -s main\n" % OVRA)
        sh.expect("# ")
        client = children(sh.proc.pid)
        self.assertEqual(len(client), 1)
        client = client[0]

        def lflag():
            return termios.tcgetattr(sh.master)[3]

        self.assertFalse(lflag() & (termios.ICANON | termios.ECHO))
        os.kill(client, signal.SIGTSTP)
        sh.expect("Stopped")
        self.assertEqual(state(client), "T")
        self.assertEqual(lflag() & (termios.ICANON | termios.ECHO | termios.ISIG),
                         termios.ICANON | termios.ECHO | termios.ISIG)

        sh.send("fg\n")
        deadline = time.time() + 15
        while lflag() & termios.ICANON and time.time() < deadline:
            time.sleep(0.02)
        self.assertFalse(lflag() & (termios.ICANON | termios.ECHO))
        self.assertNotEqual(state(client), "T")
        # The session goes on, echoed once, by the remote shell only.
        mark = len(sh.screen())
        sh.send("echo go''ne-on\r")
        sh.expect("gone-on\r\n")
        self.assertEqual(sh.screen()[mark:].count(b"echo go''ne-on"), 1)
        sh.send(b"\x1e")
        sh.expect("[Session detached. Reconnect with: ovra shell --attach -s main]")


if __name__ == "__main__":
    unittest.main()
