#!/usr/bin/env bash
# The launcher binary end to end under Xvfb: --version, the log's first and
# last lines, the second instance, a log folder that cannot be made, an
# instance folder that is not the user's own, and the endings by signal or
# by the loss of the display, and no core of the launcher or its web process.
#   launcher_test.sh LAUNCHER WM_DELETE_HELPER
set -uo pipefail
launcher=$1
wm_delete=$2
# shellcheck source=../testing/support/xvfb.sh
. "$(dirname "$0")/../testing/support/xvfb.sh"

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

xvfb_start "$tmp" || exit 1

# A fresh user for each case: home, configuration and runtime folders.
user() {
  local u=$tmp/$1
  mkdir -p "$u/home" "$u/config" "$u/run"
  chmod 700 "$u/run"
  echo "$u"
}
start() {  # start USER OUT ARGS... ; sets $pid
  local u=$1 out=$2
  shift 2
  HOME=$u/home XDG_CONFIG_HOME=$u/config XDG_RUNTIME_DIR=$u/run "$launcher" "$@" >"$out.stdout" 2>"$out.stderr" </dev/null &
  pid=$!
  pids+=($pid)
}
wait_window() {  # wait_window PID -> window id, or nothing
  xvfb_window "$1" || true
}
# no_window PID OUT WHAT: the failure of a window that never showed, with
# whether the launcher still ran and how its standard error ended.
no_window() {
  local state="was still running"
  kill -0 "$1" 2>/dev/null || state="had ended"
  fail "no window for $3 (the launcher $state; its standard error ended: $(tail -n 5 "$2.stderr" 2>/dev/null))"
}
# open_window USER OUT WHAT: starts the launcher and waits for its window;
# sets $pid and $win, and fails the case (false) when none shows.
open_window() {
  start "$1" "$2"
  win=$(wait_window "$pid")
  [[ -n $win ]] || { no_window "$pid" "$2" "$3"; return 1; }
}
close_and_wait() {  # close_and_wait PID WINDOW ; sets $status
  "$wm_delete" "$2"
  timeout 20 tail --pid="$1" -f /dev/null
  status=0
  wait "$1" || status=$?
}

# --version alone prints the version and creates nothing.
u=$(user version)
out=$(HOME=$u/home XDG_CONFIG_HOME=$u/config XDG_RUNTIME_DIR=$u/run "$launcher" --version)
[[ $out =~ ^[0-9]+\.[0-9]+\.[0-9]+ ]] || fail "--version printed '$out'"
[[ -z $(find "$u/home" "$u/config" -mindepth 1) ]] || fail "--version created files: $(find "$u/home" "$u/config" -mindepth 1)"

# A normal run; a second start while it runs, in a session without
# XDG_RUNTIME_DIR, logs its own started line and ends with 0, and so does one
# with another home folder over the same settings folder; closing the window
# ends the first with 0 and "stopped" last.
u=$(user run)
start "$u" "$tmp/first" --version extra
first=$pid
win=$(wait_window "$first")
if [[ -z $win ]]; then
  no_window "$first" "$tmp/first" "'--version extra'"
else
  log=$u/config/wintrope-launcher/logs/launcher.log
  head -n 1 "$log" | grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2}) launcher: started version=[^ ]+ data="'"$u"'/home/.wintrope"$' ||
    fail "first log line: $(head -n 1 "$log")"
  env -u XDG_RUNTIME_DIR HOME="$u/home" XDG_CONFIG_HOME="$u/config" "$launcher" >"$tmp/second.stdout" \
    2>"$tmp/second.stderr" </dev/null &
  second=$!
  pids+=($second)
  timeout 20 tail --pid="$second" -f /dev/null
  status=0
  wait "$second" || status=$?
  [[ $status == 0 ]] || fail "the second start ended with $status"
  [[ $(grep -c 'launcher: started' "$log") == 2 ]] || fail "the second start wrote no started line"
  kill -0 "$first" 2>/dev/null || fail "the first launcher ended when the second started"
  # Another home folder over the same settings folder: the same state files,
  # so the same lock.
  mkdir -p "$u/other-home"
  HOME=$u/other-home XDG_CONFIG_HOME=$u/config "$launcher" >"$tmp/other-home.stdout" 2>"$tmp/other-home.stderr" </dev/null &
  other=$!
  pids+=($other)
  timeout 20 tail --pid="$other" -f /dev/null
  if kill -0 "$other" 2>/dev/null; then
    fail "a start with another home folder over the same settings ran beside the first"
  else
    status=0
    wait "$other" || status=$?
    [[ $status == 0 ]] || fail "the start with another home folder ended with $status"
  fi
  kill -0 "$first" 2>/dev/null || fail "the first launcher ended when one with another home folder started"
  close_and_wait "$first" "$win"
  [[ $status == 0 ]] || fail "closing the window ended with $status"
  tail -n 1 "$log" | grep -qE ' launcher: stopped$' || fail "last log line: $(tail -n 1 "$log")"
  [[ $(grep -c 'launcher: stopped' "$log") == 1 ]] || fail "'launcher: stopped' written $(grep -c 'launcher: stopped' "$log") times"
