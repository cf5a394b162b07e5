#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test: the normal build, the
# sanitizer build, the frontend's own tests (a CTest test of the normal
# build), the fuzz targets and the Windows cross build's tests under wine.
# Ends with "N passed, N failed" (", N skipped" after it when tests were
# skipped) and exits non-zero on any failure; with CI=true a skipped test is
# a failure, except where wine lacks what a Windows test needs.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

scripts/setup.sh || exit 1
# shellcheck source=verdict.sh
. scripts/verdict.sh

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

# The tally itself, on a made-up project that fails and skips in every way.
echo "== verdict check"
if ! scripts/verdict-check.sh >"$results/verdict-check.log" 2>&1; then
  cat "$results/verdict-check.log"
  verdict_fail "scripts/verdict-check.sh: the tally miscounts"
fi

# run_ctest PRESET [--then COMMAND] [CTEST ARGS...]: builds the preset, runs
# COMMAND (whether the build worked or not), then its tests.
run_ctest() {
  local preset=$1 then=true
  shift
  if [[ ${1:-} == --then ]]; then
    then=$2
    shift 2
  fi
  echo "== build ($preset)"
  if ! scripts/build.sh "$preset" >"$results/build-$preset.log" 2>&1; then
    "$then"
    tail -n 60 "$results/build-$preset.log"
    verdict_fail "the $preset build"
    return
  fi
  "$then"
  echo "== ctest ($preset $*)"
  verdict_run_ctest "ctest ($preset $*)" "$results/ctest-$preset.xml" --preset "$preset" "$@"
}

# The Windows cross build and its tests under wine run in the background
# while the default preset's tests, which mostly wait on locks, run (not
# while the default build takes every core); the verdict is taken after the
# fuzz targets. The status file is written last, so a step that was killed
# leaves none and fails.
windows_job=
start_windows() {
  echo "== build and ctest (windows, in the background)"
  (
    if scripts/build.sh windows >"$results/build-windows.log" 2>&1; then
      ctest --output-junit "$results/ctest-windows.xml" --preset windows >"$results/ctest-windows.log" 2>&1
      echo $? >"$results/windows.status"
    else
      echo build >"$results/windows.status"
    fi
  ) &
  windows_job=$!
}

run_ctest default --then start_windows
run_ctest asan -L unit

# One connection shared by a tunnel channel, a terminal and commands, and the
# browser tunnel with connecting, under ThreadSanitizer: only those tests'
# programs are built.
echo "== build (tsan)"
if cmake --preset tsan >"$results/build-tsan.log" 2>&1 &&
  cmake --build --preset tsan --target remote_client_test remote_tunnel_test remote_connect_unit_test >>"$results/build-tsan.log" 2>&1; then
  echo "== ctest (tsan)"
  verdict_run_ctest "ctest (tsan)" "$results/ctest-tsan.xml" --preset tsan -R 'SshConcurrency\.|SshTunnel\.|ConnectTest\.'
else
  tail -n 60 "$results/build-tsan.log"
  verdict_fail "the tsan build"
fi

# Fuzz targets, for a bounded time each: "fuzz: N passed, N failed".
echo "== fuzz"
scripts/fuzz.sh 20 2>&1 | tee "$results/fuzz.log"
verdict_summary "$results/fuzz.log" "${PIPESTATUS[0]}" fuzz

echo "== ctest (windows)"
[[ -n $windows_job ]] && wait "$windows_job"
windows_status=$(cat "$results/windows.status" 2>/dev/null || echo missing)
case $windows_status in
  build)
    tail -n 60 "$results/build-windows.log"
    verdict_fail "the windows build"
    ;;
  missing) verdict_fail "the windows step ended without a result" ;;
  *)
    grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$results/ctest-windows.log" || true
    # What wine lacks is skipped with the reason: the platform's limits.
    verdict_ctest "$results/ctest-windows.xml" "$windows_status" "ctest (windows)" limits
    ;;
esac

verdict_end
