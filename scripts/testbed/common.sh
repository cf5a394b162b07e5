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

# The ctest process this script runs under (the nearest ancestor named
# ctest), or nothing when it runs by hand.
ctest_pid() {
  local pid=$$ comm
  while ((pid > 1)); do
    comm=$(cat "/proc/$pid/comm" 2>/dev/null) || return 1
    if [[ $comm == ctest ]]; then
      echo "$pid"
      return 0
    fi
    pid=$(awk '{print $4}' "/proc/$pid/stat" 2>/dev/null) || return 1
  done
  return 1
}

# Whether pid $1 still runs the program named $2 (pids are reused).
runs() { [[ $1 =~ ^[0-9]+$ && $(cat "/proc/$1/comm" 2>/dev/null) == "$2" ]]; }

# A test bed that a run's tests change (restarts, users, one real setup) is
# held for the whole of that use: the fixture that brings it up takes the
# bed's use lock ($testbed_state/BED.use.lock) and leaves it with a holder
# process, which lets go when the fixture that removes the bed ends it, or
# once its ctest is gone (a run killed half way). Another run's fixture waits
# for the lock, so that it neither changes nor removes a bed in use. By hand
# (no ctest), the script's own process is the owner.

# The live holders of BED's use lock, one "HOLDER OWNER" line each, found by
# their command lines (a record file could be overwritten by the next run
# as the lock passes to it).
bed_holders() {
  local f args pid
  for f in $(grep -lsF -- "wl-bed-holder-$1" /proc/[0-9]*/cmdline); do
    args=$(tr '\0' ' ' 2>/dev/null <"$f") || continue
    [[ $args =~ ^bash\ -c\ .*\ wl-bed-holder-$1\ ([0-9]+)\ [^\ ]+\ $ ]] || continue
    pid=${f#/proc/}
    echo "${pid%/cmdline} ${BASH_REMATCH[1]}"
  done
}

# bed_claim BED: takes BED's use lock for this run (at once when it holds it
# already). Called before the scripts' short locks ($testbed_state/lock and
# the like), which the holding run's tests take meanwhile.
bed_claim() {
  local bed=$1 owner holder held_by others=()
  owner=$(ctest_pid) || owner=$$
  while read -r holder held_by; do
    [[ $held_by == "$owner" ]] && return 0
    others+=("$held_by")
  done < <(bed_holders "$bed")
  exec 7>"$testbed_state/$bed.use.lock"
  if ! flock -n 7; then
    say "waiting for the $bed test bed, which another test run uses${others[*]:+ (held for pid ${others[*]})}"
    flock 7
    say "the $bed test bed is free"
  fi
  # shellcheck disable=SC2016 # the holder's own script
  daemon_keeps=7 start_daemon bash -c 'while [[ $(cat "/proc/$1/comm" 2>/dev/null) == "$2" ]]; do sleep 1 7>&-; done' \
    "wl-bed-holder-$bed" "$owner" "$(cat "/proc/$owner/comm")" >/dev/null 2>&1
  # The holder keeps the lock; nothing this script starts may inherit it.
  exec 7>&-
}

# bed_release BED: after BED is removed, lets this run's use lock go.
bed_release() {
  local owner holder held_by
  owner=$(ctest_pid) || owner=$$
  while read -r holder held_by; do
    [[ $held_by == "$owner" ]] && kill -TERM "$holder" 2>/dev/null
  done < <(bed_holders "$1")
  return 0
}

# A bed that the tests share rather than hold (the Docker engine and its
# registry: their tests take the engine lock one at a time) counts the runs
# that use it: bed_user_add adds this script's ctest to
# $testbed_state/BED.users, and bed_users prints those that still run, so
# that a stop by hand leaves a bed in use alone. Both under testbed_lock.
bed_user_add() {
  local owner
  owner=$(ctest_pid) || return 0
  grep -qx "$owner" "$testbed_state/$1.users" 2>/dev/null || echo "$owner" >>"$testbed_state/$1.users"
}
bed_users() {
  local file=$testbed_state/$1.users pid live=()
  [[ -f $file ]] || return 0
  while read -r pid; do
    runs "$pid" ctest && live+=("$pid")
  done <"$file"
  if ((${#live[@]})); then
    printf '%s\n' "${live[@]}" >"$file"
    echo "${live[*]}"
  else
    rm -f "$file"
  fi
}

# The engine lock of the real-engine tests ($testbed_state/engine.lock), held
# by one test at a time while it uses the managed container's name, volume
# or port, or stops the engine. A fixture that starts or changes the engine,
# the registry or the stand-in image takes it (scripts' --hold-engine), so
# that it never starts an engine that a test of another run stopped on
# purpose; the tests, which call the same scripts under the lock, do not.
hold_engine() {
  exec 6>"$testbed_state/engine.lock"
  flock 6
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
# the next run waits on it for ever. $! is the daemon's pid. With
# daemon_keeps=FD, the daemon keeps that one too.
start_daemon() {
  (
    for fd in "/proc/$BASHPID/fd/"*; do
      fd=${fd##*/}
      ((fd > 2 && fd != ${daemon_keeps:--1})) && exec {fd}>&-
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
