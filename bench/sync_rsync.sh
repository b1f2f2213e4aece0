#!/usr/bin/env bash
# `ovra sync` against an ovra-devserver, and rsync against an rsync daemon, both on loopback and
# measured in the same run on the same data. Every figure is printed as a ratio ovra/rsync: 1.00 or
# less means ovra is no slower, sends no more bytes, or needs no more memory.
#
#   bench/sync_rsync.sh [--size-mb N] [--files N] [--runs N]
#
# Cases: initial upload of a tree of N files (size-mb in all) with `sync` and `rsync -a`; the same
# again with nothing changed, with `sync`/`rsync -a` and with --delete on both sides; initial
# upload of one file of size-mb; 1% of that file changed in 1024 scattered places (wall time and
# bytes on the wire, both counted by one relay that both tools connect through, and rsync's own
# --stats); initial download of the tree. Peak memory is the client's maximum resident set as
# /usr/bin/time -v reports it. Data lives in a temporary folder under $TMPDIR (default /tmp),
# removed at exit; with the defaults (1 GiB, 10000 files) it needs about 8 GiB of space.
# rsync is installed here when missing (it is needed by this benchmark only).
set -euo pipefail
cd "$(dirname "$0")/.."

size_mb=1024
files=10000
runs=1
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mb) size_mb=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

if ! command -v rsync >/dev/null || [ ! -x /usr/bin/time ]; then
  SUDO=
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  echo "installing rsync and time" >&2
  $SUDO apt-get install -y -qq --no-install-recommends rsync time >/dev/null
fi

build=${OVRA_BUILD_DIR:-build}
if [ ! -x "$build/ovra" ] || [ ! -x "$build/ovra-devserver" ]; then
  OVRA_BUILD_DIR=$build scripts/build ovra ovra-devserver >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ovra-sync-rsync.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# The devserver with one ovra, and a client configuration that talks to it.
mkdir -p "$work/home/bin" "$work/rsync-dest"
printf '#!/bin/sh\nexit 0\n' > "$work/home/bin/xdg-open"
chmod +x "$work/home/bin/xdg-open"
"$build/ovra-devserver" --data "$work/devserver" --auto-approve > "$work/devserver.out" 2> "$work/devserver.err" &
pids+=($!)
for _ in $(seq 100); do grep -q OVRA_API_URL "$work/devserver.out" 2>/dev/null && break; sleep 0.1; done
api_url=$(sed -n 's/^OVRA_API_URL=//p' "$work/devserver.out")
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" OVRA_API_URL="$api_url" PATH="$work/home/bin:$PATH"
ovra=$(realpath "$build/ovra")
"$ovra" login >/dev/null
"$ovra" create bench >/dev/null
ovra_root="$work/devserver/vms/bench/root"

# The rsync daemon: one writable module, no chroot.
rsync_port=$(free_port)
{
  echo "use chroot = false"
  echo "[bench]"
  echo "path = $work/rsync-dest"
  echo "read only = false"
  if [ "$(id -u)" -eq 0 ]; then echo "uid = root"; echo "gid = root"; fi
} > "$work/rsyncd.conf"
rsync --daemon --no-detach --config="$work/rsyncd.conf" --address=127.0.0.1 --port="$rsync_port" &
pids+=($!)
for _ in $(seq 100); do rsync "rsync://127.0.0.1:$rsync_port/" >/dev/null 2>&1 && break; sleep 0.1; done

python3 - "$work" "$ovra" "$ovra_root" "$rsync_port" "$size_mb" "$files" "$runs" <<'PY'
import os, random, re, shutil, socket, statistics, subprocess, sys, threading, time

work, ovra, ovra_root, rsync_port, size_mb, nfiles, runs = sys.argv[1:8]
rsync_port, size_mb, nfiles, runs = int(rsync_port), int(size_mb), int(nfiles), int(runs)
rsync_dest = os.path.join(work, "rsync-dest")
rsync_url = "rsync://127.0.0.1:%d/bench/" % rsync_port

def run(cmd):
    """Wall seconds and peak resident set (KiB) of one command, with its standard output."""
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-v"] + cmd, capture_output=True, text=True)
    wall = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit("failed: %s\n%s%s" % (" ".join(cmd), p.stdout, p.stderr))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr).group(1))
    return wall, rss, p.stdout

def compare(title, ours, theirs, prepare=None):
    """Runs both commands `runs` times, alternating, each after `prepare`; prints medians and ratios."""
    res = {"ovra": [], "rsync": []}
    for _ in range(runs):
        for name, cmd in (("ovra", ours), ("rsync", theirs)):
            if prepare:
                prepare(name)
            res[name].append(run(cmd))
    med = {k: (statistics.median(w for w, _, _ in v), statistics.median(r for _, r, _ in v)) for k, v in res.items()}
    print("== %s" % title)
    for k in ("ovra", "rsync"):
        print("  %-6s wall %8.3f s   peak RSS %8.1f MiB" % (k, med[k][0], med[k][1] / 1024))
    print("  ratio ovra/rsync: wall %.2f   peak RSS %.2f" % (med["ovra"][0] / med["rsync"][0], med["ovra"][1] / med["rsync"][1]))
    return res

def drop(*paths):
    for p in paths:
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p)
        elif os.path.lexists(p):
            os.remove(p)

