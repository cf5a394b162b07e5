#!/bin/sh
# The stand-in's health check: healthy while the server answers.
#
# The image's start period keeps a slow start "starting" instead of
# "unhealthy". Failures inside it do not count, so with test-unhealthy the
# first check passes, which ends the start period, and the later ones fail.
data="${WINTROPE_CONTAINER_HOME:-/home/wintrope}/.wintrope"
if [ -e "$data/test-unhealthy" ]; then
  [ -e /tmp/.standin-checked ] && exit 1
  : >/tmp/.standin-checked
  exit 0
fi
: >/tmp/.standin-checked
# No -T: this busybox crashes with it; the check's own timeout bounds the call.
exec wget -q -O /dev/null http://127.0.0.1:8080/
