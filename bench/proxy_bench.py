#!/usr/bin/env python3
"""Port forwarding through `ovra proxy` and the devserver, as ratios to references measured in the
same run:

  throughput: one bulk transfer of --size-mib MiB, download (server to client) and upload (client
              to server, ended by a half-close that the server must see), over direct loopback TCP,
              through the tunnel and, when an sshd is given, through `ssh -L`
  latency:    connect until the first byte of the server's greeting, median of --conns connections

Usage: bench/proxy_bench.py [--size-mib N] [--runs N] [--conns N]
                            [--ssh-port P --ssh-key FILE [--ssh-user USER]]
(bench/proxy.sh sets up the sshd; OVRA_BUILD_DIR names the build, default build/.)
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import OVRA, Devserver, clean_env, install_browser  # noqa: E402

BLOCK = 1 << 20

# The three servers, in a process of their own so they do not share the clients' interpreter lock:
# source (sends N bytes, then closes), sink (reads to the end, answers one byte) and greeter (one
# byte at once). Prints the three ports.
SERVERS = r"""
import os, socket, sys, threading
size = int(sys.argv[1])
block = os.urandom(1 << 20)
def serve(handler):
    lst = socket.create_server(("127.0.0.1", 0), backlog=1024)
    def loop():
        while True:
            c, _ = lst.accept()
            threading.Thread(target=quietly(handler), args=(c,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()
    return lst.getsockname()[1]
def quietly(handler):
    def run(c):
        with c:
            try:
                handler(c)
            except OSError:  # the readiness probes hang up at once
                pass
    return run
def source(c):
    left = size
    while left > 0:
        n = min(left, len(block))
        c.sendall(block[:n])
        left -= n
def sink(c):
    buf = bytearray(1 << 20)
    total = 0
    while True:
        n = c.recv_into(buf)
        if not n:
            break
        total += n
    c.sendall(b"k" if total == size else b"!")
def greeter(c):
    c.sendall(b"g")
    c.recv(1)
print(serve(source), serve(sink), serve(greeter), flush=True)
threading.Event().wait()
"""


def download(port, size):
    with socket.create_connection(("127.0.0.1", port)) as s:
        buf = bytearray(BLOCK)
        total = 0
        while True:
            n = s.recv_into(buf)
            if not n:
                break
            total += n
    if total != size:
        raise RuntimeError("download: %d of %d bytes" % (total, size))


def upload(port, size, block):
    with socket.create_connection(("127.0.0.1", port)) as s:
        left = size
        while left > 0:
            n = min(left, len(block))
            s.sendall(block[:n])
            left -= n
        s.shutdown(socket.SHUT_WR)
        ack = s.recv(1)
    if ack != b"k":
        raise RuntimeError("upload: the server answered %r" % ack)


def first_byte(port):
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s:
        if s.recv(1) != b"g":
            raise RuntimeError("no greeting")
        elapsed = time.perf_counter() - start
    return elapsed


def tree_cpu(roots):
    """User plus system seconds of the processes in `roots` and all their descendants."""
    parent, cpu = {}, {}
    tick = os.sysconf("SC_CLK_TCK")
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parent[int(name)] = int(fields[1])
        cpu[int(name)] = (int(fields[11]) + int(fields[12])) / tick
    total = 0.0
    for pid in cpu:
        p = pid
        while p > 1:
            if p in roots:
                total += cpu[pid]
                break
            p = parent.get(p, 0)
    return total


def wait_port(port, proc=None, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("%s ended early" % proc.args)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on %d" % port)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--conns", type=int, default=1000)
    ap.add_argument("--ssh-port", type=int)
    ap.add_argument("--ssh-key")
    ap.add_argument("--ssh-user", default=os.environ.get("USER") or "root")
    ap.add_argument("--sshd-pid", type=int, help="counted in the CPU time of the ssh route")
    args = ap.parse_args()
    size = args.size_mib * BLOCK

    tmp = tempfile.mkdtemp(prefix="ovra-proxy-bench-")
    procs = []
    server = None
    try:
        servers = subprocess.Popen([sys.executable, "-c", SERVERS, str(size)], stdout=subprocess.PIPE, text=True)
        procs.append(servers)
        targets = dict(zip(("source", "sink", "greeter"), map(int, servers.stdout.readline().split())))

        home = os.path.join(tmp, "home")
        os.makedirs(home)
        server = Devserver(os.path.join(tmp, "data"))
        env = clean_env(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), OVRA_API_URL=server.url)
        install_browser(tmp, env)
        for cmd in (["login"], ["create", "bench"]):
            subprocess.run([OVRA] + cmd, env=env, check=True, capture_output=True, stdin=subprocess.DEVNULL)

        routes = {"direct": dict(targets)}
        forwarders = {"direct": set(), "ovra proxy": {server.proc.pid}}
        tunnel = {}
        for name, port in targets.items():
            local = free_port()
            p = subprocess.Popen([OVRA, "proxy", "%d:127.0.0.1:%d" % (local, port)], env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(p)
            forwarders["ovra proxy"].add(p.pid)
            wait_port(local, p)
            tunnel[name] = local
        routes["ovra proxy"] = tunnel
        if args.ssh_port:
            forwards, ssh = [], {}
            for name, port in targets.items():
                local = free_port()
                forwards += ["-L", "127.0.0.1:%d:127.0.0.1:%d" % (local, port)]
                ssh[name] = local
            p = subprocess.Popen(["ssh", "-N", "-p", str(args.ssh_port), "-i", args.ssh_key,
                                  "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                  "-o", "ExitOnForwardFailure=yes", "-o", "LogLevel=ERROR", "-o", "BatchMode=yes"]
                                 + forwards + ["%s@127.0.0.1" % args.ssh_user],
                                 stdin=subprocess.DEVNULL)
            procs.append(p)
            forwarders["ssh -L"] = {p.pid} | ({args.sshd_pid} if args.sshd_pid else set())
            for local in ssh.values():
                wait_port(local, p)
            routes["ssh -L"] = ssh

        block = os.urandom(BLOCK)
        times = {(r, d): [] for r in routes for d in ("down", "up")}
        cpu = {(r, d): [] for r in routes for d in ("down", "up")}

        def timed(name, d, fn):
            c, t = tree_cpu(forwarders[name]), time.perf_counter()
            try:
                fn()
            except OSError as e:
                raise RuntimeError("%s: %s" % (name, e)) from e
            times[(name, d)].append(time.perf_counter() - t)
            cpu[(name, d)].append(tree_cpu(forwarders[name]) - c)
        for name, ports in routes.items():  # warm-up
            download(ports["source"], size)
        for _ in range(args.runs):
            for name, ports in routes.items():
                timed(name, "down", lambda: download(ports["source"], size))
                timed(name, "up", lambda: upload(ports["sink"], size, block))
        mib = args.size_mib
        print("bulk transfer of %d MiB, median of %d runs (CPU: the forwarding processes, user + system):"
              % (mib, args.runs))
        speed = {k: mib / statistics.median(ts) for k, ts in times.items()}
        cost = {k: statistics.median(cs) / mib * 1024 for k, cs in cpu.items()}
        for name in routes:
            line = "  %-10s  download %7.0f MiB/s   upload %7.0f MiB/s" % (
                name, speed[(name, "down")], speed[(name, "up")])
            if name != "direct":
                line += "   CPU per GiB: download %.2f s, upload %.2f s" % (cost[(name, "down")], cost[(name, "up")])
            print(line)
        for ref in routes:
            if ref == "ovra proxy":
                continue
            print("  ratio ovra proxy / %-6s  download %.2f   upload %.2f"
                  % (ref, speed[("ovra proxy", "down")] / speed[(ref, "down")],
                     speed[("ovra proxy", "up")] / speed[(ref, "up")]))
        if "ssh -L" in routes and args.sshd_pid:
            print("  CPU ratio ssh -L / ovra proxy (above 1: the tunnel needs less)  download %.2f   upload %.2f"
                  % (cost[("ssh -L", "down")] / cost[("ovra proxy", "down")],
                     cost[("ssh -L", "up")] / cost[("ovra proxy", "up")]))

        lat = {name: [] for name in routes}
        for i in range(args.conns):
            for name, ports in routes.items():
                lat[name].append(first_byte(ports["greeter"]))
        print("connect to first byte, median of %d connections:" % args.conns)
        for name, samples in lat.items():
            print("  %-10s  %.3f ms" % (name, statistics.median(samples) * 1e3))
        for ref in routes:
            if ref == "ovra proxy":
                continue
            print("  ratio ovra proxy / %-6s  %.1f"
                  % (ref, statistics.median(lat["ovra proxy"]) / statistics.median(lat[ref])))
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if server:
            server.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
