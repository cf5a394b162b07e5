#!/bin/bash
set -Eeuo pipefail
# launcher values
# Sets Wintrope up on this server, run to its end by the setup job's unit.
# Every step checks what is there already, so running it again finishes an
# interrupted installation. What it finds that belongs to something else it
# leaves alone, and fails.

base=/var/lib/wintrope-launcher
marker=$base/docker-installing
identity=$base/host-identity.json
data=/var/lib/wintrope
container=wintrope-launcher-remote
volume=wintrope-launcher-remote-home
owner_key=ai.wintrope.launcher.remote
config_key=ai.wintrope.launcher.config

exec >>"$work/setup.log" 2>&1

exec 8>"$base/install.lock"
flock -w 5 8

# Before anything else changes: an older launcher that finds a newer mark
# leaves the server alone.
printf '%s\n' "$launcher" >"$base/launcher-version.tmp"
mv -f "$base/launcher-version.tmp" "$base/launcher-version"

export LC_ALL=C PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive
unset DOCKER_CONTEXT DOCKER_HOST DOCKER_TLS_VERIFY DOCKER_CERT_PATH

# A first boot that reported errors still finished.
if command -v cloud-init >/dev/null 2>&1; then
  cloud-init status --wait >/dev/null || true
fi

# A failure inside $( ) runs the trap in the subshell too (set -E); only the
# script's own shell reports it, once.
# shellcheck disable=SC2317 # called by the trap
on_error() {
  if [[ $BASHPID == "$$" ]]; then
    echo "Setup failed on line $2 (exit $1)."
  fi
}
trap 'on_error $? $LINENO' ERR

# Replaced by rename, so a status read never sees half a file.
phase() {
  printf '%s\n' "$1" >"$work/phase.tmp"
  mv -f "$work/phase.tmp" "$work/phase"
}

# Read as text: the file is never executed.
os_id=""
os_version=""
while IFS='=' read -r key value || [[ -n $key ]]; do
  value=${value//[\"\']/}
  case $key in
    ID) os_id=$value ;;
    VERSION_ID) os_version=$value ;;
  esac
done </etc/os-release
[[ $os_id == ubuntu ]]
case $os_version in
  24.04) suite=noble ;;
  26.04) suite=resolute ;;
  *)
    echo "Unsupported Ubuntu version"
    exit 1
    ;;
esac

arch=$(dpkg --print-architecture)
case $arch in
  amd64 | arm64) ;;
  *)
    echo "Unsupported architecture"
    exit 1
    ;;
esac

apt_get() {
  apt-get -o DPkg::Lock::Timeout=180 -o Acquire::Retries=3 "$@"
}

if ! command -v docker >/dev/null 2>&1 || [[ -e $marker ]]; then
  phase prepare
  if [[ -e $marker ]]; then
    # An installation of ours was interrupted: finish the packages it left
    # half configured. The 90th failure fails the script.
    for ((try = 1; try < 90; try++)); do
      dpkg --configure -a && break
      sleep 2
    done
    ((try < 90)) || dpkg --configure -a
  fi
  touch "$marker"
  echo "Installing Docker Engine from the official Ubuntu repository."
  apt_get update
  apt_get install -y ca-certificates curl
  install -d -m 0755 /etc/apt/keyrings
  curl --fail --silent --show-error --proto '=https' --tlsv1.2 --retry 3 --connect-timeout 15 --max-time 120 \
    -o "$work/docker.asc" https://download.docker.com/linux/ubuntu/gpg
  install -m 0644 "$work/docker.asc" /etc/apt/keyrings/wintrope-docker.asc
  {
    echo "Types: deb"
    echo "URIs: https://download.docker.com/linux/ubuntu"
    echo "Suites: $suite"
    echo "Components: stable"
    echo "Architectures: $arch"
    echo "Signed-By: /etc/apt/keyrings/wintrope-docker.asc"
  } >"$work/docker.sources"
  install -m 0644 "$work/docker.sources" /etc/apt/sources.list.d/wintrope-docker.sources
  apt_get update
  apt_get install -y docker-ce docker-ce-cli containerd.io
fi

