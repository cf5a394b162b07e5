#!/usr/bin/env bash
# The loopback SSH server of the remote-deployment tests: Debian's sshd on
# 127.0.0.1 with a configuration, host keys and user keys of its own under
# $testbed_state/sshd, and test users whose names start with "wtl-":
#
#   root      signs in with the key keys/client (the key file lies in the
#             state folder, so root's own ~/.ssh stays untouched)
#   wtl-pass  signs in with a password, may not use sudo
#   wtl-sudo  signs in with a password; sudo asks for that password
#   wtl-nopw  signs in with the key keys/client; sudo without a password
#
#   sshd.sh up                  creates what is missing and starts the server
#                               (idempotent: a server that runs stays)
#   sshd.sh restart KEY...      starts it again on the same port with only the
#                               host keys named (ed, ed2, rsa)
#   sshd.sh pause|resume        stops (SIGSTOP) or continues the processes that
#                               serve connections, not the listener
#   sshd.sh drop                kills the processes that serve connections
#   sshd.sh down                stops the server, removes the users, the sudo
#                               rule, the launcher's mark folder and the state
#
# Up and down hold the server for one test run at a time: another run's up or
# down waits until this run's down (see bed_claim in common.sh).
#
# The tests read the state folder: port, log, host keys (hk_*.pub), keys/,
# and the users' passwords in passwords (test accounts only).
set -euo pipefail
say_as=sshd
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

state=$testbed_state/sshd
users=(wtl-pass wtl-sudo wtl-nopw)
sudoers=/etc/sudoers.d/wtl-test
mark=/var/lib/wintrope-launcher

server_pid() { started_pid sshd/sshd.pid "-f $state/sshd_config"; }

# Every process below the listener: the per-connection servers.
connection_pids() {
  local pid=$1 child
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    echo "$child"
    connection_pids "$child"
  done
}

make_users() {
  local u
  for u in "${users[@]}"; do
    # Identities far above the ordinary users': the managed container runs
    # as 1000 when the tests run as root, and the tear-down kills everything
    # its users own.
    id -u "$u" >/dev/null 2>&1 ||
      useradd -m -s /bin/bash -K UID_MIN=61000 -K UID_MAX=61999 -K GID_MIN=61000 -K GID_MAX=61999 "$u"
  done
  # Without PAM, sshd refuses a locked account ("!") even for keys: the
  # key-only user gets "*", which no password matches.
  chpasswd <<EOF
wtl-pass:$(pass_of wtl-pass)
wtl-sudo:$(pass_of wtl-sudo)
EOF
  usermod -p '*' wtl-nopw
  local rule
  rule=$(mktemp)
  printf '%s\n' 'wtl-sudo ALL=(ALL) ALL' 'wtl-nopw ALL=(ALL) NOPASSWD:ALL' 'Defaults:wtl-sudo !lecture' >"$rule"
  visudo -c -q -f "$rule" || die "the sudo rule does not parse"
  install -m 0440 "$rule" "$sudoers"
  rm -f "$rule"
}

pass_of() { grep "^$1 " "$state/passwords" | cut -d' ' -f2-; }

make_state() {
  mkdir -p "$state/keys" "$state/root-home"
  chmod 0755 "$state" "$state/keys"
  chmod 0700 "$state/root-home"
  local k
  for k in ed ed2; do
    [[ -f $state/hk_$k ]] || ssh-keygen -q -t ed25519 -N '' -C '' -f "$state/hk_$k"
  done
  [[ -f $state/hk_rsa ]] || ssh-keygen -q -t rsa -b 3072 -N '' -C '' -f "$state/hk_rsa"
  [[ -f $state/keys/client ]] || ssh-keygen -q -t ed25519 -N '' -C wintrope-launcher -f "$state/keys/client"
  for u in root wtl-nopw; do
    cp "$state/keys/client.pub" "$state/keys/$u"
  done
  if [[ ! -f $state/passwords ]]; then
    # Random per machine; a blank and a quote inside, so that quoting faults show.
    printf 'wtl-pass p %s\nwtl-sudo s'"'"'%s x\n' "$(openssl rand -hex 8)" "$(openssl rand -hex 8)" >"$state/passwords"
    chmod 0600 "$state/passwords"
  fi
  [[ -f $state/port ]] || free_port 22220 22320 >"$state/port"
}

