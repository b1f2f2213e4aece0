#!/usr/bin/env bash
# Start-up of ovra.exe under wine: `ovra.exe help` and a completion request against
# `wine cmd /c exit` (wine's own command interpreter doing nothing), side by side in the same run
# by hyperfine with one wineserver kept running; printed as ratios ovra/cmd of the median times.
#
#   bench/startup_windows.sh [--runs N]
#
# The program is build-windows/ovra.exe (or $OVRA_WIN_BUILD_DIR), built first if missing.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=20
[ "${1:-}" = --runs ] && runs=$2
dir=${OVRA_WIN_BUILD_DIR:-build-windows}
[ -f "$dir/ovra.exe" ] || scripts/build-windows ovra.exe >&2
export WINEPREFIX=${WINEPREFIX:-$PWD/$dir/wine} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
wineserver -p 2>/dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT
wine cmd /c exit  # the prefix exists before the first timed run
out=$(mktemp)
trap 'rm -f "$out"; wineserver -k 2>/dev/null || true' EXIT
hyperfine -N --warmup 3 --runs "$runs" --export-json "$out" \
  "wine $dir/ovra.exe help" "wine $dir/ovra.exe --complete-bash shell -" "wine cmd /c exit" >/dev/null
python3 - "$out" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
ref = r[2]["median"]
print("ovra.exe help / wine cmd /c exit:        %.2f" % (r[0]["median"] / ref))
print("ovra.exe completion / wine cmd /c exit:  %.2f" % (r[1]["median"] / ref))
PY
ls -l "$dir/ovra.exe" | awk '{print "ovra.exe size: " $5 " bytes"}'