systemctl enable --now docker
engine_version=$(docker -H unix:///var/run/docker.sock version --format '{{.Server.Version}}')
engine_major=${engine_version%%.*}
[[ $engine_major =~ ^[0-9]+$ ]]
((10#$engine_major >= 28))
# A Docker that was there before is used as it is; only an installation of
# our own is recovered after an interruption.
rm -f "$marker"

if ! docker image inspect "$image" >/dev/null 2>&1; then
  phase download
  docker pull "$image"
fi
image_id=$(docker image inspect --format '{{.Id}}' "$image")

phase start

if docker volume inspect "$volume" >/dev/null 2>&1; then
  volume_owner=$(docker volume inspect --format "{{index .Labels \"$owner_key\"}}" "$volume")
  [[ $volume_owner == "$owner" ]]
else
  docker volume create --label "$owner_key=$owner" "$volume" >/dev/null
fi

# Made aside and moved into place in one rename, so the folder never exists
# with another owner or mode.
if [[ ! -d $data ]]; then
  if [[ -d $work/data ]]; then
    rmdir "$work/data"
  fi
  mkdir -m 0700 "$work/data"
  chown 1000:1000 "$work/data"
  mv -T "$work/data" "$data"
fi
[[ $(stat -c %u:%g "$data") == 1000:1000 ]]

machine_id=$(<"/etc/machine-id")
[[ $machine_id =~ ^[0-9a-f]{32}$ ]]
[[ $machine_id != 00000000000000000000000000000000 ]]
printf '{"version":1,"platform":"linux","identifier":"%s"}\n' "$machine_id" >"$work/host-identity.json"
if [[ -e $identity ]]; then
  cmp -s "$work/host-identity.json" "$identity"
else
  install -m 0444 "$work/host-identity.json" "$identity.tmp"
  mv -f "$identity.tmp" "$identity"
fi

# A container that is not ours in every respect is not adopted.
if docker container inspect "$container" >/dev/null 2>&1; then
  current_owner=$(docker container inspect --format "{{index .Config.Labels \"$owner_key\"}}" "$container")
  [[ $current_owner == "$owner" ]]
  current_config=$(docker container inspect --format "{{index .Config.Labels \"$config_key\"}}" "$container")
  [[ $current_config == 1 ]]
  bound=$(docker container inspect \
    --format '{{with index .HostConfig.PortBindings "8080/tcp"}}{{(index . 0).HostIp}}{{end}}' "$container")
  [[ $bound == 127.0.0.1 ]]
  current_image=$(docker container inspect --format '{{.Image}}' "$container")
  if [[ $repair == 1 || $current_image != "$image_id" ]]; then
    echo "Recreating Wintrope with the selected release."
    # Wintrope's data is in the bind mount and the home volume, which stay.
    docker stop -t 45 "$container" >/dev/null
    docker rm "$container" >/dev/null
  fi
fi

if ! docker container inspect "$container" >/dev/null 2>&1; then
  docker create --name "$container" \
    --label "$owner_key=$owner" \
    --label "$config_key=1" \
    --restart unless-stopped \
    --stop-timeout 45 \
    --user 0:0 \
    --network bridge \
    --publish 127.0.0.1:8787:8080 \
    --mount "type=volume,source=$volume,target=/home/wintrope,volume-nocopy" \
    --mount "type=bind,source=$data,target=/home/wintrope/.wintrope" \
    --mount "type=bind,source=$identity,target=/run/wintrope/host-identity.json,readonly" \
    --env WINTROPE_UID=1000 \
    --env WINTROPE_GID=1000 \
    --env WINTROPE_CONTAINER_HOME=/home/wintrope \
    --env WINTROPE_CONTAINER=1 \
    --env WINTROPE_HEADLESS_ACCESS=local \
    --env WINTROPE_HEADLESS_ADDR=0.0.0.0:8080 \
    --env WINTROPE_DEPLOYMENT=remote \
    --env "WINTROPE_LAUNCHER_PLATFORM=$launcher_platform" \
    --env "WINTROPE_LAUNCHER_VERSION=$launcher" \
    --env CODEX_HOME=/home/wintrope/.wintrope/state/container/codex \
    --env CLAUDE_CONFIG_DIR=/home/wintrope/.wintrope/state/container/claude \
    --env PI_CODING_AGENT_DIR=/home/wintrope/.wintrope/state/container/pi \
    "$image" >/dev/null
fi

if [[ $(docker container inspect --format '{{.State.Status}}' "$container") != running ]]; then
  docker start "$container" >/dev/null
fi

# Deletes the repository's images other than this release and the one kept
# for a revert. Not forced: an image a container still uses stays.
prune_images() {
  local repository=${image%@*} keep_id="" ids id
  if [[ -n $keep ]] && docker image inspect "$keep" >/dev/null 2>&1; then
    keep_id=$(docker image inspect --format '{{.Id}}' "$keep") || return
  fi
  ids=$(docker image ls --no-trunc --format '{{.ID}}' "$repository" | sort -u) || return
  for id in $ids; do
    if [[ $id != "$image_id" && $id != "$keep_id" ]]; then
      docker image rm "$id" >/dev/null 2>&1 || true
    fi
  done
}

# A restart policy brings an exiting container back, so Docker may report it
# running again: a restart since the wait began counts as having stopped.
restarts=$(docker container inspect --format '{{.RestartCount}}' "$container")
for ((try = 0; try < 150; try++)); do
  state=$(docker container inspect \
    --format '{{.State.Status}} {{.RestartCount}} {{if .State.Health}}{{.State.Health.Status}}{{else}}none{{end}}' \
    "$container")
  read -r status count health <<<"$state"
  if [[ $health == healthy ]]; then
    prune_images || echo "Could not delete older Wintrope images."
    phase ready
    echo "Wintrope is ready."
    exit 0
  fi
  if [[ $status != running || $count != "$restarts" ]]; then
    break
  fi
  sleep 2
done
echo "Wintrope did not become healthy."
docker logs --tail 100 "$container" || true
exit 1
