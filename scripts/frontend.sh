#!/usr/bin/env bash
# Installs the interface's packages exactly as locked and builds it into
# frontend/dist, which the launcher's build embeds. Run before building the
# launcher: its build refuses to go on without frontend/dist.
set -euo pipefail
cd "$(dirname "$0")/../frontend"
npm ci --no-audit --no-fund
npm run build
