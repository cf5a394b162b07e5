#!/usr/bin/env bash
# Puts the stand-in Wintrope image in the test bed's registry and prints where
# it is, as lines of NAME=value:
#   WL_STANDIN_REF           repository@digest of the image with a health check
#   WL_STANDIN_NOHEALTH_REF  repository@digest of the same image without one
#   WL_STANDIN_ID            the image ID of WL_STANDIN_REF ("sha256:...")
#   WL_STANDIN_NOHEALTH_ID   the image ID of WL_STANDIN_NOHEALTH_REF
#   WL_STANDIN_NEXT_REF      repository@digest of a second image with the health
#                            check, another ID for the same server (a newer
#                            release, or the one a revert returns to)
#   WL_STANDIN_NEXT_ID       the image ID of WL_STANDIN_NEXT_REF
# Starts the engine and the registry first (docker-up.sh, registry-up.sh).
# With --hold-engine (the tests' fixture), under the engine lock.
#
# The image is a busybox root file system brought in with "docker import", so
# no builder is needed. It is built again only when its files changed or the
# registry lost it; otherwise the pushed one is reused. After the push the
# engine's copies are removed, so a test's pull by digest is a real pull.
# Its /bin/bash is Debian's static bash: the container terminal runs it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
. "$here/common.sh"
[[ ${1:-} == --hold-engine ]] && hold_engine
"$here/docker-up.sh"
"$here/registry-up.sh"

need_packages busybox-static bash-static
testbed_lock

src=$testbed_root/testdata/standin-image
busybox=/bin/busybox
bash_static=/bin/bash-static
source_hash=$(cat "$src/entry.sh" "$src/health.sh" "$src/index.html" "$busybox" "$bash_static" "$here/image.sh" |
  sha256sum | cut -d' ' -f1)
# One file per version of the sources: checkouts of other versions on the
# same machine keep their own images rather than rebuilding each other's.
env_file=$testbed_state/image-${source_hash:0:16}.env

in_registry() {
  local digest=${1#*@}
  [[ $(curl -s -o /dev/null -m 5 -w '%{http_code}' -I \
    -H 'Accept: application/vnd.docker.distribution.manifest.v2+json' \
    "http://$registry_addr/v2/${standin_repo#*/}/manifests/$digest") == 200 ]]
}

if [[ -f $env_file ]]; then
  # shellcheck disable=SC1090
  . "$env_file"
  if [[ ${WL_STANDIN_SOURCE:-} == "$source_hash" ]] && in_registry "$WL_STANDIN_REF" &&
    in_registry "$WL_STANDIN_NOHEALTH_REF" && in_registry "${WL_STANDIN_NEXT_REF:-none@none}"; then
    grep -v '^WL_STANDIN_SOURCE=' "$env_file"
    exit 0
  fi
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rootfs=$work/rootfs
mkdir -p "$rootfs/bin" "$rootfs/www" "$rootfs/tmp" "$rootfs/home/wintrope" "$rootfs/etc"
cp "$busybox" "$rootfs/bin/busybox"
install -m 755 "$bash_static" "$rootfs/bin/bash"
for applet in $("$busybox" --list); do
  [[ -e $rootfs/bin/$applet ]] || ln -s busybox "$rootfs/bin/$applet"
done
install -m 755 "$src/entry.sh" "$rootfs/bin/wintrope-standin"
install -m 755 "$src/health.sh" "$rootfs/bin/wintrope-standin-health"
install -m 644 "$src/index.html" "$rootfs/www/index.html"
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$rootfs/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$rootfs/etc/group"
chmod 1777 "$rootfs/tmp"
tar -C "$rootfs" -cf "$work/rootfs.tar" .

common=(--change 'CMD ["/bin/wintrope-standin"]' --change 'EXPOSE 8080/tcp'
  --change 'ENV PATH=/bin')
say "importing the stand-in image"
health=(--change 'HEALTHCHECK --interval=1s --timeout=2s --retries=2 --start-period=10m CMD ["/bin/wintrope-standin-health"]')
docker import "${common[@]}" "${health[@]}" "$work/rootfs.tar" "$standin_repo:test" >/dev/null
docker import "${common[@]}" "$work/rootfs.tar" "$standin_repo:nohealth" >/dev/null
# The same files under another configuration, so another image ID.
docker import "${common[@]}" "${health[@]}" --change 'LABEL com.wintrope.standin=next' \
  "$work/rootfs.tar" "$standin_repo:next" >/dev/null

for tag in test nohealth next; do docker push -q "$standin_repo:$tag" >/dev/null; done
ref=$(docker image inspect --format '{{index .RepoDigests 0}}' "$standin_repo:test")
nohealth_ref=$(docker image inspect --format '{{index .RepoDigests 0}}' "$standin_repo:nohealth")
next_ref=$(docker image inspect --format '{{index .RepoDigests 0}}' "$standin_repo:next")
id=$(docker image inspect --format '{{.Id}}' "$standin_repo:test")
nohealth_id=$(docker image inspect --format '{{.Id}}' "$standin_repo:nohealth")
next_id=$(docker image inspect --format '{{.Id}}' "$standin_repo:next")
docker image rm -f "$id" "$nohealth_id" "$next_id" >/dev/null

{
  echo "WL_STANDIN_SOURCE=$source_hash"
  echo "WL_STANDIN_REF=$ref"
  echo "WL_STANDIN_NOHEALTH_REF=$nohealth_ref"
  echo "WL_STANDIN_ID=$id"
  echo "WL_STANDIN_NOHEALTH_ID=$nohealth_id"
  echo "WL_STANDIN_NEXT_REF=$next_ref"
  echo "WL_STANDIN_NEXT_ID=$next_id"
} >"$env_file.new"
mv "$env_file.new" "$env_file"
grep -v '^WL_STANDIN_SOURCE=' "$env_file"
