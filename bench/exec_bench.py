#!/usr/bin/env python3
"""exec throughput and shell keystroke latency, each as a ratio to a local reference measured in
the same run:

  input:      `ovra exec -- 'cat > /dev/null' < FILE` against `cat FILE | cat > /dev/null`
  output:     `ovra exec -- 'head -c N /dev/zero' > /dev/null` against
              `head -c N /dev/zero | cat > /dev/null`
  latency:    a byte typed into `ovra shell` until its echo is back, against the same through a
              local shell on a pseudo-terminal

Throughput ratios are local time / ovra time: 1.0 means as fast as a local pipe.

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
from harness import OVRA, Devserver, clean_env, install_browser  # noqa: E402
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
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--keys", type=int, default=300)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="ovra-bench-")
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    server = Devserver(os.path.join(tmp, "data"))
    env = clean_env(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), OVRA_API_URL=server.url,
                    SHELL="/bin/sh")
    install_browser(tmp, env)
    try:
        for cmd in (["login"], ["create", "bench"]):
            subprocess.run([OVRA] + cmd, env=env, check=True, capture_output=True, stdin=subprocess.DEVNULL)
        path = os.path.join(tmp, "big.bin")
        with open(path, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(args.size_mib):
                f.write(block)
        size = args.size_mib << 20

        def sh(cmd, **kw):
            with open(os.devnull, "wb") as null:
                subprocess.run(cmd, stdout=null, check=True, **kw)

        def local_in():
            sh(["sh", "-c", "cat \"$0\" | cat > /dev/null", path])

        def remote_in():
            with open(path, "rb") as f:
                sh([OVRA, "exec", "--", "cat > /dev/null"], env=env, stdin=f)

        def local_out():
            sh(["sh", "-c", "head -c %d /dev/zero | cat > /dev/null" % size])

        def remote_out():
            sh([OVRA, "exec", "--", "head -c %d /dev/zero" % size], env=env, stdin=subprocess.DEVNULL)

        mib = args.size_mib
        for name, local, remote in (("input", local_in, remote_in), ("output", local_out, remote_out)):
            t_local = best_of(args.runs, local)
            t_remote = best_of(args.runs, remote)
            print("exec %s %d MiB: local pipe %.3fs (%.0f MiB/s), ovra exec %.3fs (%.0f MiB/s), "
                  "throughput ratio %.2f (goal >= 0.5)"
                  % (name, mib, t_local, mib / t_local, t_remote, mib / t_remote, t_local / t_remote))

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
