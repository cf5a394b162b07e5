#!/usr/bin/env bash
# Runs a Windows program of the cross build under wine64, in the one prefix
# build/wine-prefix. Making a prefix takes a while, so it is made once (under
# a lock, since ctest starts several programs at once) and kept.
#
#   wine-run.sh --prefix-only    makes the prefix and runs nothing
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=$root/build/wine-prefix
export WINEDEBUG=-all
# No Mono or Gecko installer prompts, no window-system drivers: the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml=;winex11.drv,winewayland.drv="
wine=/usr/lib/wine/wine64
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [[ ! -f $WINEPREFIX/system.reg ]]; then
      "$wine" wineboot --init >/dev/null 2>&1
      /usr/lib/wine/wineserver --wait
    fi
  ) 9>"$root/build/wine-prefix.lock"
fi
[[ ${1:-} == --prefix-only ]] && exit 0
exec "$wine" "$@"
