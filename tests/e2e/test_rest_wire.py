"""Exact requests and outputs of the REST commands, against a scripted service."""
import base64
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import OVRA, clean_env, install_browser
from scripted import ScriptedService


class WireBase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ovra-wire-")
        self.svc = ScriptedService()
        self.cfg = os.path.join(self.tmp, "ovra")
        os.makedirs(self.cfg)
        with open(os.path.join(self.cfg, "token"), "w") as f:
            f.write("tok\n")
        self.env = clean_env(XDG_CONFIG_HOME=self.tmp, HOME=self.tmp, OVRA_API_URL=self.svc.url)

    def tearDown(self):
        self.svc.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_ovra(self, *args, timeout=90):
        p = subprocess.run([OVRA] + list(args), capture_output=True, env=self.env, cwd=self.tmp, timeout=timeout)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def expect(self, args, status, body, out="", err="", rc=0):
        self.svc.respond(status, body)
        self.assertEqual(self.run_ovra(*args), (rc, out, err), args)
        return self.svc.requests[-1]


class WireTest(WireBase):
    def test_list_table_and_placeholders(self):
        vms = [{"id": "a", "name": "", "cid": 3, "status": "running", "ipv6_address": ""},
               {"id": "longer-id", "name": "n\u00e9", "cid": 12345, "status": "paused", "ipv6_address": "fd00::1"}]
        req = self.expect(["list"], 200, json.dumps(vms),
                          "ID         NAME  CID    STATUS   IPv6 ADDRESS\n"
                          "a                3      running  -\n"
                          "longer-id  n\u00e9    12345  paused   fd00::1\n")
        self.assertEqual((req["method"], req["path"]), ("GET", "/api/v1/vms"))
        self.assertEqual(req["headers"].get("Authorization"), "Bearer tok")
        self.assertNotIn("Content-Type", req["headers"])
        self.expect(["ls"], 200, "[]", "No ovras found\n")
        self.expect(["list"], 200, '{"id":"x"}', rc=1,
                    err="Error: decode response: json: cannot unmarshal object into value of type []VMResponse\n")

    def test_get_lines(self):
        vm = {"id": "web1", "name": "w", "cid": 7, "status": "running", "console_path": "/c", "ipv6_address": "fd::2"}
        req = self.expect(["get", "web1"], 200, json.dumps(vm),
                          "ID:      web1\nName:    w\nCID:     7\nStatus:  running\nIPv6:    fd::2\nConsole: /c\n")
        self.assertEqual(req["path"], "/api/v1/vms/web1")
        del vm["ipv6_address"]
        self.expect(["get", "a b/c"], 200, json.dumps(vm),
                    "ID:      web1\nName:    w\nCID:     7\nStatus:  running\nConsole: /c\n")
        self.assertEqual(self.svc.requests[-1]["path"], "/api/v1/vms/a%20b%2Fc")
        self.expect(["get", "x"], 200, '{"cid": -1}', rc=1,
                    err="Error: decode response: json: cannot unmarshal number -1 into field VMResponse.cid of type uint32\n")

    def test_reports_and_status(self):
        reports = ('[{"timestamp":"t1","message":"m1","data":{"a":1.50,"b":[true,{}]}},'
                   '{"timestamp":"t2","message":"m2"},{"timestamp":"t3","message":"m3","data":"just text"}]')
        self.expect(["reports", "v"], 200, reports,
                    "[1] t1\n    Message: m1\n    Data: {\n      \"a\": 1.50,\n      \"b\": [\n        true,\n"
                    "        {}\n      ]\n    }\n\n"
                    "[2] t2\n    Message: m2\n\n"
                    "[3] t3\n    Message: m3\n    Data: \"just text\"\n\n")
        self.assertEqual(self.svc.requests[-1]["path"], "/api/v1/vms/v/reports")
        self.expect(["status", "v"], 200, reports, "t3: m3\n\"just text\"\n")
        self.expect(["status", "v"], 200, '[{"timestamp":"t","message":"m","data":{"k":[1]}}]',
                    "t: m\n{\n  \"k\": [\n    1\n  ]\n}\n")
        self.expect(["status", "v"], 200, "[]", "No status reported\n")
        self.expect(["reports", "v"], 200, "null", "No reports found\n")

    def test_lifecycle_statuses(self):
        cases = [("pause", "POST", "/pause", 200, "Ovra v paused\n"),
                 ("resume", "POST", "/resume", 200, "Ovra v resumed\n"),
                 ("suspend", "POST", "/suspend", 200, "Ovra v suspended\n"),
                 ("reboot", "POST", "/reboot", 200, "Ovra v rebooting\n"),
                 ("delete", "DELETE", "", 204, "Deleted ovra v\n"),
                 ("rm", "DELETE", "", 204, "Deleted ovra v\n")]
        for cmd, method, tail, ok, msg in cases:
            req = self.expect([cmd, "v"], ok, "", msg)
            self.assertEqual((req["method"], req["path"], req["body"]), (method, "/api/v1/vms/v" + tail, b""))
            self.assertEqual(req["headers"].get("Content-Type"), "application/json" if method == "POST" else None)
            wrong = 202 if ok == 200 else 200  # a 204 answer carries no body to read
            self.expect([cmd, "v"], wrong, '{"error":"nope"}', rc=1, err="Error: nope\n")
        self.expect(["pause", "v"], 500, "<html>", rc=1, err="Error: HTTP 500\n")

    def test_create_body_and_output(self):
        with open(os.path.join(self.tmp, "a.txt"), "wb") as f:
            f.write(b"AAA")
        with open(os.path.join(self.tmp, "init.sh"), "wb") as f:
            f.write(b"echo hi\n")
        os.makedirs(os.path.join(self.tmp, ".claude"))
        with open(os.path.join(self.tmp, ".claude.json"), "wb") as f:
            f.write(b"{}")
        answer = '{"id":"new1","name":"box","cid":9,"status":"running","ipv6_address":"fd::9"}'
        self.svc.respond(201, answer)
        rc, out, err = self.run_ovra("create", "box", "--no-network", "-p", "pw<&>", "--init", "~/init.sh",
                                     "-f", "a.txt:x:y,a.txt:", "--claude", "-i", "img")
        self.assertEqual((rc, err), (0, ""), out)
        self.assertEqual(out,
                         "Will run init script: %s/init.sh (8 bytes)\n"
                         "Will inject a.txt -> x:y (3 bytes)\n"
                         "Will inject a.txt ->  (3 bytes)\n"
                         "Will inject %s/.claude.json -> .claude.json (2 bytes)\n"
                         "Created ovra new1 (box) with CID 9\nIPv6 Address: fd::9\nInjected 3 file(s)\n\n"
                         "Ovra is booting. Watch console with:\n  ovra console\n\n"
                         "Once booted, open a shell with:\n  ovra shell\n" % (self.tmp, self.tmp))
        req = self.svc.requests[-1]
        b64 = lambda s: base64.b64encode(s).decode()
        self.assertEqual(req["body"].decode(),
                         '{"disable_networking":true,"files":['
                         '{"path":"x:y","content":"%s","mode":420},'
                         '{"path":"","content":"%s","mode":420},'
                         '{"path":".claude.json","content":"%s","mode":420}],'
                         '"image":"img","init_script":"%s","name":"box","password":"pw\\u003c\\u0026\\u003e"}'
                         % (b64(b"AAA"), b64(b"AAA"), b64(b"{}"), b64(b"echo hi\n")))
        with open(os.path.join(self.cfg, "config.json")) as f:
            self.assertEqual(f.read(), '{\n  "default_vm": "new1"\n}')
        # A 200 instead of 201 is a failure; a body without an "error" member gives an empty text.
        self.expect(["create", "other"], 200, answer, rc=1, err="Error: \n")
        self.assertEqual(json.loads(self.svc.requests[-1]["body"]), {"name": "other"})

    def test_create_warns_when_default_cannot_be_saved(self):
        os.remove(os.path.join(self.cfg, "token"))
        os.rmdir(self.cfg)
        with open(self.cfg, "w") as f:
            f.write("a file where the folder should be")
        self.svc.respond(201, '{"id":"n","name":"n","cid":1}')
        rc, out, err = self.run_ovra("create", "n")
        self.assertEqual(rc, 0)
        self.assertTrue(err.startswith("Warning: failed to save default ovra: "), err)
        self.assertNotIn("Authorization", self.svc.requests[-1]["headers"])

    def test_images_console_password(self):
        imgs = [{"name": "debian", "path": "/img/debian", "size": 1536}, {"name": "big", "path": "/p", "size": 5368709120}]
        self.expect(["images"], 200, json.dumps(imgs),
                    "NAME    SIZE    PATH\ndebian  1.5 KB  /img/debian\nbig     5.0 GB  /p\n")
        self.expect(["images"], 200, "[]",
                    "No images found. Use 'ovra-import' on the server to import a container image.\n")
        self.expect(["images"], 500, "<html>boom</html>", rc=1, err="Error: failed: \n")
        self.expect(["images"], 403, '{"error":"forbidden"}', rc=1, err="Error: failed: forbidden\n")

        self.svc.respond(200, b"line1\r\n\x1b[0mno newline")
        p = subprocess.run([OVRA, "console", "v"], capture_output=True, env=self.env, timeout=60)
        self.assertEqual((p.returncode, p.stdout), (0, b"line1\r\n\x1b[0mno newline"))

        os.makedirs(self.cfg, exist_ok=True)
        with open(os.path.join(self.cfg, "config.json"), "w") as f:
            f.write('{"default_vm":"dv"}')
        req = self.expect(["password", "ignored-word"], 200, '{"password":"pw"}', "Password for ovra dv: pw\n")
        self.assertEqual((req["method"], req["path"]), ("GET", "/api/v1/vms/dv/password"))
        self.expect(["password", "-v", "x"], 200, '{"password":""}', "No password set for ovra x\n")
        req = self.expect(["password", "--reset"], 200, '{"password":"new"}', "Password reset for ovra dv\nNew password: new\n")
        self.assertEqual((req["method"], req["path"], req["body"]), ("POST", "/api/v1/vms/dv/reset-password", b""))
        req = self.expect(["password", "-s", "mine"], 200, '{"password":"theirs"}',
                          "Password reset for ovra dv\nNew password: theirs\n")
        self.assertEqual(req["body"], b'{"password":"mine"}')
        req = self.expect(["password", "--set="], 200, '{"password":"p"}', "Password for ovra dv: p\n")
        self.assertEqual(req["method"], "GET")

    def test_sessions(self):
        sessions = [{"name": "main", "command": "/bin/bash", "created_at": "2025-03-04T05:06:07Z", "attached": True},
                    {"name": "build-long", "command": "sh", "created_at": "2025-03-04T05:06:07.5+02:00", "attached": False},
                    {"name": "x", "command": "c", "created_at": "not a time"}]
        req = self.expect(["sessions", "--vm", "v"], 200, json.dumps(sessions),
                          "NAME        COMMAND    CREATED              ATTACHED\n"
                          "main        /bin/bash  2025-03-04 05:06:07  true\n"
                          "build-long  sh         2025-03-04 05:06:07  false\n"
                          "x           c          not a time           false\n")
        self.assertEqual(req["path"], "/api/v1/vms/v/sessions")
        self.expect(["sessions", "-v", "v"], 200, "[]", "No active sessions\n")
        req = self.expect(["sessions", "kill", "-v", "v", "my s\"1"], 204, "", 'Session "my s\\"1" killed\n')
        self.assertEqual((req["method"], req["path"]), ("DELETE", "/api/v1/vms/v/sessions/my%20s%221"))
        self.expect(["sessions", "kill", "-v", "v", "s"], 404, '{"error":"session not found"}', rc=1,
                    err="Error: session not found\n")