fi

# A file where the logs folder belongs: the window still opens, and every
# line goes to standard error, the first with the default prefix.
u=$(user nolog)
mkdir -p "$u/config/wintrope-launcher"
echo x >"$u/config/wintrope-launcher/logs"
start "$u" "$tmp/nolog"
nolog=$pid
win=$(wait_window "$nolog")
if [[ -z $win ]]; then
  no_window "$nolog" "$tmp/nolog" "a run without a log"
else
  close_and_wait "$nolog" "$win"
  [[ $status == 0 ]] || fail "the run without a log ended with $status"
  head -n 1 "$tmp/nolog.stderr" |
    grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} launcher: persistent logging unavailable: create launcher log directory: ' ||
    fail "first stderr line: $(head -n 1 "$tmp/nolog.stderr")"
  grep -qE '^[0-9-]+T[0-9:.]+(Z|[+-][0-9:]+) launcher: started ' "$tmp/nolog.stderr" || fail "no started line on stderr"
  # The web view's helper processes share standard error and may write to it
  # as they end: the launcher's own lines are the dated ones, stamped or with
  # the default prefix.
  last=$(grep -E '^[0-9]{4}[-/][0-9]{2}[-/][0-9]{2}[T ][0-9]' "$tmp/nolog.stderr" | tail -n 1)
  [[ $last == *' launcher: stopped' ]] ||
    fail "the launcher's last line on stderr is not stopped: '$last'; stderr ends with: $(tail -n 5 "$tmp/nolog.stderr")"
fi

# Home and configuration folders long enough that the instance socket's path
# is longer than a socket address holds, and no XDG_RUNTIME_DIR: the window
# opens.
u=$(user "long-home-$(printf 'h%.0s' {1..80})")
env -u XDG_RUNTIME_DIR HOME="$u/home" XDG_CONFIG_HOME="$u/config" "$launcher" >"$tmp/long.stdout" 2>"$tmp/long.stderr" </dev/null &
long=$!
pids+=($long)
win=$(wait_window "$long")
if [[ -z $win ]]; then
  fail "no window with a long home folder: $(cat "$tmp/long.stderr")"
else
  [[ -S $u/config/wintrope-launcher/instance/instance.sock ]] || fail "no instance socket in the long settings folder"
  close_and_wait "$long" "$win"
  [[ $status == 0 ]] || fail "the run with a long home folder ended with $status"
fi

# A settings record that cannot be read is fatal once the log is open: a
# dialog names the file, closing it ends the start with 1, the error is
# logged, and none of the closing work runs.
u=$(user fatal)
mkdir -p "$u/config/wintrope-launcher"
echo '{"images": "-f"' >"$u/config/wintrope-launcher/deployment.json"
start "$u" "$tmp/fatal"
fatal=$pid
win=$(wait_window "$fatal")
status=
if [[ -z $win ]]; then
  fail "no dialog for a damaged settings record: $(cat "$tmp/fatal.stderr")"
else
  xprop -id "$win" _NET_WM_WINDOW_TYPE | grep -q _NET_WM_WINDOW_TYPE_DIALOG || fail "the fatal error is not a dialog"
  close_and_wait "$fatal" "$win"
