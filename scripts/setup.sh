#!/usr/bin/env bash
# Installs everything the launcher and its tests need on a fresh Debian 12 machine.
# Idempotent: packages already present are left alone. Runs as root; otherwise it
# prints what to install and stops.
set -euo pipefail
cd "$(dirname "$0")/.."

# First of all, the Docker client: the test bed needs a client of 23 or later
# first on PATH, and Debian 12's own (docker.io, 20.10) is older.
docker_client=$(command -v docker || true)
docker_version=$(docker --version 2>/dev/null | sed -n 's/^Docker version \([0-9][0-9.]*\).*/\1/p' || true)
if [[ -z $docker_version ]] || ((${docker_version%%.*} < 23)); then
  echo "setup: a Docker client of version 23 or later must come first on PATH" \
    "(found ${docker_version:-none}${docker_client:+ at $docker_client}), and Debian 12's own docker.io client" \
    "(20.10) is too old: install Docker's docker-ce-cli or its static client in /usr/local/bin, then run this again." >&2
  exit 1
fi

packages=(
  # build, and the compiler cache that every build folder and clone on this machine shares
  g++ cmake ninja-build pkg-config lld ccache
  # the fuzz build: clang 14 cannot read libstdc++ 12's <expected>
  clang-16 libclang-rt-16-dev
  # libraries
  libcurl4-openssl-dev libssl-dev libssh-dev libbotan-2-dev nlohmann-json3-dev libre2-dev libfmt-dev
  libicu-dev libcpp-httplib-dev libwebkit2gtk-4.1-dev
  # tests
  libgtest-dev libgmock-dev libbenchmark-dev tzdata openssl curl openssh-client
  # the loopback SSH server of the remote-deployment tests (scripts/testbed/sshd.sh)
  openssh-server sudo iproute2
  # the Docker test bed: an engine, a registry on loopback and the stand-in image's rootfs
  docker.io docker-registry busybox-static bash-static
  # the server test host (scripts/testbed/server.sh): a systemd container with its relay and
  # docker shim, the local apt repository of the Docker install path, the server scripts' checks
  podman runc socat python3 apt-utils gpg ca-certificates shellcheck dash
  # the window under a virtual display, and the browser the end-to-end tests drive
  xvfb x11-utils xdotool xdg-utils xclip libx11-dev imagemagick chromium
  # the Windows cross build and its tests: mingw-w64 with POSIX threads, wine to run them
  g++-mingw-w64-x86-64-posix wine64
  # the frontend's toolchain
  nodejs npm
  # the setup job's scripts, checked for the shells they run under
  shellcheck dash
  # the created servers' cloud-init document: parsed back as YAML and checked against cloud-init's schema
  python3-yaml cloud-init
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A machine may carry its own newer Node.js outside dpkg: keep it.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs/}")
  missing=("${missing[@]/npm/}")
fi
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: please install as root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The compiler cache (cmake/ccache.cmake uses it when it is writable): outside
# every clone, so that a fresh clone reuses what another build compiled.
ccache_dir=/var/cache/wintrope-launcher/ccache
if [[ $(id -u) -eq 0 && ! -f $ccache_dir/ccache.conf ]]; then
  mkdir -p "$ccache_dir"
  chmod 0755 "$ccache_dir"
  printf 'max_size = 20G\n' >"$ccache_dir/ccache.conf"
fi

if [[ -x scripts/frontend.sh ]]; then
  scripts/frontend.sh
fi
