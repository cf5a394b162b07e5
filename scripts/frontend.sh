#!/usr/bin/env bash
# Installs the interface's packages exactly as locked and builds it into
# frontend/dist, which the launcher's build embeds. Run before building the
# launcher: its build refuses to go on without frontend/dist.
#
# Each step is skipped when its inputs are those of its last run here (their
# SHA-256 sums are kept under build/), so a second run changes nothing.
set -euo pipefail
cd "$(dirname "$0")/../frontend"
stamps=../build/frontend
mkdir -p "$stamps"

# The sums of the files given, as one text.
sums() { find "$@" -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum; }

installed=$(sums package.json package-lock.json)
if [[ ! -d node_modules || ! -f $stamps/installed || $(cat "$stamps/installed") != "$installed" ]]; then
  rm -f "$stamps/installed" "$stamps/built"
  npm ci --no-audit --no-fund
  echo "$installed" >"$stamps/installed"
fi

built=$(sums package.json package-lock.json index.html public src tsconfig*.json vite.config.ts)
if [[ ! -f dist/index.html || ! -f $stamps/built || $(cat "$stamps/built") != "$built" ]]; then
  rm -f "$stamps/built"
  npm run build
  echo "$built" >"$stamps/built"
fi
