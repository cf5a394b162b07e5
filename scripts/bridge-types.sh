#!/usr/bin/env bash
# Writes the page's declarations of the bound methods from the C++ side.
#   scripts/bridge-types.sh BUILD_DIR
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=${1:?usage: $0 BUILD_DIR}
ninja -C "$build" uihost
"$build/launcher/uihost/uihost" --print-bridge-types >"$root/frontend/src/bridge/generated.ts"
