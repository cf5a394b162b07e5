#!/usr/bin/env bash
# The real window's lock-down, under Xvfb: a test page tries every way out of
# the app and reports where it ended up; links and new windows to web
# addresses reach the browser opener (a fake xdg-open), nothing else does;
# the clipboard and the page's storage work, and storage lasts into a second
# launch. SIGTERM ends a run as normally as closing the window does.
#
#   window_test.sh UIHOST WM_DELETE_HELPER PAGE_DIR
set -euo pipefail

uihost=$1
wm_delete=$2
page=$3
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
  echo "window test: $*" >&2
  echo "--- host output" >&2
  cat "$tmp"/out* >&2 || true
  exit 1
}

mkdir -p "$tmp/bin"
cat >"$tmp/bin/xdg-open" <<FAKE
#!/bin/sh
printf '%s\n' "\$@" >>"$tmp/opened"
FAKE
chmod +x "$tmp/bin/xdg-open"
touch "$tmp/opened"

xvfb_start "$tmp" || fail "Xvfb did not start"

# run N wm-delete|sigterm: one launch, closed by the window system or by a
# quit signal; either is a normal end.
run() {
  local n=$1 close=$2
  PATH="$tmp/bin:$PATH" "$uihost" --window --assets "$page" --data "$tmp/data" --settings "$tmp/settings" \
    >"$tmp/out$n" 2>"$tmp/err$n" </dev/null &
  app_pid=$!
  local report=
  for _ in $(seq 300); do
    report=$(grep -m1 '^{"report"' "$tmp/out$n" || true)
    [[ -n $report ]] && break
    kill -0 "$app_pid" 2>/dev/null || fail "run $n: the host ended early"
    sleep 0.1
  done
  [[ -n $report ]] || fail "run $n: the page sent no report"
  echo "$report" >"$tmp/report$n"
  if [[ $n == 1 ]]; then
    local clip
    clip=$(timeout 10 xclip -o -selection clipboard || true)
    [[ $clip == "clip-1" ]] || fail "clipboard holds '$clip', not clip-1"
  fi
  if [[ $close == sigterm ]]; then
    kill -TERM "$app_pid"
  else
    local win
    win=$(xvfb_window "$app_pid" 30) || true
    "$wm_delete" "$win"
  fi
  local status=0
  wait "$app_pid" || status=$?
  app_pid=
  [[ $status == 0 ]] || fail "run $n: the host ended with status $status"
  tail -1 "$tmp/settings/logs/launcher.log" | grep -q 'launcher: stopped$' || fail "run $n: no closing work after $close"
}

field() { python3 -c "import json,sys; print(json.dumps(json.loads(json.load(open(sys.argv[1]))['report'])[sys.argv[2]]))" "$1" "$2"; }

run 1 wm-delete
[[ $(field "$tmp/report1" href) == '"wintrope://app/"' ]] || fail "the page left the app: $(cat "$tmp/report1")"
[[ $(field "$tmp/report1" secure) == true ]] || fail "the page is not a secure context"
[[ $(field "$tmp/report1" count) == 1 ]] || fail "first run count: $(cat "$tmp/report1")"
[[ $(field "$tmp/report1" clipboardOk) == true ]] || fail "the clipboard call failed"
[[ $(field "$tmp/report1" javascriptRefused) == true ]] || fail "javascript: was not refused"
[[ $(field "$tmp/report1" unknownStatus) == 404 ]] || fail "an unknown method did not answer 404"

sort "$tmp/opened" >"$tmp/opened.sorted"
printf '%s\n' https://example.com/new-window https://example.org/blank https://example.org/link >"$tmp/expected"
diff -u "$tmp/expected" "$tmp/opened.sorted" || fail "the browser opener got the wrong addresses"
grep -q 'msg="refused a navigation away from the launcher" scheme=https' "$tmp/err1" || fail "no record of the refused navigation"
grep -q 'msg="refused a navigation away from the launcher" scheme=file' "$tmp/err1" || fail "no record of the refused file link"
grep -q 'msg="refused to open an address in the browser" scheme=javascript' "$tmp/err1" || fail "no record of the refused javascript: address"

run 2 sigterm
[[ $(field "$tmp/report2" count) == 2 ]] || fail "local storage did not last into the second launch: $(cat "$tmp/report2")"
echo "window test: ok"