fi
log=$u/config/wintrope-launcher/logs/launcher.log
[[ $status == 1 ]] || fail "a damaged settings record ended with $status"
grep -q 'launcher: started' "$log" || fail "the fatal run logged no started line"
grep -q "^[^ ]* read launcher settings at $u/config/wintrope-launcher/deployment.json: .*; move the file somewhere else, or put back a good copy of it, then start Wintrope Launcher again$" "$log" ||
  fail "the fatal run did not name the record and what to do: $(cat "$log")"
! grep -q 'launcher: stopped' "$log" || fail "the fatal run logged 'launcher: stopped'"

# Something else where a folder of the launcher's belongs: an instance
# folder that is not the user's own (another user's, or a link), a file or a
# link that leads nowhere in place of the settings folder. A dialog names it
# (not a file inside it, nor the failed mkdir below it) and what to do, and
# closing it ends the start with 1 and none of the closing work. (The user's
# own folder with a loose mode is made private again, and the window opens:
# below.)
for kind in instance-owner instance-link settings-file settings-link; do
  u=$(user "folder-$kind")
  settings=$u/config/wintrope-launcher
  dir=$settings/instance
  [[ $kind == instance-* ]] && mkdir -p "$settings"
  not_private="\"$dir\" is not private to this user: .* Remove it and start the launcher again$"
  case $kind in
    instance-owner) mkdir -m 700 "$dir" && chown 65534:65534 "$dir" && said=$not_private ;;
    instance-link) mkdir -m 700 "$u/elsewhere" && ln -s "$u/elsewhere" "$dir" && said=$not_private ;;
    settings-file)
      echo x >"$settings"
      said="\"$settings\" is a file where the launcher keeps a folder. Move it somewhere else and start the launcher again$"
      ;;
    settings-link)
      ln -s "$u/nowhere" "$settings"
      said="; \"$settings\" is a symbolic link that leads nowhere where the launcher keeps a folder: remove it, or make the folder it leads to, then start Wintrope Launcher again$"
      ;;
  esac
  start "$u" "$tmp/folder-$kind"
  refused=$pid
  win=$(wait_window "$refused")
  if [[ -z $win ]]; then
    fail "no dialog for the $kind: $(cat "$tmp/folder-$kind.stderr")"
    continue
  fi
  xprop -id "$win" _NET_WM_WINDOW_TYPE | grep -q _NET_WM_WINDOW_TYPE_DIALOG || fail "the refusal ($kind) is not a dialog"
  grep -q "$said" "$tmp/folder-$kind.stderr" || fail "the refusal ($kind) was not logged: $(cat "$tmp/folder-$kind.stderr")"
  close_and_wait "$refused" "$win"
  [[ $status == 1 ]] || fail "closing the refusal ($kind) ended with $status"
  ! grep -q 'launcher: stopped' "$tmp/folder-$kind.stderr" || fail "the refused start ($kind) logged 'launcher: stopped'"
done

u=$(user loose)
mkdir -p "$u/config/wintrope-launcher" && mkdir -m 755 "$u/config/wintrope-launcher/instance"
start "$u" "$tmp/loose"
loose=$pid
win=$(wait_window "$loose")
if [[ -z $win ]]; then
  fail "no window with a loose instance folder: $(cat "$tmp/loose.stderr")"
else
  [[ $(stat -c %a "$u/config/wintrope-launcher/instance") == 700 ]] || fail "the loose folder was not made private"
  close_and_wait "$loose" "$win"
  [[ $status == 0 ]] || fail "the run with a loose folder ended with $status"
fi

# Every ending goes through the closing work once, "launcher: stopped" last:
# a hang-up while the window is open or while the launcher still starts,
# SIGTERM again and again while it closes, and the loss of the display.
ends_through_the_closing_work() {  # ends_through_the_closing_work PID USER STATUS WHAT
  local log=$2/config/wintrope-launcher/logs/launcher.log n
  timeout 60 tail --pid="$1" -f /dev/null
  status=0
  wait "$1" || status=$?
  [[ $status == "$3" ]] || fail "$4 ended the launcher with $status"
  n=$(grep -c 'launcher: stopped' "$log")
  [[ $n == 1 ]] || fail "$4: 'launcher: stopped' written $n times"
  tail -n 1 "$log" | grep -qE ' launcher: stopped$' || fail "$4: last log line: $(tail -n 1 "$log")"
}

