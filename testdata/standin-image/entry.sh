#!/bin/sh
# The stand-in Wintrope server: answers HTTP on 8080 and stops at once on
# SIGTERM (as PID 1 it gets no default action, hence the trap).
#
# Marker files in the mounted data folder choose a failure path:
#   test-crash       exit 1 at start, writing the file's text (or a default
#                    line) to standard error
#   test-claim-held  exit 1 with the line the real server writes when another
#                    process holds its data folder: at once, as the real
#                    server does, or after the seconds in the file
#   test-slow        wait the number of seconds in the file (empty: a day)
#                    before serving; the health check stays "starting"
#   test-unhealthy   never serve; the health check turns "unhealthy" after a
#                    few seconds (also when the file appears later)
data="${WINTROPE_CONTAINER_HOME:-/home/wintrope}/.wintrope"
child=
# The health check's mark of its first pass lives in the container's own
# files, so it would outlast a stop: each run starts without it, and a
# container started again with test-unhealthy turns unhealthy as a new one.
rm -f /tmp/.standin-checked
trap '[ -n "$child" ] && kill "$child" 2>/dev/null; exit 0' TERM INT

# No pause before the first line: the engine records State.StartedAt a few
# milliseconds after the process starts, so a line may come before it, as the
# real server's can.
if [ -e "$data/test-claim-held" ]; then
  [ -s "$data/test-claim-held" ] && sleep "$(cat "$data/test-claim-held")"
  echo "claim Wintrope home: Wintrope home is already owned by another process" >&2
  exit 1
fi
if [ -e "$data/test-crash" ]; then
  line=$(cat "$data/test-crash")
  echo "${line:-wintrope stand-in: crashing as asked}" >&2
  exit 1
fi
if [ -e "$data/test-unhealthy" ]; then
  echo "wintrope stand-in: not serving (test-unhealthy)"
  sleep 86400 &
  child=$!
  wait "$child"
  exit 0
fi
if [ -e "$data/test-slow" ]; then
  seconds=$(cat "$data/test-slow")
  echo "wintrope stand-in: waiting ${seconds:-86400}s before serving"
  sleep "${seconds:-86400}" &
  child=$!
  wait "$child"
  child=
fi

echo "wintrope stand-in: serving on 0.0.0.0:8080"
httpd -f -p 0.0.0.0:8080 -h /www &
child=$!
wait "$child"
