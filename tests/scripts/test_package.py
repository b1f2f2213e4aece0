"""The Debian package as a user meets it: built by scripts/package, installed with dpkg, the
installed programs tried against each other, TAB completion of `ovra se` in a fresh interactive
bash driven through a pseudo-terminal, and the package removed again.

It installs into /usr, so it runs only as root (a throwaway machine, as in CI) and skips itself
otherwise, or when an ovra of another origin is installed already."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from ptyrun import PtyProcess  # noqa: E402

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.path.abspath(os.environ.get("OVRA_BUILD_DIR", os.path.join(REPO, "build")))
SKIP = 77  # the test's SKIP_RETURN_CODE

FILES = {
    "/usr/bin/ovra": 0o755,
    "/usr/bin/ovra-devserver": 0o755,
    "/usr/share/bash-completion/completions/ovra": 0o644,
    "/usr/share/zsh/vendor-completions/_ovra": 0o644,
    "/usr/share/doc/ovra/README.md": 0o644,
}
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
# The line README.md gives root, whose Debian ~/.bashrc does not load bash-completion.
README_LINE = ". /usr/share/bash-completion/bash_completion"
CLEAN_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def skip(why):
    print("SKIP: " + why)
    sys.exit(SKIP)


def installed_version():
    p = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "ovra"], capture_output=True, text=True)
    return p.returncode == 0 and "install ok installed" in p.stdout


def dpkg(*args):
    """dpkg, waiting while another package manager holds the lock (apt on a shared machine)."""
    deadline = time.monotonic() + 300
    while True:
        p = subprocess.run(["dpkg"] + list(args), capture_output=True, text=True)
        if p.returncode == 0 or "lock" not in p.stderr or time.monotonic() > deadline:
            return p
        time.sleep(2)


def clean_env(**extra):
    env = {"PATH": CLEAN_PATH, "LANG": "C.UTF-8"}
    env.update(extra)
    return env


class InstalledPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ovra-package-")
        env = {k: v for k, v in os.environ.items() if k not in ("CI", "OVRA_WERROR", "OVRA_LAYERS")}
        env["OVRA_BUILD_DIR"] = BUILD
        p = subprocess.run(["bash", os.path.join(REPO, "scripts", "package")], capture_output=True, text=True,
                           env=env, timeout=600)
        if p.returncode != 0:
            raise AssertionError("scripts/package failed:\n" + p.stderr[-4000:])
        cls.deb = p.stdout.strip().splitlines()[-1]
        if not os.path.isabs(cls.deb):
            cls.deb = os.path.join(REPO, cls.deb)
        p = dpkg("-i", cls.deb)
        if p.returncode != 0:
            cls.remove()
            raise AssertionError("dpkg -i %s failed:\n%s%s" % (cls.deb, p.stdout, p.stderr))

    @classmethod
    def remove(cls):
        dpkg("--purge", "ovra")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.remove()
            left = [f for f in FILES if os.path.lexists(f)]
            if left or installed_version():
                raise AssertionError("dpkg --purge ovra left %s" % (left or "the package registered"))
        finally:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_files_and_their_modes(self):
        listed = subprocess.run(["dpkg", "-L", "ovra"], capture_output=True, text=True, check=True).stdout.split()
        for path, mode in FILES.items():
            with self.subTest(path=path):
                self.assertIn(path, listed)
                self.assertEqual(os.stat(path).st_mode & 0o7777, mode)

    def test_completion_scripts_are_the_programs_own(self):
        for path, flag in (("/usr/share/bash-completion/completions/ovra", "--generate-bash-completion"),
                           ("/usr/share/zsh/vendor-completions/_ovra", "--generate-zsh-completion")):
            with self.subTest(path=path):
                want = subprocess.run(["/usr/bin/ovra", flag], capture_output=True, check=True,
                                      env=clean_env()).stdout
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), want)

    def test_control_fields(self):
        def field(name):
            return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True,
                                  check=True).stdout.strip()
        self.assertEqual(field("Package"), "ovra")
        self.assertIn("bash-completion", field("Recommends"))
        depends = field("Depends")
        # Read off the binaries, so that apt brings the run-time libraries to a fresh machine:
        # every shared library an installed program loads comes from a package named there.
        named = {d.split()[0] for d in depends.split(", ")}
        for program in ("/usr/bin/ovra", "/usr/bin/ovra-devserver"):
            out = subprocess.run(["readelf", "-d", program], capture_output=True, text=True,
                                 check=True).stdout
            for lib in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out):
                if lib.startswith("ld-linux"):
                    continue
                owner = subprocess.run(["dpkg", "-S", "*/" + lib], capture_output=True, text=True,
                                       check=True).stdout.split(":")[0]
                with self.subTest(program=program, lib=lib):
                    self.assertIn(owner, named)
        self.assertIn("libc6", named)
        # One HTTP stack on Beast and OpenSSL: libcurl is no dependency of the product.
        self.assertNotIn("libcurl", depends)

    def test_installed_programs_work_together(self):
        home = tempfile.mkdtemp(dir=self.tmp)
        server = subprocess.Popen(["/usr/bin/ovra-devserver", "--data", os.path.join(home, "data"),
                                   "--auto-approve"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True, env=clean_env(HOME=home))
        try:
            url = server.stdout.readline().strip()
            self.assertTrue(url.startswith("OVRA_API_URL=http://127.0.0.1:"), url)
            env = clean_env(HOME=home, OVRA_API_URL=url.split("=", 1)[1])

            def ovra(*args):
                p = subprocess.run(["/usr/bin/ovra"] + list(args), capture_output=True, text=True, env=env,
                                   stdin=subprocess.DEVNULL, timeout=60)
                self.assertEqual(p.returncode, 0, "ovra %s: %s%s" % (" ".join(args), p.stdout, p.stderr))
                return p.stdout

            ovra("login")
            ovra("create", "pkg")
            self.assertEqual(ovra("exec", "--", "echo", "from the package"), "from the package\n")
        finally:
            server.terminate()
            server.wait(timeout=30)
            server.stdout.close()

    def interactive_bash(self, bashrc):
        """A fresh interactive bash whose ~/.bashrc is `bashrc`, ready for typing."""
        home = tempfile.mkdtemp(dir=self.tmp)
        with open(os.path.join(home, ".bashrc"), "w") as f:
            f.write(bashrc)
        p = PtyProcess(["bash", "-i"], env=clean_env(HOME=home, TERM="xterm"), cwd=home, rows=24, cols=80)
        self.addCleanup(p.close)
        # Split in the typed line, whole only in the output: the shell has read its startup files.
        p.send('echo "RE""ADY"\n')
        p.expect("READY\r\n", timeout=30)
        return p

    def test_tab_completion_in_a_fresh_bash(self):
        if not os.path.exists(BASH_COMPLETION):
            self.fail("bash-completion is not installed (scripts/install-deps installs it)")
        setups = []
        if os.path.exists("/etc/skel/.bashrc"):
            with open("/etc/skel/.bashrc") as f:
                setups.append(("a new user's ~/.bashrc", f.read()))
        root_rc = ""
        if os.path.exists("/usr/share/base-files/dot.bashrc"):
            with open("/usr/share/base-files/dot.bashrc") as f:
                root_rc = f.read()
        setups.append(("root's ~/.bashrc with the README's line", root_rc + "\n" + README_LINE + "\n"))
        for name, rc in setups:
            with self.subTest(setup=name):
                bash = self.interactive_bash(rc)
                bash.send("ovra se\t")
                bash.expect("ovra sessions ")
                bash.send("\x15ovra shell --\t\t")  # Ctrl+U clears the line; two TABs list
                screen = bash.expect("--session")
                for flag in (b"--attach", b"--root", b"--vm"):
                    self.assertIn(flag, screen)
                bash.send("\x15exit\n")
                self.assertEqual(bash.wait(), 0)


def main():
    if os.geteuid() != 0:
        skip("installing the package needs root (run as root on a throwaway machine)")
    for tool in ("dpkg", "dpkg-deb", "cpack", "bash"):
        if not shutil.which(tool):
            skip("%s is not installed" % tool)
    if installed_version():
        skip("an ovra package is installed already; remove it (dpkg -r ovra) to run this test")
    taken = [f for f in FILES if os.path.lexists(f)]
    if taken:
        skip("%s exist(s) already and would be replaced" % ", ".join(taken))
    unittest.main()


if __name__ == "__main__":
    main()