u=$(user hangup)
if open_window "$u" "$tmp/hangup" "a hang-up"; then
  kill -HUP "$pid"
  ends_through_the_closing_work "$pid" "$u" 0 "a hang-up"
fi

# The socket is made once the run is decided, before the window opens.
u=$(user hangup-at-start)
start "$u" "$tmp/hangup-at-start"
early=$pid
end=$((SECONDS + 120))
until [[ -S $u/config/wintrope-launcher/instance/instance.sock ]] || ((SECONDS >= end)); do sleep 0.02; done
kill -HUP "$early"
ends_through_the_closing_work "$early" "$u" 0 "a hang-up at start"

u=$(user term-while-closing)
if open_window "$u" "$tmp/term-while-closing" "SIGTERM while closing"; then
  "$wm_delete" "$win"
  while kill -TERM "$pid" 2>/dev/null; do :; done
  ends_through_the_closing_work "$pid" "$u" 0 "SIGTERM while closing"
fi

# A display of its own, ended under the launcher's window.
shared_display=$DISPLAY
mkdir -p "$tmp/own-display"
if ! xvfb_start "$tmp/own-display"; then
  fail "the second display did not start"
else
  display_pid=$!
  u=$(user display-lost)
  if open_window "$u" "$tmp/display-lost" "the loss of the display"; then
    kill "$display_pid"
    ends_through_the_closing_work "$pid" "$u" 1 "the loss of the display"
    grep -q 'the window lost its connection to the display' "$u/config/wintrope-launcher/logs/launcher.log" ||
      fail "the loss of the display was not logged"
  fi
fi
export DISPLAY=$shared_display

