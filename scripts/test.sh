#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test: the normal build, the
# sanitizer builds, the frontend's own tests (a CTest test of the normal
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

# build_step NAME COMMAND...: runs a build whose status file the steps
# below read; the log goes to the results.
build_step() {
  local name=$1
  shift
  "$@" >"$results/build-$name.log" 2>&1
  echo $? >"$results/$name.build"
}

# built NAME: whether the build NAME succeeded; shows its log's
# end and counts the failure otherwise.
built() {
  local status
  status=$(cat "$results/$1.build" 2>/dev/null || echo missing)
  [[ $status == 0 ]] && return 0
  tail -n 60 "$results/build-$1.log" 2>/dev/null
  verdict_fail "the $1 build${status:+ (status $status)}"
  return 1
}

# ran NAME: whether the build NAME succeeded, counting nothing.
ran() { [[ $(cat "$results/$1.build" 2>/dev/null) == 0 ]]; }

# The unit tests run under the sanitizers alone: the normal build leaves their
# programs out (about two fifths of its work), and the tests with real parts
# run on it. A unit program that is not built leaves a "_NOT_BUILT" entry.
echo "== build (default)"
build_step default scripts/build.sh default beyond_unit_tests
if built default; then
  echo "== ctest (default -LE unit)"
  verdict_run_ctest "ctest (default -LE unit)" "$results/ctest-default.xml" --preset default -LE unit \
    -E '_NOT_BUILT$'
fi

# The other builds come once the tests with time limits are done: beside
# them, even at the lowest priority, a compiler slowed the test bed's chains
# by a third. Through the compiler cache they are mostly its look-ups and
# the links, so the four run at once.
echo "== builds (asan, tsan, windows, fuzz)"
# The unit tests' programs alone.
build_step asan sh -c 'cmake --preset asan && cmake --build --preset asan --target unit_tests' &
# Only the programs of the tests that run under ThreadSanitizer.
build_step tsan sh -c 'cmake --preset tsan &&
  cmake --build --preset tsan --target remote_client_test remote_tunnel_test remote_connect_unit_test base_test' &
build_step windows scripts/build.sh windows &
build_step fuzz scripts/fuzz.sh --build &
wait

if built asan; then
  echo "== ctest (asan -L unit)"
  verdict_run_ctest "ctest (asan -L unit)" "$results/ctest-asan.xml" --preset asan -L unit
fi

# The Windows tests under wine and the fuzz targets; with cores to spare,
# beside the ThreadSanitizer tests, which mostly wait on the loopback sshd.
windows_tests() {
  ctest --output-junit "$results/ctest-windows.xml" --preset windows >"$results/ctest-windows.log" 2>&1
  echo $? >"$results/ctest-windows.status"
}
fuzz_run() {
  scripts/fuzz.sh 20 >"$results/fuzz.log" 2>&1
  echo $? >"$results/fuzz.status"
}
beside=()
if (($(nproc) >= 6)); then
  ran windows && { windows_tests & beside+=($!); }
  ran fuzz && { fuzz_run & beside+=($!); }
fi

# One connection shared by a tunnel channel, a terminal and commands, the
# browser tunnel with connecting, and the pool its tasks run on, under
# ThreadSanitizer: only those tests' programs are built.
if built tsan; then
  echo "== ctest (tsan)"
  verdict_run_ctest "ctest (tsan)" "$results/ctest-tsan.xml" --preset tsan \
    -R 'SshConcurrency\.|SshTunnel\.|ConnectTest\.|TaskPool\.'
fi

((${#beside[@]} == 0)) || wait "${beside[@]}"
if built windows; then
  echo "== ctest (windows)"
  [[ -f $results/ctest-windows.status ]] || windows_tests
  grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$results/ctest-windows.log" || true
  # What wine lacks is skipped with the reason: the platform's limits.
  verdict_ctest "$results/ctest-windows.xml" "$(cat "$results/ctest-windows.status")" "ctest (windows)" limits
fi

# Fuzz targets, for a bounded time each: "fuzz: N passed, N failed".
if built fuzz; then
  echo "== fuzz"
  [[ -f $results/fuzz.status ]] || fuzz_run
  cat "$results/fuzz.log"
  verdict_summary "$results/fuzz.log" "$(cat "$results/fuzz.status")" fuzz
fi

verdict_end
