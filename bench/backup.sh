#!/usr/bin/env bash
# backup, restore and backup-info --stream against plain tools, measured in the same run and
# printed as ratios (ovra time divided by the reference time: 1.0 would mean as fast as the tool
# that only moves the bytes).
#
#   backup        `ovra backup -o F` of an ovra holding N MiB   vs  `cat` of the ovra's files into F
#   restore       `ovra restore -i F`                           vs  `cat F` into the ovra's folder
#   stream        `ovra backup-info --stream F`                 vs  `gzip -dc` of the same gzip stream
#
# Backup and restore are also set against `tar | gzip -1` and `gzip -dc | tar -x` of the same
# folder: the devserver's stand-in for a snapshot stream is exactly that work, which dwarfs the
# copy that `cat` does.
#
#   bench/backup.sh [--size-mb N] [--runs N]
#
# The ovra's data is random (the worst case for compression), in files of 64 MiB. Everything
# lives in a temporary folder (under $TMPDIR, default /tmp) that is removed at exit; with the
# defaults (1 GiB, 3 runs) it needs about 6 GiB of disk and takes ten minutes or more on 2 cores.
set -euo pipefail
cd "$(dirname "$0")/.."

size_mb=1024
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mb) size_mb=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

build=${OVRA_BUILD_DIR:-build}
if [ ! -x "$build/ovra" ] || [ ! -x "$build/ovra-devserver" ]; then
  OVRA_BUILD_DIR=$build scripts/build ovra ovra-devserver >/dev/null
fi
ovra=$(realpath "$build/ovra")
devserver=$(realpath "$build/ovra-devserver")
command -v gzip >/dev/null || { echo "gzip not found" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ovra-backup-bench.XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A devserver of our own, a login through a stand-in browser, one ovra.
mkdir -p "$work/bin" "$work/home" "$work/out"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config PATH=$work/bin:$PATH
"$devserver" --data "$work/data" --listen 127.0.0.1:0 --auto-approve > "$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do grep -q OVRA_API_URL= "$work/server.out" && break; sleep 0.1; done
export OVRA_API_URL=$(sed -n 's/^OVRA_API_URL=//p' "$work/server.out")
"$ovra" login >/dev/null
"$ovra" create box >/dev/null
vm=$work/data/vms/box
root=$vm/root

echo "== data: ${size_mb} MiB of random files in the ovra, in $work"
left=$size_mb
i=0
while [ "$left" -gt 0 ]; do
  n=$(( left < 64 ? left : 64 ))
  head -c $((n * 1048576)) /dev/urandom > "$root/data$i.bin"
  left=$((left - n)); i=$((i + 1))
done
files=$(cd "$root" && ls data*.bin | tr '\n' ' ')

# Median wall seconds and median user+sys seconds (children included) of `runs` runs of each
# command, the commands taking turns so all see the same machine load; then the ratio of the
# first to each of the others. The devserver's own CPU is not in the CPU figure, so wall time is
# the fair one for backup and restore.
measure() {  # name_a cmd_a name_b cmd_b [name_c cmd_c ...]
  python3 - "$runs" "$@" <<'PY'
import resource, subprocess, sys, time, statistics
runs = int(sys.argv[1]); args = sys.argv[2:]
cmds = list(zip(args[0::2], args[1::2]))
def run(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
res = {name: [] for name, _ in cmds}
for _, cmd in cmds:
    run(cmd)  # warm the page cache and the binaries
for _ in range(runs):
    for name, cmd in cmds:
        res[name].append(run(cmd))
med = {k: (statistics.median(w for w, _ in v), statistics.median(c for _, c in v)) for k, v in res.items()}
for k, (w, c) in med.items():
    print(f"  {k:<34} wall {w:7.3f} s   cpu {c:7.3f} s")
a = cmds[0][0]
for b, _ in cmds[1:]:
    print(f"  ratio {a} / {b}: wall {med[a][0] / med[b][0]:.2f}   cpu {med[a][1] / med[b][1]:.2f}")
PY
}

echo
echo "== backup: a new snapshot (tar + gzip of the ovra) sent to a file, vs cat of the same files"
echo "   (and, for scale, vs tar | gzip -1 of the ovra: the work the devserver's stand-in does)"
# Each backup makes a snapshot; old ones are dropped so the disk does not fill.
measure "ovra backup -o" "rm -f '$vm'/snapshots/*.bak; '$ovra' backup -o '$work/out/b.bak' 2>/dev/null" \
  "cat files > file" "cd '$root' && cat $files > '$work/out/cat.bin'" \
  "tar | gzip -1 > file" "tar -cf - -C '$root' . | gzip -1 > '$work/out/tar.gz'"
bytes=$(stat -c %s "$work/out/b.bak")
echo "  backup file: $bytes bytes for $((size_mb * 1048576)) bytes of data"

echo
echo "== restore: the backup file sent, checked and swapped in, vs cat of the file into the ovra's folder"
echo "   (and, for scale, vs gzip -dc | tar -x into a fresh folder beside it)"
measure "ovra restore -i" "'$ovra' restore -i '$work/out/b.bak' 2>/dev/null" \
  "cat file > folder" "cat '$work/out/b.bak' > '$vm/cat.bin'" \
  "gzip -dc | tar -x" "rm -rf '$vm/untar' && mkdir '$vm/untar' && gzip -dc '$work/out/tar.gz' | tar -xf - -C '$vm/untar'"
rm -rf "$vm/cat.bin" "$vm/untar" "$work/out/cat.bin" "$work/out/tar.gz"

echo
echo "== backup-info --stream (manifest stripped, gzip decompressed) vs gzip -dc of the same stream"
python3 - "$work/out/b.bak" "$work/out/stream.gz" <<'PY'
import struct, sys
with open(sys.argv[1], "rb") as f, open(sys.argv[2], "wb") as out:
    (n,) = struct.unpack(">I", f.read(4))
    f.seek(4 + n)
    while chunk := f.read(1 << 20):
        out.write(chunk)
PY
measure "ovra backup-info --stream" "'$ovra' backup-info --stream '$work/out/b.bak'" \
  "gzip -dc" "gzip -dc '$work/out/stream.gz'"
