"""The command line as a user meets it: usage, help pages, completion, parse errors, exit codes."""
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import OVRA, clean_env


def run(*args, env=None, input=None):
    e = clean_env(XDG_CONFIG_HOME=run.config)
    if env:
        e.update(env)
    p = subprocess.run([OVRA] + list(args), capture_output=True, env=e, input=input)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


class CliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ovra-cli-")
        run.config = cls.tmp

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_no_arguments_prints_usage_on_stderr(self):
        rc, out, err = run()
        self.assertEqual((rc, out), (1, ""))
        lines = err.split("\n")
        self.assertEqual(len(lines), 34)  # 33 lines, each ending in a line break
        self.assertEqual(lines[0], "Usage: ovra <command> [options]")
        self.assertEqual(lines[19], "  backup      Backup ZFS time machine to file")
        self.assertEqual(lines[32], "  OVRA_API_URL  API server URL (default: https://api.ovra.example)")

    def test_env_url_shows_nowhere_but_is_used(self):
        rc, _, err = run("list", env={"OVRA_API_URL": "http://127.0.0.1:1"})
        self.assertEqual(rc, 1)
        self.assertIn('Get "http://127.0.0.1:1/api/v1/vms"', err)

    def test_help_pages_exit_zero(self):
        rc, out, err = run("help")
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.startswith("Usage: ovra <command> [arguments]\n\nAvailable commands:\n"
                                       "  backup           Backup ZFS time machine to file (gzip compressed)\n"
                                       "  backup-info      Inspect a ZFS backup file\n"))
        self.assertTrue(out.endswith("\nUse '<command> --help' for more information about a command.\n"))
        for args in (("list", "--help"), ("-h", "list"), ("list", "-x", "--help")):
            self.assertEqual(run(*args), (0, "Usage: ovra list [options]\n\nList all ovras\n", ""))
        rc, out, _ = run("exec", "--help")
        self.assertEqual(out.splitlines()[0], "Usage: ovra exec [options] [arguments...]")
        self.assertIn("  -T, --disablepty ", out)
        rc, out, _ = run("sync", "-h")
        self.assertEqual(out.splitlines()[0], "Usage: ovra sync [options] <src> <dst>")
        rc, out, _ = run("shell", "--session", "help")
        self.assertTrue(out.startswith("Usage: ovra shell [options]\n"))

    def test_parse_errors(self):
        cases = [
            (("frobnicate",), "unknown command: frobnicate"),
            (("-v", "web1", "list"), "unknown command: -v web1 list"),
            (("foo", "list"), "unknown command: foo list"),
            (("pause", "--vm", "x"), "error parsing flags: unknown flag: --vm"),
            (("shell", "-ss1"), "error parsing flags: flag needs an argument: -s"),
            (("shell", "--vm"), "error parsing flags: flag needs an argument: --vm"),
            (("sessions", "--vm", "kill"), "error parsing flags: flag needs an argument: --vm"),
            (("exec", "ls", "-la"), "error parsing flags: unknown flag: -l"),
            (("list", "-\u00e9"), "error parsing flags: unknown flag: -\u00e9"),
            (("list", "--=x"), "error parsing flags: unknown flag: --"),
            (("shell", "--attach=maybe"),
             'error parsing flags: invalid flag value: --attach: strconv.ParseBool: parsing "maybe": invalid syntax'),
        ]
        for args, want in cases:
            rc, out, err = run(*args)
            self.assertEqual((rc, out, err), (1, "", "Error: %s\n" % want), args)

    def test_odd_words_never_crash(self):
        for args in (("--",), ("",), ("", ""), ("-",), ("list", "-"), ("list", "--"), ("--", "list"),
                     ("\xff",), ("sessions", "kill", "--", "--")):
            rc, _, err = run(*args)
            self.assertIn(rc, (0, 1), args)
            if rc == 1:
                self.assertTrue(err.startswith("Error: ") and err.count("\n") == 1, (args, err))

    def test_completion_answers(self):
        self.assertEqual(run("--complete-bash", "s")[1],
                         "sessions\nsessions kill\nshell\nstatus\nsuspend\nsync\n")
        self.assertEqual(run("--complete-bash", "shell", "-")[1], "-a\n-r\n-s\n-v\n")
        self.assertEqual(run("--complete-bash", "shell", "--vm", "")[1], "")
        rc, out, _ = run("--complete-zsh", "exec")
        self.assertIn("backup-info:Inspect a ZFS backup file\n", out)
        self.assertIn("--disablepty:Disable pseudo-terminal allocation\n", out)
        # With COMP_LINE set, any run answers bash completion for its arguments and does nothing else.
        self.assertEqual(run("li", env={"COMP_LINE": "ovra li"})[:2], (0, "list\n"))

    def test_generated_bash_script_completes_in_real_bash(self):
        rc, script, _ = run("--generate-bash-completion")
        self.assertEqual(rc, 0)
        self.assertTrue(script.startswith("# Bash completion for ovra\n_ovra_completion() {\n"))
        bindir = os.path.dirname(OVRA)
        probe = (
            "source /usr/share/bash-completion/bash_completion\n"
            "export PATH=%s:$PATH\n"
            "source <(ovra --generate-bash-completion)\n"
            "COMP_WORDS=(ovra se); COMP_CWORD=1; COMP_LINE='ovra se'; COMP_POINT=7\n"
            "_ovra_completion; echo \"${COMPREPLY[*]}\"\n"
            "COMP_WORDS=(ovra shell --a); COMP_CWORD=2; COMP_LINE='ovra shell --a'; COMP_POINT=14\n"
            "_ovra_completion; echo \"${COMPREPLY[*]}\"\n" % bindir)
        env = dict(os.environ, XDG_CONFIG_HOME=self.tmp)
        env.pop("COMP_LINE", None)
        p = subprocess.run(["bash", "--norc", "-c", probe], capture_output=True, text=True, env=env)
        lines = p.stdout.splitlines()
        self.assertEqual(len(lines), 2, p.stdout + p.stderr)
        # "sessions kill" arrives as two words; bash keeps the ones that match the current word.
        self.assertEqual(lines[0].split(), ["sessions", "sessions"])
        self.assertEqual(lines[1], "--attach")


if __name__ == "__main__":
    unittest.main()
