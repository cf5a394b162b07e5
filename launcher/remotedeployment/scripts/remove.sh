# wintrope-remove
# launcher values
exec </dev/null
set -eu
# Takes everything a setup put on this server off it again, except Docker
# Engine with its package source and key. Each step checks first what is
# there, so running it again after an interruption finishes the job and
# reports only what it removed itself. One line per event on the output:
# "removed", a tab and what was removed; or "refused", a tab and "owner".

export LC_ALL=C PATH=/usr/sbin:/usr/bin:/sbin:/bin
unset DOCKER_CONTEXT DOCKER_HOST DOCKER_TLS_VERIFY DOCKER_CERT_PATH

base=/var/lib/wintrope-launcher
data=/var/lib/wintrope
container=wintrope-launcher-remote
volume=wintrope-launcher-remote-home
owner_key=ai.wintrope.launcher.remote

removed() {
  printf 'removed\t%s\n' "$1"
}

has_docker=0
if command -v docker >/dev/null 2>&1; then
  has_docker=1
  # An engine that does not answer would hide a container of another
  # launcher, and the data folder beside it would go.
  if ! docker info >/dev/null 2>&1; then
    echo "Docker Engine does not answer." >&2
    exit 1
  fi
fi

# Nothing has been removed before these checks.
if [ "$has_docker" = 1 ]; then
  if docker container inspect "$container" >/dev/null 2>&1; then
    found=$(docker container inspect --format "{{index .Config.Labels \"$owner_key\"}}" "$container")
    if [ "$found" != "$owner" ]; then
      printf 'refused\towner\n'
      exit 0
    fi
  fi
  if docker volume inspect "$volume" >/dev/null 2>&1; then
    found=$(docker volume inspect --format "{{index .Labels \"$owner_key\"}}" "$volume")
    if [ "$found" != "$owner" ]; then
      printf 'refused\towner\n'
      exit 0
    fi
  fi
fi

# First, so that no setup job starts Wintrope again meanwhile.
if command -v systemctl >/dev/null 2>&1; then
  listed=$(systemctl list-units --all --plain --no-legend --no-pager 'wintrope-setup-*')
  units=$(printf '%s\n' "$listed" | while read -r name _; do
    case $name in
      wintrope-setup-*) printf '%s\n' "$name" ;;
    esac
  done)
  if [ -n "$units" ]; then
    count=0
    for unit in $units; do
      systemctl stop "$unit"
      systemctl reset-failed "$unit" >/dev/null 2>&1 || true
      count=$((count + 1))
    done
    removed "Setup jobs ($count)"
  fi
fi

if [ "$has_docker" = 1 ]; then
  if docker container inspect "$container" >/dev/null 2>&1; then
    docker rm -f "$container" >/dev/null
    removed "Wintrope container ($container)"
  fi
  if docker volume inspect "$volume" >/dev/null 2>&1; then
    docker volume rm "$volume" >/dev/null
    removed "Installed AI tools and their sign-ins (Docker volume $volume)"
  fi
  if [ -n "$repository" ]; then
    # Exactly this repository, every tag and digest of it; each image once.
    listed=$(docker image ls --all --no-trunc --format '{{.Repository}} {{.ID}}')
    images=$(printf '%s\n' "$listed" | while read -r name id; do
      if [ "$name" = "$repository" ]; then
        printf '%s\n' "$id"
      fi
    done | sort -u)
    if [ -n "$images" ]; then
      count=0
      for image in $images; do
        docker image rm -f "$image" >/dev/null
        count=$((count + 1))
      done
      removed "Wintrope release images ($count)"
    fi
  fi
fi

if [ -e "$data" ]; then
  measured=$(du -sh "$data")
  size=$(printf '%s\n' "$measured" | cut -f1)
  rm -rf "$data"
  removed "Conversations, settings and files ($data, $size)"
fi

if [ -e "$base" ]; then
  # A Docker installation that a stopped job left half-way is finished
  # first: its marker, which tells a later setup to recover it, goes with
  # this folder.
  if [ -e "$base/docker-installing" ] && command -v dpkg >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive dpkg --configure -a >/dev/null
  fi
  rm -rf "$base"
  removed "Launcher's setup files and logs ($base)"
fi
