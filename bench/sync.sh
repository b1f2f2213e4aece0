#!/usr/bin/env bash
# Whole-file benchmarks of the sync engine against b2sum, measured in the same run and printed
# as ratios "b2sum/engine" (b2sum time divided by engine time: 1.0 or more means the engine is
# no slower than the standard tool, which only hashes). Wall and CPU (user + system) are both
# shown: on a busy machine a second thread buys no wall time, and CPU is the fairer figure.
#
#   bench/sync.sh [--size-mb N] [--files N] [--runs N]
#
# Data goes to a temporary folder (under $TMPDIR, default /tmp) and is removed at exit. With the
# defaults (1 GiB file, 10000-file tree of 1 GiB, 3 runs) it takes a few minutes on 2 cores.
# The engine binary is bench/sync_tool from $OVRA_BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."

size_mb=1024
files=10000
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mb) size_mb=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

build=${OVRA_BUILD_DIR:-build}
tool=$build/bench/sync_tool
if [ ! -x "$tool" ]; then
  OVRA_BUILD_DIR=$build scripts/build sync_tool >/dev/null
fi
tool=$(realpath "$tool")
command -v b2sum >/dev/null || { echo "b2sum not found" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ovra-sync-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Median wall seconds and median user+sys seconds of `runs` runs; the two commands alternate so
# both see the same machine load.
measure_pair() {  # name_a cmd_a name_b cmd_b
  python3 - "$runs" "$@" <<'PY'
import resource, subprocess, sys, time, statistics
runs = int(sys.argv[1]); a_name, a_cmd, b_name, b_cmd = sys.argv[2:6]
def run(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu
res = {a_name: [], b_name: []}
run(a_cmd); run(b_cmd)  # warm the page cache and the binaries
for _ in range(runs):
    res[a_name].append(run(a_cmd)); res[b_name].append(run(b_cmd))
med = {k: (statistics.median(w for w, _ in v), statistics.median(c for _, c in v)) for k, v in res.items()}
for k, (w, c) in med.items():
    print(f"  {k:<28} wall {w:7.3f} s   cpu {c:7.3f} s")
(aw, ac), (bw, bc) = med[a_name], med[b_name]
print(f"  ratio {a_name}/{b_name}: wall {aw / bw:.2f}   cpu {ac / bc:.2f}")
PY
}

echo "== data: ${size_mb} MiB random file, ${files}-file tree of ${size_mb} MiB, in $work"
head -c $((size_mb * 1048576)) /dev/urandom > "$work/big.bin"

echo
echo "== ChunkFile vs b2sum -l 256 (same file; b2sum only hashes, ChunkFile cuts and hashes)"
measure_pair "b2sum" "b2sum -l 256 '$work/big.bin'" "ChunkFile" "'$tool' chunk '$work/big.bin'"

echo
echo "== ComputeDelta + ApplyDelta, 1% of the bytes changed in 1024 scattered runs"
cp "$work/big.bin" "$work/new.bin"
changed=$(python3 - "$work/new.bin" <<'PY'
import os, random, sys
path = sys.argv[1]
size = os.path.getsize(path)
runs = 1024
run_len = max(1, size // 100 // runs)
rng = random.Random(42)
with open(path, "r+b") as f:
    for i in range(runs):
        # One run in each of 1024 equal stretches, at a random place inside it.
        stretch = size // runs
        f.seek(i * stretch + rng.randrange(0, max(1, stretch - run_len)))
        f.write(os.urandom(run_len))
print(runs * run_len)
PY
)
rm -f "$work/out.bin"
result=$("$tool" delta "$work/big.bin" "$work/new.bin" "$work/out.bin")
cmp -s "$work/out.bin" "$work/new.bin" || { echo "applied delta differs from the new file" >&2; exit 1; }
echo "  changed bytes $changed; $result"
python3 - "$changed" "$result" <<'PY'
import sys
changed = int(sys.argv[1]); kv = dict(p.split("=") for p in sys.argv[2].split())
print(f"  delta size {int(kv['delta_bytes']) / (1 << 20):.1f} MiB = "
      f"{int(kv['delta_bytes']) / changed:.2f} x the changed bytes "
      f"(each edit costs the whole chunks it touches, about 10 KiB each)")
PY
measure_pair "b2sum old+new" "b2sum -l 256 '$work/big.bin' '$work/new.bin'" \
  "chunk old+delta+apply" "'$tool' delta '$work/big.bin' '$work/new.bin' '$work/out.bin'"
rm -f "$work/new.bin" "$work/out.bin"

echo
echo "== BuildManifest vs b2sum over the same ${files} files"
python3 - "$work/tree" "$files" "$size_mb" <<'PY'
import os, random, sys
root, n, size_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
total = size_mb * 1048576
# Sizes spread around the mean, 100 files per folder.
sizes = [rng.randint(1, 2 * total // n) for _ in range(n)]
scale = total / sum(sizes)
for i, s in enumerate(sizes):
    d = os.path.join(root, f"d{i // 100:03d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:05d}.bin"), "wb") as f:
        f.write(os.urandom(max(0, int(s * scale))))
PY
measure_pair "b2sum (find | xargs)" "find '$work/tree' -type f -print0 | sort -z | xargs -0 b2sum -l 256" \
  "BuildManifest" "'$tool' manifest '$work/tree'"
