#!/usr/bin/env bash
# Puts a large stand-in Wintrope image in the test bed's registry and prints
# where it is, as lines of NAME=value:
#   WL_LARGE_REF  repository@digest of the stand-in with about 200 MB more
#   WL_LARGE_ID   its image ID ("sha256:...")
# The image is the stand-in's file system (scripts/testbed/image.sh) plus
# 200 MiB of random bytes, which no compression shrinks, brought in with
# "docker import". It is made once and reused while the registry holds it;
# the engine's copy is removed after the push, so a pull by digest is a real
# pull. For release_download_bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
standin_ref=$("$root/scripts/testbed/image.sh" | sed -n 's/^WL_STANDIN_REF=//p')
# shellcheck source=../scripts/testbed/common.sh
. "$root/scripts/testbed/common.sh"
testbed_lock

env_file=$testbed_state/large-image.env
large_tag=$standin_repo:large

in_registry() {
  [[ $(curl -s -o /dev/null -m 5 -w '%{http_code}' -I \
    -H 'Accept: application/vnd.docker.distribution.manifest.v2+json' \
    "http://$registry_addr/v2/${standin_repo#*/}/manifests/${1#*@}") == 200 ]]
}

if [[ -f $env_file ]]; then
  # shellcheck disable=SC1090
  . "$env_file"
  if [[ ${WL_LARGE_BASE:-} == "$standin_ref" ]] && in_registry "$WL_LARGE_REF"; then
    grep -v '^WL_LARGE_BASE=' "$env_file"
    exit 0
  fi
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
say "making the large stand-in image"
had_standin=$(docker image inspect --format '{{.Id}}' "$standin_ref" 2>/dev/null || true)
docker pull -q "$standin_ref" >/dev/null
container=$(docker create "$standin_ref")
docker export "$container" >"$work/rootfs.tar"
docker rm "$container" >/dev/null
[[ -n $had_standin ]] || docker image rm "$standin_ref" >/dev/null
mkdir -p "$work/extra/opt"
head -c $((200 << 20)) /dev/urandom >"$work/extra/opt/ballast"
tar -rf "$work/rootfs.tar" -C "$work/extra" ./opt

docker import --change 'CMD ["/bin/wintrope-standin"]' --change 'EXPOSE 8080/tcp' --change 'ENV PATH=/bin' \
  --change 'HEALTHCHECK --interval=1s --timeout=2s --retries=2 --start-period=10m CMD ["/bin/wintrope-standin-health"]' \
  "$work/rootfs.tar" "$large_tag" >/dev/null
docker push -q "$large_tag" >/dev/null
ref=$(docker image inspect --format '{{index .RepoDigests 0}}' "$large_tag")
id=$(docker image inspect --format '{{.Id}}' "$large_tag")
docker image rm -f "$id" >/dev/null

{
  echo "WL_LARGE_BASE=$standin_ref"
  echo "WL_LARGE_REF=$ref"
  echo "WL_LARGE_ID=$id"
} >"$env_file.new"
mv "$env_file.new" "$env_file"
grep -v '^WL_LARGE_BASE=' "$env_file"
