#!/usr/bin/env bash
# Makes an image registry answer on 127.0.0.1:5000: one that already answers
# there is used as it is; otherwise Debian's docker-registry is installed if
# needed and started with a configuration of our own (loopback only, no
# authentication; Debian's listens on every interface). Idempotent.
# With --hold-engine (the tests' fixture), under the engine lock.
#
# The engine treats 127.0.0.0/8 as an insecure registry by default, so pushes
# and pulls over plain HTTP need no engine setting.
set -euo pipefail
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

[[ ${1:-} == --hold-engine ]] && hold_engine
testbed_lock
bed_user_add docker
if registry_answers; then
  exit 0
fi

need_packages docker-registry curl

config=$testbed_state/registry.yml
cat >"$config" <<EOF
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $testbed_state/registry
  delete:
    enabled: true
http:
  addr: $registry_addr
EOF
log=$testbed_state/registry.log

say "starting docker-registry on $registry_addr (log: $log)"
start_daemon /usr/bin/docker-registry serve "$config" >"$log" 2>&1
pid=$!
echo "$pid" >"$testbed_state/registry.pid"

for ((i = 0; i < 100; i++)); do
  registry_answers && exit 0
  if ! kill -0 "$pid" 2>/dev/null; then
    tail -n 20 "$log" >&2
    die "docker-registry exited before it answered (is $registry_addr taken?)"
  fi
  sleep 0.1
done
tail -n 20 "$log" >&2
die "docker-registry did not answer within 10 s"
