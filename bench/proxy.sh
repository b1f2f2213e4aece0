#!/usr/bin/env bash
# Port-forwarding benchmark: `ovra proxy` against direct loopback TCP and against `ssh -L` on the
# same machine, measured in one run and printed as ratios (see bench/proxy_bench.py).
#
#   bench/proxy.sh [--size-mib N] [--runs N] [--conns N]
#
# Installs openssh-server when it is missing (this script only; tests never need it) and runs a
# private sshd on a loopback port with throw-away keys, stopped at exit. Without root (needed for
# the install and sshd's privilege separation) or when sshd does not come up, the ssh -L figures
# are left out and the direct-TCP ratio is still reported.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${OVRA_BUILD_DIR:-build}
if [ ! -x "$build/ovra" ] || [ ! -x "$build/ovra-devserver" ]; then
  OVRA_BUILD_DIR=$build scripts/build ovra ovra-devserver >/dev/null
fi
export OVRA_BUILD_DIR=$build

work=$(mktemp -d "${TMPDIR:-/tmp}/ovra-proxy-bench.XXXXXX")
sshd_pid=
cleanup() {
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ssh_args=()
start_sshd() {
  if [ ! -x /usr/sbin/sshd ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "proxy.sh: openssh-server is missing and installing it needs root" >&2
      return 1
    fi
    echo "proxy.sh: installing openssh-server" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends openssh-server >/dev/null ||
      { apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends openssh-server >/dev/null; } ||
      return 1
  fi
  command -v ssh >/dev/null || return 1
  local user port
  user=$(id -un)
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
  cp "$work/user_key.pub" "$work/authorized_keys"
  chmod 600 "$work/authorized_keys"
  mkdir -p /run/sshd 2>/dev/null || true
  cat >"$work/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
AllowTcpForwarding yes
EOF
  /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
  sshd_pid=$!
  for _ in $(seq 100); do
    if ssh -q -p "$port" -i "$work/user_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
        -o BatchMode=yes "$user@127.0.0.1" true 2>/dev/null; then
      ssh_args=(--ssh-port "$port" --ssh-key "$work/user_key" --ssh-user "$user" --sshd-pid "$sshd_pid")
      return 0
    fi
    kill -0 "$sshd_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "proxy.sh: sshd did not come up:" >&2
  cat "$work/sshd.log" >&2
  return 1
}

if ! start_sshd; then
  echo "proxy.sh: ssh -L cannot be set up here; reporting the direct-TCP ratio only" >&2
fi
python3 bench/proxy_bench.py "${ssh_args[@]}" "$@"
