"""The management commands end to end: real client, real devserver, over HTTP and HTTPS."""
import json
import os
import re
import stat
import unittest

from harness import E2ETest


class RestTest(E2ETest):
    def test_login_stores_token_and_url(self):
        log = self.fake_browser()
        out = self.ok("login")
        self.assertRegex(out, r"^Opening browser for login\.\.\.\nIf browser doesn't open, visit: (\S+)\n\n"
                              r"Waiting for login done!\nLogin successful! Token saved to (\S+)\n"
                              r"API URL saved: (\S+)\n$")
        login_url = re.search(r"visit: (\S+)", out).group(1)
        with open(log) as f:
            self.assertEqual(f.read(), "1:%s\n" % login_url)  # one argument, unchanged
        cfgdir = os.path.join(self.home, ".config", "ovra")
        token_path = os.path.join(cfgdir, "token")
        self.assertIn("Token saved to %s\n" % token_path, out)
        self.assertEqual(stat.S_IMODE(os.stat(cfgdir).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(token_path).st_mode), 0o600)
        with open(token_path) as f:
            self.assertNotIn("\n", f.read())
        with open(os.path.join(cfgdir, "config.json")) as f:
            self.assertEqual(f.read(), '{\n  "api_url": "%s"\n}' % self.server.url)
        # The saved URL is used without the variable.
        env = dict(self.env)
        del env["OVRA_API_URL"]
        self.env = env
        self.assertEqual(self.ok("list"), "No ovras found\n")

    def test_requests_without_token_are_refused(self):
        err, out = self.fails("list")
        self.assertEqual(out, "")
        self.assertNotEqual(err, "")
        # A wrong token is refused too.
        cfgdir = os.path.join(self.home, ".config", "ovra")
        os.makedirs(cfgdir)
        with open(os.path.join(cfgdir, "token"), "w") as f:
            f.write("not-a-token\n")
        self.fails("list")

    def test_management_tour(self):
        self.login()
        with open(os.path.join(self.tmp, "hello.txt"), "w") as f:
            f.write("hello from the workstation\n")
        with open(os.path.join(self.tmp, "init.sh"), "w") as f:
            f.write("echo init-ran > /dev/null; echo init script output\n")
        out = self.ok("create", "web1", "--file", "hello.txt:docs/hello.txt", "--init", "init.sh")
        self.assertIn("Will run init script: init.sh (", out)
        self.assertIn("Will inject hello.txt -> docs/hello.txt (27 bytes)\n", out)
        self.assertRegex(out, r"Created ovra web1 \(web1\) with CID \d+\n")
        self.assertIn("Injected 1 file(s)\n", out)
        self.assertTrue(out.endswith("\nOvra is booting. Watch console with:\n  ovra console\n\n"
                                     "Once booted, open a shell with:\n  ovra shell\n"))
        root = os.path.join(self.data, "vms", "web1", "root")
        with open(os.path.join(root, "docs", "hello.txt")) as f:
            self.assertEqual(f.read(), "hello from the workstation\n")

        listing = self.ok("list")
        lines = listing.splitlines()
        self.assertRegex(lines[0], r"^ID    NAME  CID +STATUS +IPv6 ADDRESS$")
        self.assertRegex(lines[1], r"^web1  web1  \d+ +running +\S+$")

        get = self.ok("get")  # the default ovra set by create
        self.assertRegex(get, r"^ID:      web1\nName:    web1\nCID:     \d+\nStatus:  running\n(IPv6:    \S+\n)?Console: .*\n$")
        self.assertIn("init script output", self.ok("console", "web1"))

        self.assertEqual(self.ok("pause"), "Ovra web1 paused\n")
        self.assertEqual(self.ok("resume", "web1"), "Ovra web1 resumed\n")
        err, _ = self.fails("resume", "web1")  # not paused: the service says why
        self.assertNotEqual(err, "")
        self.assertEqual(self.ok("suspend"), "Ovra web1 suspended\n")
        self.assertEqual(self.ok("resume"), "Ovra web1 resumed\n")
        self.assertEqual(self.ok("reboot"), "Ovra web1 rebooting\n")

        reports = self.ok("reports")
        self.assertTrue(reports.startswith("[1] "), reports)
        self.assertIn("    Message: ", reports)
        status = self.ok("status")
        self.assertRegex(status.splitlines()[0], r"^\S.*: .+$")

        images = self.ok("images")
        self.assertRegex(images.splitlines()[0], r"^NAME +SIZE +PATH$")
        self.assertRegex(images, r"\ndefault +\d+(\.\d)? (B|KB|MB|GB) +\S")

        shown = self.ok("password")
        self.assertRegex(shown, r"^(Password for ovra web1: \S+|No password set for ovra web1)\n$")
        reset = self.ok("password", "--set", "s3cret")
        self.assertEqual(reset, "Password reset for ovra web1\nNew password: s3cret\n")
        self.assertEqual(self.ok("password", "-v", "web1"), "Password for ovra web1: s3cret\n")

        self.assertEqual(self.ok("sessions"), "No active sessions\n")
        err, _ = self.fails("sessions", "kill")
        self.assertEqual(err, "session name is required")

        self.assertEqual(self.ok("rm", "web1"), "Deleted ovra web1\n")
        self.assertFalse(os.path.exists(os.path.join(self.data, "vms", "web1")))
        err, _ = self.fails("get")  # default_vm still names the deleted ovra
        self.assertNotEqual(err, "")
        self.assertEqual(self.ok("list"), "No ovras found\n")

    def test_create_errors_before_sending(self):
        self.login()
        cases = [
            (("create",), "ovra name is required"),
            (("create", "x", "--file", "nocolon"), 'invalid file format "nocolon", expected local:remote'),
            (("create", "x", "--file", "missing.txt:a"), "read file missing.txt: open missing.txt: no such file or directory"),
            (("create", "x", "--init", "~/none.sh"),
             "read init script %s/none.sh: open %s/none.sh: no such file or directory" % (self.home, self.home)),
        ]
        for args, want in cases:
            err, _ = self.fails(*args)
            self.assertEqual(err, want)
        self.assertEqual(self.ok("list"), "No ovras found\n")

    def test_hostile_injected_paths_are_refused(self):
        self.login()
        with open(os.path.join(self.tmp, "f"), "w") as f:
            f.write("x")
        for remote in ("../escape", "/etc/../../escape", "a/../../escape"):
            err, _ = self.fails("create", "bad", "--file", "f:" + remote)
            self.assertNotEqual(err, "")
        self.assertFalse(os.path.exists(os.path.join(self.data, "vms", "escape")))
        self.assertFalse(os.path.exists(os.path.join(self.data, "escape")))

    def test_addressing_errors(self):
        self.login()
        err, _ = self.fails("get")
        self.assertEqual(err, "no ovra specified and no default ovra configured (use -vm flag or run 'create' first)")
        err, _ = self.fails("pause", "--vm", "x")
        self.assertEqual(err, "error parsing flags: unknown flag: --vm")
        err, _ = self.fails("get", "nosuch")
        self.assertNotIn("HTTP", err)  # the service's own text reaches the user
        rc, out, err = self.ovra("list", env={"OVRA_API_URL": "http://127.0.0.1:1"})
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith('Error: request failed: Get "http://127.0.0.1:1/api/v1/vms": '), err)


class RestOverTlsTest(E2ETest):
    tls = True

    def test_https_with_trusted_certificate(self):
        self.assertTrue(self.server.url.startswith("https://"))
        self.login()
        self.ok("create", "t1")
        self.assertIn("t1", self.ok("list"))

    def test_untrusted_certificate_is_refused(self):
        del self.env["SSL_CERT_FILE"]
        err, _ = self.fails("list")
        self.assertTrue(err.startswith("request failed: "), err)


if __name__ == "__main__":
    unittest.main()
