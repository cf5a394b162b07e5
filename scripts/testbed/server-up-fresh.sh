#!/usr/bin/env bash
# "server.sh up" as the tests' fixture runs it, checked to start from nothing
# of this machine's state: while the server comes up, a container runs on
# this machine's engine (restarting always, a port published) and a mark file
# lies in each of this machine's /var/lib/docker, /var/lib/containerd and
# /var/lib/docker-registry. The server's engine then holds no container, and
# none of the marks shows inside the server.
set -euo pipefail
say_as=server-up
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
. "$here/common.sh"

[[ $(id -u) -eq 0 ]] || die "only root can run the server test host"
check_client
probe=wl-storage-probe-$$
image=wintrope-testbed/storage-probe:latest
mark=wl-storage-probe-$$
dirs=(/var/lib/docker /var/lib/containerd /var/lib/docker-registry)
made=()
work=$(mktemp -d)

# This machine's engine is shared: a test that stops it holds the engine lock,
# so when it does not answer, wait for that test to end.
engine() {
  docker "$@" 2>/dev/null && return 0
  flock "$testbed_state/engine.lock" docker "$@"
}

cleanup() {
  engine rm -f "$probe" >/dev/null 2>&1 || true
  engine image rm -f "$image" >/dev/null 2>&1 || true
  local d
  for d in "${dirs[@]}"; do rm -f "$d/$mark"; done
  ((${#made[@]} == 0)) || rmdir "${made[@]}" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/rootfs/bin"
cp /bin/busybox "$work/rootfs/bin/busybox"
tar -C "$work/rootfs" -cf "$work/rootfs.tar" .
engine import "$work/rootfs.tar" "$image" >/dev/null
engine run -d --name "$probe" --restart=always -p 127.0.0.1::8080 "$image" \
  /bin/busybox httpd -f -p 8080 >/dev/null
for d in "${dirs[@]}"; do
  if [[ ! -d $d ]]; then
    mkdir -p "$d"
    made+=("$d")
  fi
  : >"$d/$mark"
done
probe_id=$(engine inspect -f '{{.Id}}' "$probe")

"$here/server.sh" up

failures=()
containers=$("$here/server.sh" exec /usr/libexec/test/docker ps -aq)
[[ -z $containers ]] || failures+=("the server's engine holds containers: $containers")
for d in "${dirs[@]}"; do
  if "$here/server.sh" exec test -e "$d/$mark"; then
    failures+=("the server's $d holds this machine's files")
  fi
done
if "$here/server.sh" exec test -e "/var/lib/docker/containers/$probe_id"; then
  failures+=("the server's engine has this machine's container $probe")
fi
if ((${#failures[@]})); then
  printf 'server-up: %s\n' "${failures[@]}" >&2
  exit 1
fi
say "the server holds nothing of this machine's engine or registry storage"
