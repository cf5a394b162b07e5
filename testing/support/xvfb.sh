# shellcheck shell=bash
# The virtual display of the window tests. Sourced, not run:
#
#   . testing/support/xvfb.sh
#   xvfb_start DIR    starts Xvfb and exports DISPLAY; its output goes to DIR/xvfb.log
#
# Xvfb picks a free display number itself (-displayfd), so tests started
# together never race for one, and it names the number only once it accepts
# clients, so nothing waits by polling. It gets SIGTERM when the shell that
# started it ends, however that shell ends (a parent-death signal), so no
# trap has to remember it. With -noreset, a program that connects just as
# the last client leaves is not lost to the server's reset. Call xvfb_start
# from the test script's own shell, not from a subshell or a command
# substitution.

xvfb_start() {
  local dir=$1 number=
  local fifo=$dir/xvfb.display
  rm -f "$fifo"
  mkfifo "$fifo" || return 1
  setpriv --pdeathsig TERM Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp \
    3>"$fifo" </dev/null >"$dir/xvfb.log" 2>&1 &
  # The read ends with the number, or at once when Xvfb ends without one; the
  # time limit is only for an Xvfb that hangs.
  read -r -t 60 number <"$fifo" || true
  rm -f "$fifo"
  if [[ ! $number =~ ^[0-9]+$ ]]; then
    echo "xvfb: the virtual display did not start" >&2
    cat "$dir/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=:$number
}
