#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test: the normal build, the
# sanitizer build, the frontend's own tests (a CTest test of the normal
# build) and the fuzz targets. Ends with "N passed, N failed" (", N skipped"
# after it when tests were skipped) and exits non-zero on any failure; with
# CI=true a skipped test is a failure. scripts/verdict.sh keeps the tally.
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

run_ctest() {
  local preset=$1
  shift
  echo "== build ($preset)"
  if ! scripts/build.sh "$preset" >"$results/build-$preset.log" 2>&1; then
    tail -n 60 "$results/build-$preset.log"
    verdict_fail "the $preset build"
    return
  fi
  echo "== ctest ($preset $*)"
  verdict_run_ctest "ctest ($preset $*)" "$results/ctest-$preset.xml" --preset "$preset" "$@"
}

run_ctest default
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

verdict_end