class LoginWireTest(WireBase):
    def browser(self):
        install_browser(self.tmp, self.env)

    def test_login_requests_and_saved_files(self):
        self.browser()
        self.svc.respond(200, '{"session_id":"a b&c","login_url":"http://login.example/x?y=1"}')
        self.svc.respond(200, '{"status":"pending"}')
        self.svc.respond(500, '{"status":"Complete"}')  # letter case matters; any status is read
        self.svc.respond(404, '{"status":"complete","token":"T0K"}')
        rc, out, err = self.run_ovra("login")
        self.assertEqual((rc, err), (0, ""))
        token_path = os.path.join(self.cfg, "token")
        self.assertEqual(out, "Opening browser for login...\n"
                              "If browser doesn't open, visit: http://login.example/x?y=1\n\n"
                              "Waiting for login.. done!\n"
                              "Login successful! Token saved to %s\nAPI URL saved: %s\n" % (token_path, self.svc.url))
        session, poll = self.svc.requests[0], self.svc.requests[1]
        self.assertEqual((session["method"], session["path"]), ("POST", "/api/v1/login/session"))
        self.assertEqual(session["headers"].get("Content-Type"), "application/json")
        self.assertEqual((poll["method"], poll["path"]), ("GET", "/api/v1/login/poll?session_id=a+b%26c"))
        for r in self.svc.requests:
            self.assertNotIn("Authorization", r["headers"])  # never sent on login, even with a token
        with open(token_path) as f:
            self.assertEqual(f.read(), "T0K")
        with open(os.path.join(self.cfg, "config.json")) as f:
            self.assertEqual(json.loads(f.read()), {"api_url": self.svc.url})

    def test_login_session_failures(self):
        self.browser()
        self.svc.respond(503, "oops")
        self.assertEqual(self.run_ovra("login"), (1, "", "Error: create session failed: HTTP 503\n"))
        self.svc.respond(200, "[1]")
        rc, _, err = self.run_ovra("login")
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith("Error: decode session response: "), err)

    def test_login_times_out_after_a_minute(self):
        self.browser()
        self.svc.respond(200, '{"session_id":"s","login_url":"u"}')
        for _ in range(40):
            self.svc.respond(200, '{"status":"pending"}')
        rc, out, err = self.run_ovra("login")
        self.assertEqual((rc, err), (1, "Error: login timed out after 60 seconds\n"))
        dots = out.split("Waiting for login", 1)[1]
        self.assertTrue(dots.endswith(" timeout\n"), out)
        self.assertIn(dots.count("."), range(29, 32))
        self.assertFalse(os.path.exists(os.path.join(self.cfg, "config.json")))


if __name__ == "__main__":
    unittest.main()
