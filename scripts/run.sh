#!/usr/bin/env bash
# Sets the machine up, builds the launcher and starts it. Without a display it
# starts a virtual one (Xvfb) and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default >/dev/null
bin=build/default/launcher/wintrope-launcher
if [[ -z ${DISPLAY:-} ]]; then
  echo "run: no display; starting the launcher under a virtual display (Xvfb)"
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$bin" "$@"
fi
exec "$bin" "$@"
