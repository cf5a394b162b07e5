#!/usr/bin/env bash
# Stops what docker-up.sh and registry-up.sh started, and nothing else: an
# engine or registry that was already running when they ran stays up. The
# registry's storage and the engine's data stay, so the next start is quick.
# Both stay up while a test run uses them (see bed_user_add in common.sh).
set -euo pipefail
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

# Not while a test uses the engine, nor while a test run uses the bed.
hold_engine
testbed_lock
if users=$(bed_users docker) && [[ -n $users ]]; then
  say "the engine and the registry stay up: test runs use them (ctest $users)"
  exit 0
fi
if pid=$(started_pid registry.pid "docker-registry serve $testbed_state/registry.yml"); then
  say "stopping docker-registry $pid"
  stop_pid "$pid" 10
fi
rm -f "$testbed_state/registry.pid"
if pid=$(started_pid dockerd.pid "dockerd --config-file $testbed_state/daemon.json"); then
  say "stopping dockerd $pid"
  # The engine stops its containers first (each with its own grace period).
  stop_pid "$pid" 60
fi
rm -f "$testbed_state/dockerd.pid"
