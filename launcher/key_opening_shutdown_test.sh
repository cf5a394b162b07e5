#!/usr/bin/env bash
# The launcher (a build with the test door) ends within a second of SIGTERM
# while a call waits for a protected key's rounds: the opening's process is
# killed, the closing work runs, and "launcher: stopped" is the log's last
# line.
#   key_opening_shutdown_test.sh LAUNCHER_WITH_TEST_DOOR
set -uo pipefail
launcher=$1
# shellcheck source=../testing/support/xvfb.sh
. "$(dirname "$0")/../testing/support/xvfb.sh"

tmp=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

xvfb_start "$tmp" || exit 1
u=$tmp/user
mkdir -p "$u/home" "$u/config" "$u/run"
chmod 700 "$u/run"
# A key of the most rounds the launcher runs: seconds to open.
ssh-keygen -q -t ed25519 -a 256 -N 'open sesame' -C test -f "$tmp/id" || fail "ssh-keygen"

mkfifo "$tmp/door"
HOME=$u/home XDG_CONFIG_HOME=$u/config XDG_RUNTIME_DIR=$u/run "$launcher" >"$tmp/door" 2>"$tmp/stderr" </dev/null &
pid=$!
exec 4<"$tmp/door"
# The door line, {"url","token","version","pid"}, once the launcher listens;
# three minutes, since the web view's first start on busy cores takes long.
read -r -t 180 -u 4 line || fail "no door line (standard error: $(tail -n 5 "$tmp/stderr"))"
read -r url token < <(python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(d["url"], d["token"])' "$line")
[[ -n $url && -n $token ]] || fail "not a door line: $line"

python3 - "$tmp/id" >"$tmp/args.json" <<'PY'
import json, sys
key = open(sys.argv[1]).read()
print(json.dumps(["", {"address": "192.0.2.10", "port": "22", "user": "root", "method": "key",
                       "privateKey": key, "passphrase": "open sesame"}]))
PY
curl -s -X POST "${url}rpc/RemoteServerService.Register" -H "Origin: ${url%/}" -H "X-Wintrope-Bridge: $token" \
  -H "X-Call-Id: register-1" -H "Content-Type: application/json" --data-binary @"$tmp/args.json" \
  >"$tmp/reply" 2>/dev/null &
curl_pid=$!

# The opening runs in a process the launcher forked (the same program).
exe=$(readlink "/proc/$pid/exe")
child=
for ((i = 0; i < 2000 && ${#child} == 0; i++)); do
  for c in $(ps --ppid "$pid" -o pid= 2>/dev/null); do
    [[ $(readlink "/proc/$c/exe" 2>/dev/null) == "$exe" ]] && child=$c
  done
  [[ -n $child ]] && break
  kill -0 "$pid" 2>/dev/null || fail "the launcher ended before the key opened"
  kill -0 "$curl_pid" 2>/dev/null || fail "the call ended before the key opened: $(cat "$tmp/reply")"
  sleep 0.01
done
[[ -n $child ]] || fail "no key opening under way"

# A watchdog for a launcher that never ends; the wait itself returns the
# moment it does.
(sleep 20 && kill -KILL "$pid") >/dev/null 2>&1 &
watchdog=$!
start=$(date +%s%N)
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
ended=$(date +%s%N)
kill "$watchdog" 2>/dev/null
pid=
elapsed=$(((ended - start) / 1000000))
((elapsed < 1000)) || fail "the launcher took ${elapsed} ms to end after SIGTERM"
[[ $status == 0 ]] || fail "the launcher ended with $status"
log=$u/config/wintrope-launcher/logs/launcher.log
tail -n 1 "$log" | grep -qE ' launcher: stopped$' || fail "last log line: $(tail -n 1 "$log")"
kill -0 "$child" 2>/dev/null && fail "the key opening outlived the launcher"
wait "$curl_pid" 2>/dev/null
# The call never got its key: an error, or no answer from a door that
# stopped.
grep -q '"ok":true' "$tmp/reply" && fail "the call answered: $(cat "$tmp/reply")"
echo "ended ${elapsed} ms after SIGTERM"
