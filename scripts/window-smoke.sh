#!/usr/bin/env bash
# Opens the real window of a program under Xvfb, checks what the window
# system sees (title, size, minimum size, class) and closes it the way a user
# does, with WM_DELETE_WINDOW; the program must then end with status 0.
#
#   scripts/window-smoke.sh WM_DELETE_HELPER PROGRAM [ARGS...]
#
# The program runs with a fresh HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR, so
# it touches none of the user's files. SMOKE_SCREENSHOT=FILE keeps a
# screenshot of the window.
set -euo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: $0 WM_DELETE_HELPER PROGRAM [ARGS...]" >&2
  exit 2
fi
wm_delete=$1
shift
# shellcheck source=../testing/support/xvfb.sh
. "$(dirname "$0")/../testing/support/xvfb.sh"

tmp=$(mktemp -d)
app_pid=
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "window smoke: $*" >&2
  echo "--- program output" >&2
  cat "$tmp/out" >&2 || true
  echo "--- Xvfb" >&2
  cat "$tmp/xvfb.log" >&2 || true
  exit 1
}

mkdir -p "$tmp/home" "$tmp/config" "$tmp/run"
chmod 700 "$tmp/run"

xvfb_start "$tmp" || fail "Xvfb did not start"

HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_RUNTIME_DIR=$tmp/run "$@" >"$tmp/out" 2>&1 </dev/null &
app_pid=$!

if ! win=$(xvfb_window "$app_pid"); then
  kill -0 "$app_pid" 2>/dev/null && fail "no window appeared (the program still runs)"
  fail "no window appeared (the program ended)"
fi

info=$(xwininfo -id "$win")
width=$(awk '/Width:/ {print $2}' <<<"$info")
height=$(awk '/Height:/ {print $2}' <<<"$info")
[[ $width == 520 && $height == 640 ]] || fail "window is ${width}x${height}, not 520x640"
props=$(xprop -id "$win" WM_NAME WM_CLASS WM_NORMAL_HINTS)
grep -q 'WM_NAME(.*) = "Wintrope Launcher"' <<<"$props" || fail "wrong title: $props"
grep -q 'WM_CLASS(STRING) = "com.wintrope.launcher"' <<<"$props" || fail "wrong class: $props"
grep -q 'minimum size: 440 by 480' <<<"$props" || fail "wrong minimum size: $props"
if xprop -id "$win" WM_NORMAL_HINTS | grep -q 'maximum size'; then fail "the window has a maximum size"; fi

if [[ -n ${SMOKE_SCREENSHOT:-} ]]; then
  sleep 2
  import -window root "$SMOKE_SCREENSHOT"
fi

"$wm_delete" "$win"
for _ in $(seq 150); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$app_pid" 2>/dev/null; then fail "the program did not end after WM_DELETE_WINDOW"; fi
status=0
wait "$app_pid" || status=$?
app_pid=
[[ $status == 0 ]] || fail "the program ended with status $status"
echo "window smoke: ok (520x640, minimum 440x480, class com.wintrope.launcher, closed with status 0)"
