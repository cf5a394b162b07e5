#!/usr/bin/env bash
# scripts/setup.sh stops before anything else, with one sentence, when the
# Docker client first on PATH is missing or older than 23: run with a stand-in
# client first on PATH, and stand-ins for the package tools that record any
# call.
set -uo pipefail
setup=$(cd "$(dirname "$0")" && pwd)/setup.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# case NAME VERSION_LINE: VERSION_LINE is what "docker --version" prints;
# empty for no client at all.
case_of() {
  local name=$1 line=$2 bin=$work/$1 out rc t
  mkdir -p "$bin"
  # Only what setup.sh needs before the check, so that a real client or
  # package tool further down PATH cannot answer.
  for t in bash dirname sed; do ln -s "$(command -v "$t")" "$bin/$t"; done
  # "id" answers as an ordinary user: a setup that went past the check stops
  # at its "install as root" instead of going on to the frontend's build.
  for t in dpkg-query apt-get id mkdir; do
    printf '#!/bin/sh\necho %s >>%s/calls\n[ %s != id ] || echo 1000\n' "$t" "$work" "$t" >"$bin/$t"
    chmod +x "$bin/$t"
  done
  if [[ -n $line ]]; then
    printf '#!/bin/sh\necho "%s"\n' "$line" >"$bin/docker"
    chmod +x "$bin/docker"
  fi
  rm -f "$work/calls"
  out=$(PATH=$bin "$bin/bash" "$setup" 2>&1)
  rc=$?
  local why=()
  ((rc != 0)) || why+=("exited 0")
  [[ $(wc -l <<<"$out") -eq 1 ]] || why+=("printed more than one line")
  [[ $out == *"version 23 or later"* && $out == *"Debian 12"* ]] || why+=("does not name what is needed")
  [[ ! -e $work/calls ]] || why+=("ran $(sort -u "$work/calls" | tr '\n' ' ')before the check")
  if ((${#why[@]})); then
    echo "FAIL $name: ${why[*]}; output begins: $(head -n 3 <<<"$out")"
    failures=$((failures + 1))
  else
    echo "ok $name"
  fi
}

case_of debian-client "Docker version 20.10.24+dfsg1, build 297e128"
case_of client-22 "Docker version 22.06.0-beta.0, build 1234567"
case_of no-client ""
case_of garbled "something else"
((failures == 0))
