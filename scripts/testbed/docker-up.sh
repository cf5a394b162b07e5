#!/usr/bin/env bash
# Makes a Docker engine answer on the default socket: an engine that already
# answers is used as it is; otherwise Debian's dockerd is installed if needed
# and started with the test bed's own configuration. Idempotent.
# With --hold-engine (the tests' fixture), under the engine lock.
set -euo pipefail
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

[[ ${1:-} == --hold-engine ]] && hold_engine
testbed_lock
bed_user_add docker
check_client
if engine_answers; then
  exit 0
fi

need_packages docker.io
[[ $(id -u) -eq 0 ]] || die "the Docker engine is not running, and only root can start it"

# vfs: overlay mounts are refused inside this machine's sandbox. No default
# ulimits: the engine's usual raise of the open-files limit is refused here.
# A file of our own, so a machine's /etc/docker/daemon.json stays untouched.
config=$testbed_state/daemon.json
printf '{"storage-driver":"vfs","default-ulimits":{}}\n' >"$config"
log=$testbed_state/dockerd.log

# The engine takes a containerd pid file left by an engine that was killed
# as a running containerd when its number now belongs to another process,
# and then waits for that one for ever.
stale=/var/run/docker/containerd/containerd.pid
if [[ -f $stale ]] && ! tr '\0' ' ' <"/proc/$(cat "$stale")/cmdline" 2>/dev/null | grep -q containerd; then
  say "removing the stale $stale"
  rm -f "$stale"
fi

say "starting dockerd (log: $log)"
start_daemon /usr/sbin/dockerd --config-file "$config" >"$log" 2>&1
pid=$!
echo "$pid" >"$testbed_state/dockerd.pid"

for ((i = 0; i < 120; i++)); do
  if engine_answers; then
    say "dockerd $pid answers: engine $(docker info --format '{{.ServerVersion}}')"
    exit 0
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    tail -n 30 "$log" >&2
    die "dockerd exited before it answered"
  fi
  sleep 0.5
done
tail -n 30 "$log" >&2
die "dockerd did not answer within 60 s"
