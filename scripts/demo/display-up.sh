#!/usr/bin/env bash
# Starts the demo's virtual display (Xvfb) when none of it runs, and prints
# its name (":N"). It outlives the launcher it was started for, since an
# update restarts the launcher as a new process (-noreset: the new process
# may connect just as the old one leaves); scripts/stop-demo.sh stops it.
set -euo pipefail
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

mkdir -p "$demo_state"
pid_file=$demo_state/display.pid
name_file=$demo_state/display.name
if [[ -f $pid_file && -f $name_file ]]; then
  pid=$(cat "$pid_file")
  if [[ $pid =~ ^[0-9]+$ && -r /proc/$pid/cmdline ]] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q '^Xvfb '; then
    cat "$name_file"
    exit 0
  fi
fi
fifo=$demo_state/display.fifo
rm -f "$fifo"
mkfifo "$fifo"
demo_daemon Xvfb -displayfd 1 -noreset -screen 0 1280x1024x24 -nolisten tcp </dev/null >"$fifo" 2>"$demo_state/display.log" &
echo $! >"$pid_file"
number=
read -r -t 60 number <"$fifo" || true
rm -f "$fifo"
[[ $number =~ ^[0-9]+$ ]] || die "the virtual display did not start: $(cat "$demo_state/display.log")"
echo ":$number" | tee "$name_file"
