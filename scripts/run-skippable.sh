#!/usr/bin/env bash
# Runs a test program whose own runner can skip cases and still end with 0,
# and tells CTest about the skip: a run that passed but skipped cases ends
# with 77, the test's SKIP_RETURN_CODE. Any other end is passed on as it is,
# so a failure is never turned into a skip.
#
#   run-skippable.sh PATTERN PROGRAM [ARGS...]
#
# PATTERN is an extended regular expression for the runner's summary line
# that counts skipped cases (matched with colours stripped).
set -uo pipefail
if [[ $# -lt 2 ]]; then
  echo "usage: $0 PATTERN PROGRAM [ARGS...]" >&2
  exit 2
fi
pattern=$1
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
if ((status == 0)) && sed 's/\x1b\[[0-9;]*m//g' "$out" | grep -qE -- "$pattern"; then
  echo "run-skippable: the run skipped cases; reported as skipped" >&2
  exit 77
fi
exit "$status"
