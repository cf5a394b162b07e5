#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test: the normal build, the
# sanitizer builds, the frontend's own tests (a CTest test of the normal
# build), the fuzz targets and the Windows cross build's tests under wine.
# The small builds are made at the lowest priority while the normal build's
# tests run, which mostly wait on the test bed's locks; the sanitizer build
# and every other test come after.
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

# build PRESET: configures and builds one preset; the log goes to the results.
build() {
  scripts/build.sh "$1" >"$results/build-$1.log" 2>&1
}

# The small builds, one after another, beside the normal build's tests. Each
# writes its status file last, so one that was killed leaves none.
others_job=
start_others() {
  echo "== builds (windows, tsan, fuzz; at low priority, in the background)"
  (
    # Every compiler started from here inherits the lowest priority.
    renice -n 19 -p "$BASHPID" >/dev/null
    ionice -c 2 -n 7 -p "$BASHPID" >/dev/null 2>&1 || true
    build windows
    echo $? >"$results/windows.build"
    # Only the programs of the tests that run under ThreadSanitizer.
    { cmake --preset tsan &&
      cmake --build --preset tsan --target remote_client_test remote_tunnel_test remote_connect_unit_test; } \
      >"$results/build-tsan.log" 2>&1
    echo $? >"$results/tsan.build"
    scripts/fuzz.sh --build >"$results/build-fuzz.log" 2>&1
    echo $? >"$results/fuzz.build"
  ) &
  others_job=$!
}

# built NAME: whether the background build NAME succeeded; shows its log's
# end and counts the failure otherwise.
built() {
  local status
  status=$(cat "$results/$1.build" 2>/dev/null || echo missing)
  [[ $status == 0 ]] && return 0
  tail -n 60 "$results/build-$1.log" 2>/dev/null
  verdict_fail "the $1 build${status:+ (status $status)}"
  return 1
}

echo "== build (default)"
default_built=true
if ! build default; then
  default_built=false
  tail -n 60 "$results/build-default.log"
  verdict_fail "the default build"
fi
start_others
if $default_built; then
  echo "== ctest (default)"
  verdict_run_ctest "ctest (default)" "$results/ctest-default.xml" --preset default
fi
[[ -n $others_job ]] && wait "$others_job"

# The unit tests' programs under AddressSanitizer, at full speed once the
# tests with time limits are done. The page's own tests and the check of its
# declarations hold no C++ of their own: the normal build ran them.
echo "== build (asan)"
{ cmake --preset asan && cmake --build --preset asan --target unit_tests; } >"$results/build-asan.log" 2>&1
echo $? >"$results/asan.build"
if built asan; then
  echo "== ctest (asan -L unit)"
  verdict_run_ctest "ctest (asan -L unit)" "$results/ctest-asan.xml" --preset asan -L unit \
    -E '^(frontend_unit|bridge_types_current)$'
fi

# One connection shared by a tunnel channel, a terminal and commands, and the
# browser tunnel with connecting, under ThreadSanitizer: only those tests'
# programs are built.
if built tsan; then
  echo "== ctest (tsan)"
  verdict_run_ctest "ctest (tsan)" "$results/ctest-tsan.xml" --preset tsan -R 'SshConcurrency\.|SshTunnel\.|ConnectTest\.'
fi

if built windows; then
  echo "== ctest (windows)"
  ctest --output-junit "$results/ctest-windows.xml" --preset windows >"$results/ctest-windows.log" 2>&1
  windows_status=$?
  grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$results/ctest-windows.log" || true
  # What wine lacks is skipped with the reason: the platform's limits.
  verdict_ctest "$results/ctest-windows.xml" "$windows_status" "ctest (windows)" limits
fi

# Fuzz targets, for a bounded time each: "fuzz: N passed, N failed".
if built fuzz; then
  echo "== fuzz"
  scripts/fuzz.sh 20 2>&1 | tee "$results/fuzz.log"
  verdict_summary "$results/fuzz.log" "${PIPESTATUS[0]}" fuzz
fi

verdict_end
