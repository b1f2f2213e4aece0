"""Runs the real ovra client against a real ovra-devserver, each test in its own folders."""
import os
import selectors
import shutil
import signal
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("OVRA_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
OVRA = os.path.abspath(os.environ.get("OVRA_BIN", os.path.join(BUILD, "ovra")))
DEVSERVER = os.path.abspath(os.environ.get("OVRA_DEVSERVER_BIN", os.path.join(BUILD, "ovra-devserver")))


# Variables of the developer's own shell that would change what a test sees.
_FOREIGN = ("XDG_CONFIG_HOME", "COMP_LINE")


def clean_env(**overrides):
    """The test process's environment without ovra's own variables, with `overrides` set."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("OVRA_") and k not in _FOREIGN}
    env.update(overrides)
    return env


def install_browser(folder, env, log=None):
    """A stand-in xdg-open put first on env's PATH; it records each URL in `log` when given."""
    bindir = os.path.join(folder, "bin")
    os.makedirs(bindir, exist_ok=True)
    script = os.path.join(bindir, "xdg-open")
    with open(script, "w") as f:
        f.write("#!/bin/sh\n")
        if log:
            f.write("printf '%%s\\n' \"$#:$1\" >> %s\n" % log)
        f.write("exit 0\n")
    os.chmod(script, 0o755)
    env["PATH"] = bindir + ":" + env.get("PATH", "/usr/bin:/bin")


def write(path, data, mode=None):
    """Writes bytes to a file, making its folders; `mode` sets its permissions."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def first_line(proc, timeout=20):
    """The first line a started program writes to its standard output, or "" after `timeout`."""
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    try:
        if not sel.select(timeout):
            return ""
        return proc.stdout.readline()
    finally:
        sel.close()


def stop_process(proc):
    """SIGTERM, then SIGKILL if it has not ended within 10 s."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Devserver:
    def __init__(self, data, tls=None, auto_approve=True, extra=(), env=None):
        args = [DEVSERVER, "--data", data, "--listen", "127.0.0.1:0"]
        if auto_approve:
            args.append("--auto-approve")
        if tls:
            args += ["--tls-cert", tls[0], "--tls-key", tls[1]]
        args += list(extra)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=dict(os.environ, **(env or {})))
        line = first_line(self.proc).strip()
        if not line.startswith("OVRA_API_URL="):
            self.proc.kill()
            err = self.proc.stderr.read()
            self.stop()
            raise RuntimeError("devserver did not start: %r %s" % (line, err))
        self.url = line.split("=", 1)[1]

    def stop(self):
        stop_process(self.proc)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()


def make_cert(folder, names=()):
    """A self-signed certificate for 127.0.0.1 and localhost, and any other host names given."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    san = ",".join(["IP:127.0.0.1", "DNS:localhost"] + ["DNS:" + n for n in names])
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=" + san,
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


class E2ETest(unittest.TestCase):
    """A fresh devserver data folder, home and configuration folder per test."""
    tls = False
    auto_approve = True
    cert_names = ()      # extra host names of the TLS certificate
    devserver_args = ()  # extra arguments of ovra-devserver
    # The devserver's shell is its own SHELL: fixed here so that every machine runs the same one.
    devserver_env = {"SHELL": "/bin/sh"}

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ovra-e2e-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.data = os.path.join(self.tmp, "data")
        self.env = clean_env(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"))
        tls = None
        if self.tls:
            tls = make_cert(self.tmp, self.cert_names)
            self.env["SSL_CERT_FILE"] = tls[0]
        self.server = Devserver(self.data, tls=tls, auto_approve=self.auto_approve, extra=self.devserver_args,
                                env=self.devserver_env)
        self.env["OVRA_API_URL"] = self.server.url

    def tearDown(self):
        self.server.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def ovra(self, *args, input=None, env=None, timeout=60, cwd=None):
        e = dict(self.env)
        if env:
            e.update(env)
        stdin = subprocess.DEVNULL if input is None else None
        p = subprocess.run([OVRA] + list(args), input=input, stdin=stdin, capture_output=True, text=True,
                           env=e, timeout=timeout, cwd=cwd or self.tmp)
        return p.returncode, p.stdout, p.stderr

    def ok(self, *args, **kw):
        rc, out, err = self.ovra(*args, **kw)
        self.assertEqual(rc, 0, "ovra %s failed: %s%s" % (" ".join(args), out, err))
        return out

    def fails(self, *args, **kw):
        rc, out, err = self.ovra(*args, **kw)
        self.assertEqual(rc, 1, "ovra %s should fail: %s%s" % (" ".join(args), out, err))
        self.assertTrue(err.startswith("Error: ") and err.count("\n") == 1, err)
        return err[len("Error: "):-1], out

    def fake_browser(self):
        """An xdg-open on PATH that records the URL it was given."""
        log = os.path.join(self.tmp, "opened.txt")
        install_browser(self.tmp, self.env, log)
        return log

    def login(self):
        self.fake_browser()
        return self.ok("login")
