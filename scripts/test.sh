#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test: the normal build, the
# sanitizer build, and the frontend's own tests. Ends with "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh || exit 1

passed=0
failed=0
status=0
results=$(mktemp -d)

# ctest prints "NN% tests passed, F tests failed out of T".
count_ctest() {
  local log=$1 line total fail
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [[ -z $line ]]; then
    echo "test: no ctest summary in $log" >&2
    failed=$((failed + 1))
    status=1
    return
  fi
  fail=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + total - fail))
  failed=$((failed + fail))
}

run_ctest() {
  local preset=$1
  shift
  echo "== build ($preset)"
  if ! scripts/build.sh "$preset" >"$results/build-$preset.log" 2>&1; then
    tail -n 60 "$results/build-$preset.log"
    echo "test: the $preset build failed" >&2
    failed=$((failed + 1))
    status=1
    return
  fi
  echo "== ctest ($preset $*)"
  ctest --preset "$preset" "$@" 2>&1 | tee "$results/ctest-$preset.log" | grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' || true
  [[ ${PIPESTATUS[0]} -eq 0 ]] || status=1
  count_ctest "$results/ctest-$preset.log"
}

run_ctest default
run_ctest asan -L unit

# Fuzz targets, for a bounded time each: "fuzz: N passed, N failed".
echo "== fuzz"
scripts/fuzz.sh 20 2>&1 | tee "$results/fuzz.log"
[[ ${PIPESTATUS[0]} -eq 0 ]] || status=1
line=$(grep -E '^fuzz: [0-9]+ passed, [0-9]+ failed' "$results/fuzz.log" | tail -n 1)
if [[ -n $line ]]; then
  passed=$((passed + $(sed -E 's/^fuzz: ([0-9]+) passed.*/\1/' <<<"$line")))
  failed=$((failed + $(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")))
else
  failed=$((failed + 1))
fi

rm -rf "$results"
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]] || status=1
exit $status
