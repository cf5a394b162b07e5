#!/usr/bin/env bash
# Publishes a release of the stand-in image on the "stable" channel and makes
# the demo release service answer on https://127.0.0.1:5443:
#   release-up.sh IMAGE_REFERENCE
# IMAGE_REFERENCE is the stand-in's repository@digest (WL_STANDIN_REF of the
# test bed's image.sh). The manifest pins that digest and is signed with the
# demo release key. A digest not published before gets a newer version (its
# patch number is the time of its first publication), so a rebuilt stand-in
# is a newer release, never a "changed" one, even after the state folder was
# made anew. A service this
# script started earlier and that still runs is reused; it reads the folder
# anew at every request. Needs keys.sh and the demo build's release_sign and
# release_service.
set -euo pipefail
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

ref=${1:?usage: release-up.sh IMAGE_REFERENCE}
[[ $ref =~ ^${demo_repository//./\\.}@(sha256:[0-9a-f]{64})$ ]] || die "not an image of $demo_repository by digest: $ref"
digest=${BASH_REMATCH[1]}
sign=$demo_bin/testing/releaseservice/release_sign
service=$demo_bin/testing/releaseservice/release_service
[[ -x $sign && -x $service ]] || die "build the demo preset first (no $sign or $service)"

case $(uname -m) in
  x86_64) arch=amd64 ;;
  aarch64) arch=arm64 ;;
  *) die "no Wintrope image for this machine's processor ($(uname -m))" ;;
esac

# One line a published digest: the digest and its patch number.
published=$demo_state/published
touch "$published"
patch=$(awk -v d="$digest" '$1 == d { print $2 }' "$published")
if [[ -z $patch ]]; then
  last=$(awk '$2 > max { max = $2 } END { print max + 0 }' "$published")
  patch=$(date +%s)
  ((patch > last)) || patch=$((last + 1))
  echo "$digest $patch" >>"$published"
fi
version=1.0.$patch

site=$demo_state/site
updates=$site/api/headless/v1/updates
notes=$site/api/headless/v1/changelog
mkdir -p "$updates" "$notes"
printf '{"schemaVersion":1,"Product":"wintrope-headless","Version":"%s","Channel":"stable","Repository":"%s","Images":[{"OS":"linux","Arch":"%s","Digest":"%s"}]}' \
  "$version" "$demo_repository" "$arch" "$digest" >"$demo_state/payload.json"
"$sign" sign "$demo_state/release-key.pem" "$demo_state/payload.json" "$updates/stable.json"
printf '## %s\n\nThe stand-in Wintrope of the demo stack, image %s.\n' "$version" "$digest" >"$notes/$version.md"

answers() {
  [[ $(curl -s -o /dev/null -m 2 -w '%{http_code}' --cacert "$demo_state/ca.pem" \
    "$demo_origin/api/headless/v1/updates/stable.json" 2>/dev/null) == 200 ]]
}

pid_file=$demo_state/release-service.pid
running_pid() {
  local pid
  [[ -f $pid_file ]] || return 1
  pid=$(cat "$pid_file")
  [[ $pid =~ ^[0-9]+$ && -r /proc/$pid/cmdline ]] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$service --dir $site" || return 1
  echo "$pid"
}

if running_pid >/dev/null && answers; then
  say "release $version ($digest) published; the release service already answers on $demo_origin"
  exit 0
fi
log=$demo_state/release-service.log
demo_daemon "$service" --dir "$site" --cert "$demo_state/service.pem" --key "$demo_state/service-key.pem" \
  --port "$demo_port" </dev/null >"$log" 2>&1 &
echo $! >"$pid_file"
for ((i = 0; i < 100; i++)); do
  if answers; then
    say "release $version ($digest) published on $demo_origin (log: $log)"
    exit 0
  fi
  kill -0 "$(cat "$pid_file")" 2>/dev/null || break
  sleep 0.1
done
cat "$log" >&2
die "the release service did not answer on $demo_origin (is port $demo_port taken?)"
