#!/usr/bin/env python3
"""exec throughput and shell keystroke latency, each as a ratio to a local reference measured in
the same run:

  throughput: `ovra exec -- cat FILE > /dev/null` against a local `cat FILE > /dev/null`
  latency:    a byte typed into `ovra shell` until its echo is back, against the same through a
              local shell on a pseudo-terminal

Usage: bench/exec_bench.py [--size-mib N] [--keys N]   (OVRA_BUILD_DIR names the build, default build/)
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import OVRA, Devserver  # noqa: E402
from ptyrun import PtyProcess  # noqa: E402


def best_of(runs, fn):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def keystroke_latency(proc, keys):
    """Median seconds from one typed byte to its echo."""
    samples = []
    for i in range(keys):
        ch = b"abcdefghij"[i % 10:i % 10 + 1]
        seen = len(proc.output)
        start = time.perf_counter()
        proc.send(ch)
        while ch not in proc.output[seen:]:
            if proc._read(5) is None:
                raise RuntimeError("terminal closed")
        samples.append(time.perf_counter() - start)
        if i % 50 == 49:  # keep the line short
            proc.send(b"\x15")
            time.sleep(0.05)
            while proc._read(0.05):
                pass
    return statistics.median(samples)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=200)
    ap.add_argument("--keys", type=int, default=300)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="ovra-bench-")
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    bindir = os.path.join(tmp, "bin")
    os.makedirs(bindir)
    with open(os.path.join(bindir, "xdg-open"), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
    server = Devserver(os.path.join(tmp, "data"))
    env = {k: v for k, v in os.environ.items() if not k.startswith("OVRA_")}
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), OVRA_API_URL=server.url,
               PATH=bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin"), SHELL="/bin/sh")
    try:
        for cmd in (["login"], ["create", "bench"]):
            subprocess.run([OVRA] + cmd, env=env, check=True, capture_output=True, stdin=subprocess.DEVNULL)
        root = os.path.join(tmp, "data", "vms", "bench", "root")
        path = os.path.join(root, "big.bin")
        with open(path, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(args.size_mib):
                f.write(block)

        def local():
            with open(os.devnull, "wb") as null:
                subprocess.run(["cat", path], stdout=null, check=True)

        def remote():
            with open(os.devnull, "wb") as null:
                subprocess.run([OVRA, "exec", "--", "cat big.bin"], stdout=null, env=env, check=True,
                               stdin=subprocess.DEVNULL)

        t_local = best_of(args.runs, local)
        t_remote = best_of(args.runs, remote)
        mib = args.size_mib
        print("exec cat %d MiB: local %.3fs (%.0f MiB/s), ovra exec %.3fs (%.0f MiB/s), ovra/local time ratio %.1f"
              % (mib, t_local, mib / t_local, t_remote, mib / t_remote, t_remote / t_local))

        local_sh = PtyProcess(["/bin/sh"], env=dict(env, PS1="# "))
        local_sh.expect("# ")
        lat_local = keystroke_latency(local_sh, args.keys)
        local_sh.close()
        sh = PtyProcess([OVRA, "shell", "-s", "bench"], env=env)
        sh.expect("# ")
        lat_remote = keystroke_latency(sh, args.keys)
        sh.send(b"\x1d")
        sh.close()
        print("keystroke echo, median of %d: local pty %.3f ms, ovra shell %.3f ms, ratio %.1f"
              % (args.keys, lat_local * 1e3, lat_remote * 1e3, lat_remote / lat_local))
    finally:
        server.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
