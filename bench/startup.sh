#!/usr/bin/env bash
# Start-up time of `ovra help` and of a completion request (`ovra --complete-bash shell -`, what
# every TAB runs) against `curl --version`, measured side by side in the same run by hyperfine: median
# wall time of RUNS runs each (default 40, at least 20), printed as ratios ovra/curl (goal: 0.5 or
# less). Also lists the shared libraries the ovra binary loads.
#
#   bench/startup.sh [--runs N] [--ovra PATH]
#
# The binary is ovra from $OVRA_BUILD_DIR (default build), built first if missing.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=40
ovra=
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --ovra) ovra=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[ "$runs" -ge 20 ] || { echo "startup.sh: at least 20 runs" >&2; exit 2; }

# curl is the reference and only this benchmark needs it.
if ! command -v curl >/dev/null || ! command -v hyperfine >/dev/null; then
  SUDO=; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends curl hyperfine >/dev/null
fi

build=${OVRA_BUILD_DIR:-build}
if [ -z "$ovra" ]; then
  ovra=$build/ovra
  [ -x "$ovra" ] || OVRA_BUILD_DIR=$build scripts/build ovra >/dev/null
fi
ovra=$(realpath "$ovra")

work=$(mktemp -d "${TMPDIR:-/tmp}/ovra-startup-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A configuration folder of its own, with a token, as a logged-in user has.
mkdir -p "$work/config/ovra"
printf 'token-for-the-benchmark\n' > "$work/config/ovra/token"
export XDG_CONFIG_HOME=$work/config
unset COMP_LINE

echo "ovra binary: $ovra ($(stat -c %s "$ovra") bytes)"
echo "shared libraries: $(ldd "$ovra" | awk '{print $1}' | grep -v '^linux-vdso' | tr '\n' ' ')"
echo "curl: $(ldd "$(command -v curl)" | grep -c '=>') shared libraries"

# -N: no shell in between, so the figures are the programs' own start-up. The runs are split into
# rounds that alternate the commands, so a change in the machine's load (it is shared) falls on
# all of them alike; each median is taken over every run of its command.
rounds=4
per_round=$(( (runs + rounds - 1) / rounds ))
for r in $(seq 1 $rounds); do
  hyperfine -N --style none --warmup 3 --runs "$per_round" --export-json "$work/round$r.json" \
    -n 'curl --version' 'curl --version' \
    -n 'ovra help' "$ovra help" \
    -n 'ovra --complete-bash shell -' "$ovra --complete-bash shell -" >/dev/null
done

python3 - "$work"/round*.json <<'PY'
import json, statistics, sys
times = {}
for path in sys.argv[1:]:
    for r in json.load(open(path))["results"]:
        times.setdefault(r["command"], []).extend(r["times"])
names = list(times)
ref = statistics.median(times[names[0]])
for name in names:
    m = statistics.median(times[name])
    print("%-30s median %6.2f ms over %d runs  %.3fx curl --version" % (name, m * 1000, len(times[name]), m / ref))
PY
