# shellcheck shell=bash
# The virtual display of the window tests. Sourced, not run:
#
#   . testing/support/xvfb.sh
#   xvfb_start DIR    starts Xvfb and exports DISPLAY; its output goes to DIR/xvfb.log
#   xvfb_window PID [SECONDS]
#                     prints the id of PID's visible "Wintrope Launcher" window
#                     once it shows; fails when PID ends first or after SECONDS
#                     (default 180: on two busy cores the web view's first
#                     window took over a minute)
#
# Xvfb picks a free display number itself (-displayfd), so tests started
# together never race for one, and it names the number only once it accepts
# clients, so nothing waits by polling. It gets SIGTERM when the shell that
# started it ends, however that shell ends (a parent-death signal), so no
# trap has to remember it. With -noreset, a program that connects just as
# the last client leaves is not lost to the server's reset. Call xvfb_start
# from the test script's own shell, not from a subshell or a command
# substitution. While it picks the number, Xvfb logs "server already running"
# for each number another server holds: that is no failure, and the log says
# which number it took.

xvfb_start() {
  local dir=$1 number=
  local fifo=$dir/xvfb.display
  rm -f "$fifo"
  mkfifo "$fifo" || return 1
  : >"$dir/xvfb.log"
  setpriv --pdeathsig TERM Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp \
    3>"$fifo" </dev/null >>"$dir/xvfb.log" 2>&1 &
  # The read ends with the number, or at once when Xvfb ends without one; the
  # time limit is only for an Xvfb that hangs.
  read -r -t 60 number <"$fifo" || true
  rm -f "$fifo"
  if [[ ! $number =~ ^[0-9]+$ ]]; then
    echo "xvfb: the virtual display did not start" >&2
    cat "$dir/xvfb.log" >&2
    return 1
  fi
  echo "xvfb: took display :$number (a \"server already running\" above is a number another server holds)" \
    >>"$dir/xvfb.log"
  export DISPLAY=:$number
}

xvfb_window() {
  local pid=$1 end=$((SECONDS + ${2:-180})) w
  while ((SECONDS < end)); do
    # A search fails outright when another window goes away under it (the
    # web view makes and drops windows as it starts): it is asked again.
    w=$(timeout 5 xdotool search --onlyvisible --pid "$pid" --name '^Wintrope Launcher$' 2>/dev/null | head -1)
    if [[ -n $w ]]; then
      echo "$w"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.5
  done
  return 1
}
