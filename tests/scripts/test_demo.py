"""The tour (scripts/demo) as a newcomer sees it: it starts with the help page, shows every step
exactly as it runs, fits an 80-column terminal, ends with what to do next and leaves nothing
behind."""
import os
import re
import subprocess
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.path.abspath(os.environ.get("OVRA_BUILD_DIR", os.path.join(REPO, "build")))


def tour_steps():
    """The commands of the tour, as written in the script."""
    with open(os.path.join(REPO, "scripts", "demo")) as f:
        body = f.read().split("<<'STEPS'\n", 1)[1].split("\nSTEPS\n", 1)[0]
    return [line for line in body.splitlines() if line and not line.startswith("#")]


class Tour(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        env = {k: v for k, v in os.environ.items()
               if k not in ("CI", "OVRA_WERROR", "COMP_LINE", "XDG_CONFIG_HOME")
               and not k.startswith("OVRA_")}
        env["OVRA_BUILD_DIR"] = BUILD
        p = subprocess.run(["bash", os.path.join(REPO, "scripts", "demo")], capture_output=True, text=True,
                           env=env, stdin=subprocess.DEVNULL, timeout=600)
        cls.rc, cls.out, cls.err = p.returncode, p.stdout, p.stderr
        cls.lines = cls.out.splitlines()

    def test_runs_to_the_end(self):
        self.assertEqual(self.rc, 0, self.out + self.err)
        self.assertIn("Tour complete.", self.out)
        self.assertIn("ovra shell", self.out.split("Tour complete.")[1])

    def test_echoes_each_step_as_written_in_order(self):
        shown = [line[2:] for line in self.lines if line.startswith("$ ")]
        self.assertEqual(shown, tour_steps())
        self.assertEqual(shown[0], "ovra help")

    def test_steps_run_as_shown(self):
        def output_of(step):
            i = self.lines.index("$ " + step)
            rest = self.lines[i + 1:]
            end = next((n for n, line in enumerate(rest) if line.startswith("$ ")), len(rest))
            return rest[:end]

        cases = [
            ("ovra help", "Available commands:"),
            ("ovra exec -- 'cat docs/hello.txt; ls www'", "hello from the workstation"),
            ("ovra exec -- 'cat docs/hello.txt; ls www'", "index.html"),
            ("ovra exec -- 'echo \"exit statuses come back\"; exit 3'", "exit statuses come back"),
            ("ovra exec -- 'echo \"exit statuses come back\"; exit 3'", "(exit status 3)"),
        ]
        for step, expected in cases:
            with self.subTest(step=step, expected=expected):
                self.assertIn(expected, output_of(step))
        # Every other step succeeds.
        self.assertEqual(self.out.count("(exit status "), 1, self.out)

    def test_fits_80_columns(self):
        # Addresses are left whole: a terminal wraps them, a broken one could not be opened.
        wide = [line for line in self.lines if len(line) > 80 and not re.search(r"https?://", line)]
        self.assertEqual(wide, [])

    def test_leaves_nothing_behind(self):
        m = re.search(r"its data: (/tmp/ovra-demo-\w+)/data", self.out)
        self.assertIsNotNone(m, self.out)
        self.assertFalse(os.path.exists(m.group(1)))
        running = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if m.group(1).encode() in f.read():
                        running.append(pid)
            except OSError:
                pass
        self.assertEqual(running, [], "processes of the tour still running")


if __name__ == "__main__":
    unittest.main()