# Data: a tree of nfiles files (sizes spread around the mean, 100 per folder) and one big file.
rng = random.Random(7)
src = os.path.join(work, "src")
total = size_mb << 20
sizes = [rng.randint(1, 2 * total // nfiles) for _ in range(nfiles)]
scale = total / sum(sizes)
for i, s in enumerate(sizes):
    d = os.path.join(src, "tree", "d%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(max(0, int(s * scale))))
os.makedirs(os.path.join(src, "big"))
with open(os.path.join(src, "big", "big.bin"), "wb") as f:
    for _ in range(size_mb):
        f.write(os.urandom(1 << 20))
print("data: %d files, %d MiB in all; one file of %d MiB; %d run(s) each" % (nfiles, size_mb, size_mb, runs))

tree, big = os.path.join(src, "tree"), os.path.join(src, "big")
compare("initial upload, %d files" % nfiles,
        [ovra, "sync", tree, "vm:tree"], ["rsync", "-a", tree + "/", rsync_url + "tree/"],
        prepare=lambda name: drop(os.path.join(ovra_root, "tree") if name == "ovra" else os.path.join(rsync_dest, "tree")))
compare("no change, %d files" % nfiles, [ovra, "sync", tree, "vm:tree"], ["rsync", "-a", tree + "/", rsync_url + "tree/"])
compare("no change, %d files, --delete" % nfiles,
        [ovra, "sync", "--delete", tree, "vm:tree"], ["rsync", "-a", "--delete", tree + "/", rsync_url + "tree/"])
dl = os.path.join(work, "download")
compare("initial download, %d files" % nfiles,
        [ovra, "sync", "vm:tree", dl + "-ovra"], ["rsync", "-a", rsync_url + "tree/", dl + "-rsync/"],
        prepare=lambda name: drop(dl + "-" + name))
drop(dl + "-ovra", dl + "-rsync")
compare("initial upload, one %d MiB file" % size_mb,
        [ovra, "sync", big, "vm:big"], ["rsync", "-a", big + "/", rsync_url + "big/"],
        prepare=lambda name: drop(os.path.join(ovra_root, "big") if name == "ovra" else os.path.join(rsync_dest, "big")))

# 1% of the big file changed in 1024 runs, one in each of 1024 equal stretches.
old_copy = os.path.join(work, "big-old.bin")
shutil.copyfile(os.path.join(big, "big.bin"), old_copy)
size = os.path.getsize(old_copy)
runs_n, run_len = 1024, max(1, size // 100 // 1024)
with open(os.path.join(big, "big.bin"), "r+b") as f:
    for i in range(runs_n):
        stretch = size // runs_n
        f.seek(i * stretch + rng.randrange(0, max(1, stretch - run_len)))
        f.write(os.urandom(run_len))
os.utime(os.path.join(big, "big.bin"))

def restore_old(name):
    dest = os.path.join(ovra_root, "big", "big.bin") if name == "ovra" else os.path.join(rsync_dest, "big", "big.bin")
    shutil.copyfile(old_copy, dest)
    os.utime(dest, (0, 0))  # rsync's quick check must not skip it

delta_res = compare("1%% changed in one %d MiB file" % size_mb,
                    [ovra, "sync", "--verbose", big, "vm:big"],
                    ["rsync", "-a", "--stats", big + "/", rsync_url + "big/"], prepare=restore_old)
for name, dest in (("ovra", os.path.join(ovra_root, "big", "big.bin")), ("rsync", os.path.join(rsync_dest, "big", "big.bin"))):
    if subprocess.run(["cmp", "-s", dest, os.path.join(big, "big.bin")]).returncode != 0:
        sys.exit("%s left a different file" % name)

class Relay:
    """Forwards connections to a port and counts the bytes in both directions."""
    def __init__(self, port):
        self.count = 0
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.target = port
        threading.Thread(target=self.accept, daemon=True).start()
    def accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            s = socket.create_connection(("127.0.0.1", self.target))
            for a, b in ((c, s), (s, c)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()
    def pump(self, a, b):
        try:
            while True:
                d = a.recv(1 << 20)
                if not d:
                    break
                with self.lock:
                    self.count += len(d)
                b.sendall(d)
        except OSError:
            pass
        for x in (a, b):
            try:
                x.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

api_port = int(os.environ["OVRA_API_URL"].rsplit(":", 1)[1])
wire = {}
for name in ("ovra", "rsync"):
    restore_old(name)
    relay = Relay(api_port if name == "ovra" else rsync_port)
    if name == "ovra":
        env = dict(os.environ, OVRA_API_URL="http://127.0.0.1:%d" % relay.port)
        out = subprocess.run([ovra, "sync", "--verbose", big, "vm:big"], env=env, check=True, capture_output=True, text=True).stdout
    else:
        out = subprocess.run(["rsync", "-a", "--stats", big + "/", "rsync://127.0.0.1:%d/bench/big/" % relay.port],
                             check=True, capture_output=True, text=True).stdout
    time.sleep(0.5)
    wire[name] = (relay.count, out)
    relay.sock.close()
ours_delta = re.search(r"\u0394 big.bin: (.*) delta for", wire["ovra"][1]).group(1)
sent = int(re.search(r"Total bytes sent: ([\d,]+)", wire["rsync"][1]).group(1).replace(",", ""))
recv = int(re.search(r"Total bytes received: ([\d,]+)", wire["rsync"][1]).group(1).replace(",", ""))
print("== bytes on the wire, 1%% changed in one %d MiB file (changed bytes: %d)" % (size_mb, runs_n * run_len))
print("  ovra   %12d bytes through the relay (delta itself %s)" % (wire["ovra"][0], ours_delta))
print("  rsync  %12d bytes through the relay (--stats: sent %d + received %d = %d)" % (wire["rsync"][0], sent, recv, sent + recv))
print("  ratio ovra/rsync: relay %.2f   against rsync's own count %.2f" % (wire["ovra"][0] / wire["rsync"][0], wire["ovra"][0] / (sent + recv)))
PY
