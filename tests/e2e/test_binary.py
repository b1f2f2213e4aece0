"""What the ovra binary loads. Each shared library costs start-up time on every run (completion
runs ovra on every TAB; bench/startup.sh measures it), and libraries only the tests use
(libsodium, libarchive) have no place in the product."""
import os
import re
import subprocess
import unittest

from harness import BUILD, OVRA


def built_with_static_deps():
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            return re.search(r"^OVRA_STATIC_DEPS:BOOL=(ON|TRUE|1)$", f.read(), re.M) is not None
    except FileNotFoundError:
        return False


class BinaryTest(unittest.TestCase):
    @unittest.skipUnless(built_with_static_deps(), "built with OVRA_STATIC_DEPS=OFF")
    def test_loads_only_the_c_runtime(self):
        out = subprocess.run(["readelf", "-d", OVRA], capture_output=True, text=True, check=True).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
        self.assertIn("libc.so.6", needed)
        self.assertLessEqual(set(needed), {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}, needed)


if __name__ == "__main__":
    unittest.main()
