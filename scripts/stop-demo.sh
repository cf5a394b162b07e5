#!/usr/bin/env bash
# Stops what scripts/run.sh started for the demo: the demo release service
# (which is also the launcher update service), the virtual display when it
# started one, then the test bed's engine and registry (those that the test bed started
# itself; an engine or registry that was already running stays up). The keys,
# the published folder, the registry's storage and the builds stay, so the
# next run starts quickly.
set -euo pipefail
# shellcheck source=demo/common.sh
. "$(dirname "$0")/demo/common.sh"

pid_file=$demo_state/release-service.pid
if [[ -f $pid_file ]]; then
  pid=$(cat "$pid_file")
  if [[ $pid =~ ^[0-9]+$ && -r /proc/$pid/cmdline ]] &&
    tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$demo_bin/testing/releaseservice/release_service "; then
    say "stopping the release service $pid"
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  rm -f "$pid_file"
fi
display_pid=$demo_state/display.pid
if [[ -f $display_pid ]]; then
  pid=$(cat "$display_pid")
  if [[ $pid =~ ^[0-9]+$ && -r /proc/$pid/cmdline ]] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q '^Xvfb '; then
    say "stopping the virtual display $pid"
    kill -TERM "$pid" 2>/dev/null || true
  fi
  rm -f "$display_pid" "$demo_state/display.name"
fi
"$demo_root/scripts/testbed/down.sh"
