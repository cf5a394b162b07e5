#!/usr/bin/env bash
# The Docker client calls of one status check, as a script makes them: the
# baseline of docker_status_round_bench. Each answer is kept, as the launcher
# keeps it.
set -euo pipefail
name=$(docker context show)
# The launcher reads the endpoint from the whole inspection; a script asks
# for it by template: the same one call.
host=$(docker context inspect "$name" --format '{{.Endpoints.docker.Host}}')
info=$(docker --host "$host" info --format '{{json .}}')
listed=$(docker --host "$host" container ls --all --filter 'name=^/wintrope-launcher-headless$' --format '{{.ID}}')
images=$(docker --host "$host" image ls --all --quiet --no-trunc)
: "$info" "$listed" "$images"
