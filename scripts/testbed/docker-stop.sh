#!/usr/bin/env bash
# Stops the Docker engine that docker-up.sh started, and nothing else, for a
# test of what the launcher shows while the engine is down; docker-up.sh
# starts it again. Run it only while holding the engine lock
# (/tmp/wintrope-testbed/engine.lock): the other real-engine tests need it.
#
# Exits 3, stopping nothing, when the engine that answers is not the test
# bed's own (a system service, say).
set -euo pipefail
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

testbed_lock
if ! pid=$(started_pid dockerd.pid "dockerd --config-file $testbed_state/daemon.json"); then
  say "the engine was not started by the test bed; leaving it running"
  exit 3
fi
say "stopping dockerd $pid"
# The engine stops its containers first (each with its own grace period).
stop_pid "$pid" 60
rm -f "$testbed_state/dockerd.pid"
