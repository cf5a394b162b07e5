#!/usr/bin/env bash
# Configures and builds one preset (default: "default"), all of it or the
# targets named after it.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
shift || true
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" ${1:+--target "$@"}
