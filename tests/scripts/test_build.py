"""scripts/build keeps the warnings-as-errors choice it is asked for, whatever state the build
folder is in: scripts/test asks for ON after the tour configured the folder without it."""
import os
import shutil
import subprocess
import tempfile
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


class WarningsAsErrors(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ovra-build-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def build(self, **env):
        """scripts/build with a dry run of one small target; (configured again?, -Werror in use?)."""
        e = {k: v for k, v in os.environ.items() if k not in ("CI", "OVRA_WERROR", "OVRA_LAYERS")}
        e.update(env)
        e["OVRA_BUILD_DIR"] = self.dir
        p = subprocess.run(["bash", os.path.join(REPO, "scripts", "build"), "-n", "ovra_base"],
                           capture_output=True, text=True, env=e, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        with open(os.path.join(self.dir, "compile_commands.json")) as f:
            werror = "-Werror" in f.read()
        return "build: configuring" in p.stderr, werror

    def test_request_wins_over_the_folders_state(self):
        # In order, on one folder: (environment, configured again, -Werror afterwards).
        steps = [
            ({"OVRA_WERROR": "OFF"}, True, False),  # a new folder, as the tour leaves it
            ({}, False, False),                     # no request: the folder keeps its state
            ({"OVRA_WERROR": "ON"}, True, True),    # scripts/test
            ({"OVRA_WERROR": "ON"}, False, True),
            ({}, False, True),
            ({"CI": "1"}, False, True),
            ({"OVRA_WERROR": "OFF"}, True, False),
            ({"CI": "1"}, True, True),
        ]
        for n, (env, reconfigured, werror) in enumerate(steps):
            with self.subTest(step=n, env=env):
                self.assertEqual(self.build(**env), (reconfigured, werror))

    def test_new_folder_without_request_is_off(self):
        self.assertEqual(self.build(), (True, False))

    def test_rejects_other_values(self):
        e = dict(os.environ, OVRA_BUILD_DIR=self.dir, OVRA_WERROR="yes")
        p = subprocess.run(["bash", os.path.join(REPO, "scripts", "build"), "-n"], capture_output=True, text=True,
                           env=e)
        self.assertEqual(p.returncode, 2)
        self.assertIn("OVRA_WERROR must be ON or OFF", p.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "CMakeCache.txt")))


if __name__ == "__main__":
    unittest.main()
