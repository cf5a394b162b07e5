#!/usr/bin/env bash
# A private loopback sshd for the tunnel benchmark, in a folder of its own:
#
#   tunnel_sshd.sh DIR PORT   makes a host key, a client key (DIR/client,
#                             authorized for root) and DIR/sshd_config for
#                             127.0.0.1:PORT, and checks the configuration.
#
# The benchmark starts "sshd -D -f DIR/sshd_config" itself and ends it by its
# process id, so nothing of it outlives the run. Needs root (root signs in).
set -euo pipefail
dir=$1 port=$2
[[ $(id -u) -eq 0 ]] || { echo "tunnel_sshd.sh: needs root" >&2; exit 1; }
mkdir -p "$dir"
chmod 0700 "$dir"
[[ -f $dir/host ]] || ssh-keygen -q -t ed25519 -N '' -C '' -f "$dir/host"
[[ -f $dir/client ]] || ssh-keygen -q -t ed25519 -N '' -C tunnel-bench -f "$dir/client"
cp "$dir/client.pub" "$dir/authorized"
cat >"$dir/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/host
PidFile none
AuthorizedKeysFile $dir/authorized
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding local
AllowUsers root
LogLevel ERROR
CONF
mkdir -p /run/sshd
/usr/sbin/sshd -t -f "$dir/sshd_config"
