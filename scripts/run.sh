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
#      (scripts/demo/release-up.sh);
#   5. beside it, on the same service, a launcher release newer than the one
#      started: the demo build's second program, one patch version higher,
#      signed Ed25519ph with the demo launcher update key
#      (scripts/demo/launcher-release.sh). The launcher runs from a copy
#      installed afresh in the state folder, so each run starts at the older
#      version and the window offers the update again.
# scripts/stop-demo.sh stops what this started. Without a display the
# launcher runs under a virtual one (Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# The test bed prints NAME=value lines; only the stand-in's reference is used.
standin_ref=$(scripts/testbed/image.sh | sed -n 's/^WL_STANDIN_REF=//p')
[[ -n $standin_ref ]] || { echo "run: the test bed named no stand-in image" >&2; exit 1; }

scripts/demo/keys.sh
# Configured every time, so that a build folder made before a setting was
# added takes the preset's values; then ninja builds what changed.
cmake --preset demo >/dev/null
ninja -C build/demo wintrope-launcher wintrope-launcher-next release_service release_sign
scripts/demo/launcher-release.sh build/demo/launcher/wintrope-launcher-next
scripts/demo/release-up.sh "$standin_ref"

# The update replaces the program it runs from: a copy, not the build's own.
install_dir=build/demo-stack/install
mkdir -p "$install_dir"
cp build/demo/launcher/wintrope-launcher "$install_dir/wintrope-launcher.new"
mv "$install_dir/wintrope-launcher.new" "$install_dir/wintrope-launcher"
bin=$install_dir/wintrope-launcher
run=("$bin" "$@")
where="the launcher"
if [[ -z ${DISPLAY:-} ]]; then
  # Not xvfb-run: its display would end with the first launcher, and the
  # update's restart would find none.
  DISPLAY=$(scripts/demo/display-up.sh)
  export DISPLAY
  where="the launcher under a virtual display (Xvfb on $DISPLAY, as there is none)"
fi
echo "run: started the demo stack (Docker engine, registry 127.0.0.1:5000, release and launcher update service https://127.0.0.1:5443) and $where, at launcher $("$bin" --version) with $("build/demo/launcher/wintrope-launcher-next" --version) offered; close its window, then scripts/stop-demo.sh stops the stack"
exec "${run[@]}"