# The display ended at moments from "launcher: started" to past the window's
# first paint (GDK's opening of the display, the window being made, the web
# view starting): each run ends within a bound, through the closing work,
# "launcher: stopped" last; then a start on a display that stays opens a
# window, so none of them was left holding the lock.
u=$(user display-ends)
log=$u/config/wintrope-launcher/logs/launcher.log
runs=0
for delay in 0 0.05 0.1 0.15 0.2 0.3 0.4 0.6 0.8 1.2 2 3 4; do
  runs=$((runs + 1))
  mkdir -p "$tmp/display-ends-$runs"
  xvfb_start "$tmp/display-ends-$runs" || { fail "display $runs did not start"; continue; }
  display_pid=$!
  before=$(cat "$log" 2>/dev/null | grep -c 'launcher: started')
  stopped_before=$(cat "$log" 2>/dev/null | grep -c 'launcher: stopped')
  start "$u" "$tmp/display-ends-$runs"
  end=$((SECONDS + 120))
  until (($(cat "$log" 2>/dev/null | grep -c 'launcher: started') > before)) || ((SECONDS >= end)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  sleep "$delay"
  kill "$display_pid"
  timeout 60 tail --pid="$pid" -f /dev/null
  if kill -0 "$pid" 2>/dev/null; then
    fail "the display ended ${delay}s after the start: the launcher still ran a minute later"
    kill -KILL "$pid"
    wait "$pid"
    continue
  fi
  status=0
  wait "$pid" || status=$?
  [[ $status == 1 ]] || fail "the display ended ${delay}s after the start: status $status ($(tail -n 3 "$tmp/display-ends-$runs.stderr"))"
  n=$(($(grep -c 'launcher: stopped' "$log") - stopped_before))
  [[ $n == 1 ]] || fail "the display ended ${delay}s after the start: 'launcher: stopped' written $n times"
  tail -n 1 "$log" | grep -qE ' launcher: stopped$' ||
    fail "the display ended ${delay}s after the start: last log line: $(tail -n 1 "$log")"
done
export DISPLAY=$shared_display
if open_window "$u" "$tmp/display-ends-after" "a start after the displays ended"; then
  close_and_wait "$pid" "$win"
  [[ $status == 0 ]] || fail "the start after the displays ended ended with $status"
fi

# The process holds sign-in secrets, so it is not dumpable: asked inside it,
# prctl(PR_GET_DUMPABLE) answers 0, and an abort with the core limit raised
# leaves no core where a dumpable process beside it leaves one.
# start_with_cores USER OUT: the launcher in USER's folder cwd with the core
# limit raised, so that the core pattern here ("core", relative) would put a
# core there; sets $pid, and makes USER's folder control for a control.
start_with_cores() {
  local u=$1 out=$2
  mkdir -p "$u/cwd" "$u/control"
  (cd "$u/cwd" && ulimit -c unlimited &&
    exec env HOME="$u/home" XDG_CONFIG_HOME="$u/config" XDG_RUNTIME_DIR="$u/run" "$launcher" \
      >"$out.stdout" 2>"$out.stderr" </dev/null) &
  pid=$!
  pids+=($pid)
}
# abort_beside_control USER PID WHAT: aborts PID beside a dumpable control
# in USER's folder control, and fails when PID left a core in USER's folder
# cwd; a control that leaves none either is only noted.
abort_beside_control() {
  local u=$1 victim=$2 what=$3 control
  (cd "$u/control" && ulimit -c unlimited && exec sleep 60) &
  control=$!
  sleep 0.5
  kill -ABRT "$control" "$victim"
  wait "$control"
  timeout 60 tail --pid="$victim" -f /dev/null
  if [[ -z $(find "$u/control" -name 'core*') ]]; then
    echo "note: a dumpable process leaves no core file in its folder here ($(cat /proc/sys/kernel/core_pattern)):" \
      "the core check of $what is not shown"
  elif [[ -n $(find "$u/cwd" -name 'core*') ]]; then
    fail "$what left a core: $(find "$u/cwd" -name 'core*' -exec file {} +)"
  fi
}
u=$(user nodump)
start_with_cores "$u" "$tmp/nodump"
nodump=$pid
win=$(wait_window "$nodump")
if [[ -z $win ]]; then
  no_window "$nodump" "$tmp/nodump" "the dumpable check"
else
  # Asked at the same time: the allocator's arenas, which the launcher bounds
  # at 4 (unbounded, each thread that allocates gets one of its own, up to
  # eight per core; 18 here with the window open).
  arenas=$u/arenas.xml
  answer=$(timeout 120 gdb -nx -batch -p "$nodump" -ex 'print (int)prctl(3, 0L, 0L, 0L, 0L)' \
    -ex "set \$f = (void *) fopen(\"$arenas\", \"w\")" -ex 'print (int) malloc_info(0, $f)' -ex 'print (int) fclose($f)' 2>&1)
  grep -qx '\$1 = 0' <<<"$answer" ||
    fail "prctl(PR_GET_DUMPABLE) in the launcher: $(grep '^\$1' <<<"$answer" || tail -n 3 <<<"$answer")"
  heaps=$(grep -c '<heap nr=' "$arenas" 2>/dev/null)
  ((heaps >= 1 && heaps <= 4)) ||
    fail "the launcher's allocator has ${heaps:-no} arenas, not at most 4: $(grep '^\$[23]' <<<"$answer" | tr '\n' ' ')"
  abort_beside_control "$u" "$nodump" "the aborted launcher"
fi

# Nor does any process it starts: the web view's processes are exec'd, so
# dumpable again, and the page holds the form's secrets. The web process,
# which works in the test's folder, is aborted beside a dumpable control
# that leaves a core.
u=$(user webcore)
start_with_cores "$u" "$tmp/webcore"
webcore=$pid
win=$(wait_window "$webcore")
descendants() { local c; for c in $(pgrep -P "$1"); do echo "$c"; descendants "$c"; done; }
web=
for c in $(descendants "$webcore"); do
  [[ $(cat "/proc/$c/comm" 2>/dev/null) == WebKitWebProces* ]] && web=$c
done
if [[ -z $win ]]; then
  no_window "$webcore" "$tmp/webcore" "the web process's core check"
elif [[ -z $web ]]; then
  fail "no web process under the launcher: $(descendants "$webcore" | xargs -r ps -o pid=,comm= -p)"
else
  where=$(readlink "/proc/$web/cwd")
  [[ $where == "$u/cwd" ]] || fail "the web process works in $where, not in the test's folder"
  abort_beside_control "$u" "$web" "the aborted web process"
  close_and_wait "$webcore" "$win"
fi

if ((failures)); then exit 1; fi
echo "launcher end to end: ok"
