#!/usr/bin/env bash
# Sets the machine up and starts the launcher's demo build against the demo
# stack on this machine, with the window on its first screen:
#   1. the test bed: the Docker engine, the registry on 127.0.0.1:5000 and
#      the stand-in Wintrope image in it (scripts/testbed/image.sh);
#   2. the demo keys, made once (scripts/demo/keys.sh);
#   3. the demo build (preset "demo"): configured when it never was, then
#      ninja builds what changed;
#   4. a release of the stand-in image on the "stable" channel, signed with
#      the demo key, and the release service on https://127.0.0.1:5443
#      (scripts/demo/release-up.sh).
# scripts/stop-demo.sh stops what this started. Without a display the
# launcher runs under a virtual one (Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# The test bed prints NAME=value lines; only the stand-in's reference is used.
standin_ref=$(scripts/testbed/image.sh | sed -n 's/^WL_STANDIN_REF=//p')
[[ -n $standin_ref ]] || { echo "run: the test bed named no stand-in image" >&2; exit 1; }

scripts/demo/keys.sh
if [[ ! -f build/demo/build.ninja ]]; then
  cmake --preset demo >/dev/null
fi
# The configure step runs again by itself when a setting's file changed.
ninja -C build/demo wintrope-launcher release_service release_sign
scripts/demo/release-up.sh "$standin_ref"

bin=build/demo/launcher/wintrope-launcher
run=("$bin" "$@")
where="the launcher"
if [[ -z ${DISPLAY:-} ]]; then
  run=(xvfb-run -a -s "-screen 0 1280x1024x24" "${run[@]}")
  where="the launcher under a virtual display (Xvfb, as there is none)"
fi
echo "run: started the demo stack (Docker engine, registry 127.0.0.1:5000, release service https://127.0.0.1:5443) and $where; close its window, then scripts/stop-demo.sh stops the stack"
exec "${run[@]}"