# A port nothing listens on, from a range the system does not hand out.
write_config() {
  local keys=$1 k
  {
    echo "Port $(cat "$state/port")"
    echo "ListenAddress 127.0.0.1"
    for k in $keys; do echo "HostKey $state/hk_$k"; done
    cat <<EOF
PidFile $state/sshd.pid
AuthorizedKeysFile $state/keys/%u
StrictModes no
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding local
AllowUsers root ${users[*]}
LogLevel VERBOSE
MaxStartups 100
# Bash reads ~/.bashrc for every SSH command: this machine's own root
# start-up files (version managers and the like) cost seconds a command.
Match User root
  SetEnv HOME=$state/root-home
EOF
  } >"$state/sshd_config"
  # The privilege-separation folder, without which sshd does not start.
  mkdir -p /run/sshd
  /usr/sbin/sshd -t -f "$state/sshd_config" || die "sshd refuses its configuration"
}

start() {
  local port pid i
  port=$(cat "$state/port")
  say "starting sshd on 127.0.0.1:$port (log: $state/log)"
  # -E appends: the tests look for lines written after their own start.
  start_daemon /usr/sbin/sshd -D -f "$state/sshd_config" -E "$state/log" >/dev/null 2>&1
  pid=$!
  echo "$pid" >"$state/sshd.pid"
  for ((i = 0; i < 100; i++)); do
    if [[ -n $(ss -ltnH "sport = :$port") ]]; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  tail -n 20 "$state/log" >&2
  die "sshd did not listen on $port"
}

stop() {
  local pid c
  if pid=$(server_pid); then
    for c in $(connection_pids "$pid"); do kill -CONT "$c" 2>/dev/null || true; done
    stop_pid "$pid" 10
    for c in $(connection_pids "$pid"); do kill -KILL "$c" 2>/dev/null || true; done
  fi
  rm -f "$state/sshd.pid"
}

signal_connections() {
  local pid c
  pid=$(server_pid) || die "sshd is not running"
  for c in $(connection_pids "$pid"); do kill "-$1" "$c" 2>/dev/null || true; done
}

# One change of this server at a time. Its own lock, not the test bed's:
# that one is held by other runs' engine and image work for many seconds,
# and a drop or a pause that waits for it comes after what the test meant it
# to cut short (a command meant to be dropped ran to its end).
sshd_lock() {
  exec 8>"$testbed_state/sshd.lock"
  flock 8
}

# Kills every process that serves a connection. They are stopped first,
# until no new one turns up, so that none forks or leaves the tree (a killed
# parent's children move to init) while it is read.
drop_connections() {
  local pid c seen=" " more=1
  pid=$(server_pid) || die "sshd is not running"
  while ((more)); do
    more=0
    for c in $(connection_pids "$pid"); do
      [[ $seen == *" $c "* ]] && continue
      kill -STOP "$c" 2>/dev/null || true
      seen+="$c "
      more=1
    done
  done
  for c in $seen; do kill -KILL "$c" 2>/dev/null || true; done
}

[[ $(id -u) -eq 0 ]] || die "only root can make test users and run sshd"
# The tests restart the server and share its users: up holds the bed for
# this run until its down (see bed_claim), and down waits while another run
# holds it.
case ${1:-} in
  up | down)
    bed_claim sshd
    # Packages, users and the port are the machine's: the test bed's lock too.
    testbed_lock
    ;;
esac
sshd_lock
case ${1:-} in
  up)
    need_packages openssh-server sudo openssl iproute2
    make_state
    make_users
    if ! server_pid >/dev/null; then
      write_config "ed rsa"
      start
    fi
    ;;
  restart)
    (($# > 1)) || die "usage: $0 restart ed|ed2|rsa..."
    for k in "${@:2}"; do
      [[ $k =~ ^(ed|ed2|rsa)$ ]] || die "no host key $k"
    done
    stop
    write_config "${*:2}"
    start
    ;;
  pause) signal_connections STOP ;;
  resume) signal_connections CONT ;;
  drop) drop_connections ;;
  down)
    stop
    for u in "${users[@]}"; do
      if id -u "$u" >/dev/null 2>&1; then
        # Commands of a cut connection (the tests cut some) outlive it; only
        # the tests run anything as these users.
        for pid in $(ps -o pid= -u "$u"); do kill -KILL "$pid" 2>/dev/null || true; done
        for ((i = 0; i < 50; i++)); do
          [[ -z $(ps -o pid= -u "$u") ]] && break
          sleep 0.1
        done
        userdel -r "$u" 2>/dev/null || userdel "$u"
      fi
    done
    rm -f "$sudoers"
    rm -rf "$mark" "$state"
    bed_release sshd
    ;;
  *)
    die "usage: $0 up|restart KEY...|pause|resume|drop|down"
    ;;
esac
