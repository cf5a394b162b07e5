#!/usr/bin/env bash
# Checks the test command's tally (scripts/verdict.sh) on a made-up CTest
# project whose tests pass, fail, skip and do not run in each way the real
# tests can: a failure must never be counted as passed or lost to a skip, a
# skip never counted as passed, and in CI a skip is a failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/src"
cat >"$work/src/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(verdict_fixture LANGUAGES NONE)
enable_testing()
set(skippable "$root/scripts/run-skippable.sh")
add_test(NAME passes COMMAND sh -c "echo ok")
# Fails as gtest and node's TAP say so, after lines that are no reason.
add_test(NAME fails COMMAND sh -c "echo noise; echo 'x_test.cc:9: Failure'; echo 'Expected equality of these values:'; exit 1")
add_test(NAME tap_fails COMMAND sh -c "echo '# Subtest: a step'; echo 'not ok 1 - a step'; echo '  ---'; echo '  error: |-'; echo '    Timeout 90000ms exceeded.'; exit 1")
# A shell test that skips by its exit status.
add_test(NAME skips_by_status COMMAND sh -c "echo 'no display here' >&2; exit 77")
set_tests_properties(skips_by_status PROPERTIES SKIP_RETURN_CODE 77)
# As gtest prints GTEST_SKIP, with the pattern that gtest_discover_tests sets.
add_test(NAME gtest_skip COMMAND sh -c "echo 'x_test.cc:74: Skipped'; echo 'no usable machine id'; echo '[  SKIPPED ] X.Y'")
set_tests_properties(gtest_skip PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
# A runner that skips cases but ends with 0, and one that also fails.
add_test(NAME runner_skips COMMAND "\${skippable}" "^# skipped [1-9]" sh -c "echo '# pass 3'; echo '# skipped 1'")
add_test(NAME runner_fails_and_skips COMMAND "\${skippable}" "^# skipped [1-9]" sh -c "echo '# skipped 1'; exit 1")
add_test(NAME runner_passes COMMAND "\${skippable}" "^# skipped [1-9]" sh -c "echo '# skipped 0'")
set_tests_properties(runner_skips runner_fails_and_skips runner_passes PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME disabled COMMAND sh -c "exit 0")
set_tests_properties(disabled PROPERTIES DISABLED TRUE)
add_test(NAME program_missing COMMAND "$work/no-such-program")
add_test(NAME setup_fails COMMAND sh -c "exit 1")
set_tests_properties(setup_fails PROPERTIES FIXTURES_SETUP bed)
add_test(NAME needs_setup COMMAND sh -c "exit 0")
set_tests_properties(needs_setup PROPERTIES FIXTURES_REQUIRED bed)
add_test(NAME "a name with <xml> & \"quotes\"" COMMAND sh -c "exit 0")
EOF
if ! cmake -S "$work/src" -B "$work/build" -G Ninja >"$work/configure.log" 2>&1; then
  cat "$work/configure.log" >&2
  exit 1
fi

failures=0
check() {  # WHAT EXPECTED ACTUAL
  if [[ $2 != "$3" ]]; then
    echo "verdict check: $1: expected '$2', got '$3'" >&2
    failures=$((failures + 1))
  fi
}

# tally CI COMMAND...: the tally after one verdict command, as test.sh
# keeps it; sets out (all it printed but ctest's lines), line (its last
# line) and status.
tally() {
  status=0
  out=$(
    export CI=$1
    shift
    # shellcheck source=verdict.sh
    . "$root/scripts/verdict.sh"
    "$@" >"$work/ctest.log"
    verdict_end
  ) || status=$?
  line=$(tail -n 1 <<<"$out")
}
all=(verdict_run_ctest fixture "$work/all.xml" --test-dir "$work/build" -j4)

# Passed: passes, runner_passes, the name with marks. Failed: fails,
# tap_fails, runner_fails_and_skips, program_missing, setup_fails, needs_setup.
# Skipped: skips_by_status, gtest_skip, runner_skips, disabled.
tally "" "${all[@]}"
check "outside CI" "3 passed, 6 failed, 4 skipped|1" "$line|$status"
for listed in "FAILED: fails" "FAILED: runner_fails_and_skips" "FAILED: setup_fails" \
  "FAILED: needs_setup (not run: Fixture dependency failed)" \
  "FAILED: program_missing (not run: Unable to find executable)" \
  "skipped: gtest_skip (no usable machine id)" "skipped: skips_by_status (no display here)" \
  "skipped: runner_skips" "skipped: disabled (disabled)"; do
  grep -qxF -- "$listed" <<<"$out" || grep -qF -- "$listed (" <<<"$out" || check "listed" "$listed" "(not in the output)"
done
grep -qF -- 'passes' <<<"$out" && check "passing tests are not listed" "" "$(grep -F passes <<<"$out")"
# A failure says why under its name: the failure's lines, not what came before.
for why in $'FAILED: fails\n  | x_test.cc:9: Failure\n  | Expected equality of these values:' \
  $'FAILED: tap_fails\n  | not ok 1 - a step\n  |   ---\n  |   error: |-\n  |     Timeout 90000ms exceeded.'; do
  [[ $out == *"$why"* ]] || check "why" "$why" "$out"
done
grep -qF -- '| noise' <<<"$out" && check "only the failure's lines" "" "$(grep -F noise <<<"$out")"

tally true "${all[@]}"
check "in CI" "3 passed, 10 failed|1" "$line|$status"
grep -qF -- "FAILED: gtest_skip (skipped, which fails in CI: no usable machine id)" <<<"$out" ||
  check "in CI" "gtest_skip listed as failed" "$out"

# Skips that are the platform's limits stay skips in CI; failures still fail,
# and so does a disabled test.
tally true verdict_ctest "$work/all.xml" 8 fixture limits
check "in CI, with the platform's limits" "3 passed, 7 failed, 3 skipped|1" "$line|$status"
grep -qF -- "skipped: gtest_skip (no usable machine id)" <<<"$out" ||
  check "in CI, with the platform's limits" "gtest_skip listed as skipped" "$out"

# Only passing tests: a clean run; the same results with a failed exit
# status (ctest broke after writing them) fail; no results, or no tests, fail.
tally true verdict_run_ctest clean "$work/clean.xml" --test-dir "$work/build" -R '^(passes|runner_passes|a name.*)$'
check "clean run" "3 passed, 0 failed|0" "$line|$status"
tally "" verdict_ctest "$work/clean.xml" 8 clean
check "clean results, failed status" "3 passed, 1 failed|1" "$line|$status"
# A ctest that writes clean results and then fails, through the same pipe.
mkdir -p "$work/bin"
printf '#!/bin/sh\ncp "%s" "$2"\necho "100%% tests passed, 0 tests failed out of 3"\nexit 8\n' "$work/clean.xml" >"$work/bin/ctest"
chmod +x "$work/bin/ctest"
PATH=$work/bin:$PATH tally "" verdict_run_ctest broken "$work/broken.xml"
check "clean results from a failing ctest" "3 passed, 1 failed|1" "$line|$status"
tally "" verdict_ctest "$work/missing.xml" 0 missing
check "no results file" "0 passed, 1 failed|1" "$line|$status"
tally "" verdict_run_ctest none "$work/none.xml" --test-dir "$work/build" -R '^no such test$'
check "no tests" "0 passed, 1 failed|1" "$line|$status"

if ((failures)); then
  echo "--- ctest" >&2
  cat "$work/ctest.log" >&2
  exit 1
fi
echo "verdict check: ok"
