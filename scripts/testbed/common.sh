# shellcheck shell=bash disable=SC2034
# Shared by the test-bed scripts; sourced, not run.
#
# The test bed is what the real-engine tests and the demo run command use: the
# Docker engine on the default socket, a registry on 127.0.0.1:5000 and the
# stand-in server image in it. Each script reuses what already answers and
# records only what it started itself, so that down.sh stops that and nothing
# else.

# Like the launcher, talk to the engine that Docker's own default selects.
unset DOCKER_HOST DOCKER_CONTEXT DOCKER_TLS DOCKER_TLS_VERIFY DOCKER_CERT_PATH

testbed_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# Where the scripts keep their configuration, logs and the pids they started.
testbed_state=${WL_TESTBED_DIR:-/tmp/wintrope-testbed}
mkdir -p "$testbed_state"

registry_addr=127.0.0.1:5000
standin_repo=$registry_addr/wintrope/headless

# A script that sources this file for its helpers sets say_as to its own name.
say() { echo "${say_as:-testbed}: $*" >&2; }
die() {
  say "$*"
  exit 1
}

# One script at a time changes the test bed: two test runs started together
# must not start two engines.
testbed_lock() {
  exec 9>"$testbed_state/lock"
  flock 9
}

# Installs the Debian packages given when one is missing (as root only).
need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  [[ $(id -u) -eq 0 ]] || die "please install as root: apt-get install ${missing[*]}"
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The pid recorded in the state file $1 when that process still runs the
# program $2; nothing otherwise (a stale file from an earlier boot or run).
started_pid() {
  local file=$testbed_state/$1 pid
  [[ -f $file ]] || return 1
  pid=$(cat "$file")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [[ -r /proc/$pid/cmdline ]] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$2" || return 1
  echo "$pid"
}

# Starts a daemon in the background in a session of its own, with only the
# standard streams the caller redirects: a lock or log that the caller holds
# open (flock's lock file, ctest's log) must not live on in the daemon, or
# the next run waits on it for ever. $! is the daemon's pid.
start_daemon() {
  (
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      ((fd > 2)) && exec {fd}>&-
    done
    exec setsid "$@"
  ) </dev/null &
}

# Ends a process this test bed started: TERM, then KILL after $2 seconds.
stop_pid() {
  local pid=$1 limit=$2 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < limit * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  say "pid $pid did not stop in ${limit}s; killing it"
  kill -KILL "$pid" 2>/dev/null || true
}

# The tests need the subcommands of client 23 and later ("context show");
# Debian's 20.10 client must not be the one first on PATH.
check_client() {
  local v
  command -v docker >/dev/null || die "no docker client on PATH"
  v=$(docker version --format '{{.Client.Version}}' 2>/dev/null || true)
  if ! [[ ${v%%.*} =~ ^[0-9]+$ ]] || ((${v%%.*} < 23)); then
    die "the docker client first on PATH ($(command -v docker), version ${v:-unknown}) is older than 23"
  fi
}

engine_answers() { timeout 10 docker info --format '{{.ServerVersion}}' >/dev/null 2>&1; }

registry_answers() {
  [[ $(curl -s -o /dev/null -m 2 -w '%{http_code}' "http://$registry_addr/v2/" 2>/dev/null) == 200 ]]
}

# The first loopback port in [from, to) that nothing listens on. Each fixture
# keeps a range of its own, so that they never race for one port.
free_port() {
  local from=$1 to=$2 p
  for ((p = from; p < to; p++)); do
    if [[ -z $(ss -ltnH "sport = :$p") ]]; then
      echo "$p"
      return
    fi
  done
  die "no free port in $from-$((to - 1))"
}
