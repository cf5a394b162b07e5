#!/usr/bin/env bash
# The real window (WebKitGTK under Xvfb) on a fresh computer: the built
# interface draws its first screen, "Where should Wintrope run?", which it
# shows only once the launcher answered its status and server calls, and a
# bound call of the page's own is answered. The page is the built interface
# with one test script more (report-text.js), which reports the page's text.
# No Docker client is found, so the run needs no engine. FIRST_SCREEN_SHOT=FILE
# keeps the screenshot.
#
#   first-screen.sh UIHOST WM_DELETE_HELPER DIST_DIR
set -euo pipefail

if [[ $# -ne 3 ]]; then
  echo "usage: $0 UIHOST WM_DELETE_HELPER DIST_DIR" >&2
  exit 2
fi
uihost=$1
wm_delete=$2
dist=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../testing/support/xvfb.sh
. "$here/../../../testing/support/xvfb.sh"

tmp=$(mktemp -d)
app_pid=
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "first screen: $*" >&2
  echo "--- host output" >&2
  cat "$tmp/out" "$tmp/err" >&2 || true
  exit 1
}

cp -r "$dist" "$tmp/page"
cp "$here/report-text.js" "$tmp/page/report-text.js"
grep -q '</head>' "$tmp/page/index.html" || fail "the built page has no head"
sed -i 's#</head>#<script defer src="/report-text.js"></script></head>#' "$tmp/page/index.html"
mkdir -p "$tmp/home" "$tmp/config" "$tmp/run" "$tmp/no-docker"
chmod 700 "$tmp/run"

xvfb_start "$tmp" || fail "Xvfb did not start"

HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_RUNTIME_DIR=$tmp/run \
  "$uihost" --window --assets "$tmp/page" --data "$tmp/home/.wintrope" --settings "$tmp/config/wintrope-launcher" \
  --docker-path "$tmp/no-docker" >"$tmp/out" 2>"$tmp/err" </dev/null &
app_pid=$!

# The reports come as the page changes; the first screen is the one that
# names the choice.
reports() { grep '^{"report"' "$tmp/out" || true; }
for _ in $(seq 600); do
  reports | grep -q 'Where should Wintrope run?' && reports | grep -q '\\"status\\"' && break
  kill -0 "$app_pid" 2>/dev/null || fail "the host ended early"
  sleep 0.1
done
reports | grep -q 'Where should Wintrope run?' || fail "the first screen never showed; the page said: $(reports | tail -3)"
reports | grep -q 'On this computer' || fail "the chooser has no 'On this computer'"
# The bound call of the page's own: the status, read without a Docker client.
status=$(reports | grep '\\"status\\"' | head -1)
grep -q 'Install Docker to get started' <<<"$status" || fail "the status call answered: $status"
grep -q '\\"dockerReady\\":false' <<<"$status" || fail "the status call answered: $status"

win=$(xvfb_window "$app_pid" 30) || true
[[ -n $win ]] || fail "no window"
# The web view paints a little after the page's text is there: a blank or
# single-colour window has a handful of colours, drawn text and the logo
# hundreds.
colours=0
for _ in $(seq 100); do
  import -window "$win" "$tmp/shot.png" || fail "no screenshot"
  read -r colours width height < <(identify -format '%k %w %h\n' "$tmp/shot.png")
  [[ $width == 520 && $height == 640 ]] || fail "the screenshot is ${width}x${height}"
  ((colours > 100)) && break
  sleep 0.3
done
((colours > 100)) || fail "the window stayed blank ($colours colours)"
[[ -n ${FIRST_SCREEN_SHOT:-} ]] && cp "$tmp/shot.png" "$FIRST_SCREEN_SHOT"

"$wm_delete" "$win"
status=0
wait "$app_pid" || status=$?
app_pid=
[[ $status == 0 ]] || fail "the host ended with status $status"
echo "first screen: ok (the chooser drawn in $colours colours; the status answered without Docker)"
