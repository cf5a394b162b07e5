# shellcheck shell=bash
# The test command's tally, sourced by scripts/test.sh (and by
# scripts/verdict-check.sh, which runs it on a made-up failing project).
#
#   verdict_run_ctest WHAT JUNIT ARGS...
#                                     runs ctest ARGS, shows all but its passing lines, tallies it
#   verdict_ctest JUNIT STATUS WHAT [limits]
#                                     one ctest run: its --output-junit file and exit status;
#                                     "limits": its skips are the platform's own limits (wine's),
#                                     reported as skipped with their reasons, in CI too
#   verdict_summary LOG STATUS WHAT   a runner that ends with "WHAT: N passed, N failed"
#   verdict_fail TEXT                 a failure that is no test's (a build that broke)
#   verdict_end                       lists what failed and what was skipped, prints
#                                     "N passed, N failed[, N skipped]"; fails on any failure
#
# A run fails on its exit status too, so a run that breaks after its summary
# still fails. A skipped or disabled test is never counted as passed; with
# CI=true it counts as failed, since a skip here means a part of the test bed
# (Docker, a display, the browser) is missing and its tests did not run.

verdict_passed=0
verdict_failed=0
verdict_skipped=0
verdict_failures=()
verdict_skips=()

verdict_fail() {
  verdict_failed=$((verdict_failed + 1))
  verdict_failures+=("$1")
}

verdict_skip() {  # NAME REASON [limits]
  if [[ ${CI:-} == true && ${3:-} != limits ]]; then
    verdict_fail "$1 (skipped, which fails in CI: $2)"
  else
    verdict_skipped=$((verdict_skipped + 1))
    verdict_skips+=("$1 ($2)")
  fi
}

# One line per test case of a ctest JUnit file: status, skip message, a
# reason for a skip, name and, for a failure, why: apart by the unit
# separator (octal 037). The reason is the line after gtest's "Skipped", or
# else the output's last line. Why is a few lines from the first failures
# (gtest's "Failure", TAP's "not ok" and its error), or else the output's
# last lines, apart by the record separator (octal 036): the list at the end
# of a run then says why without the whole output above.
verdict_junit_cases() {
  awk '
    function attr(line, key,   m) {
      if (match(line, " " key "=\"[^\"]*\"")) {
        m = substr(line, RSTART + length(key) + 3, RLENGTH - length(key) - 4)
        return unxml(m)
      }
      return ""
    }
    function unxml(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
      gsub(/&amp;/, "\\&", s); gsub(/\037/, " ", s)
      return s
    }
    function keep(line) {
      # ctest writes an escape byte as this marker: colours become nothing.
      line = unxml(line); gsub(/\036/, " ", line); gsub(/\[NON-XML-CHAR-0x1B\]\[[0-9;]*m/, "", line)
      return length(line) > 200 ? substr(line, 1, 200) "…" : line
    }
    /^[ \t]*<testcase / {
      name = attr($0, "name"); status = attr($0, "status"); msg = ""; last = ""; reason = ""; after = 0; inside = 1
      why = ""; kept = 0; window = 0; n = 0
    }
    inside && /^[ \t]*<skipped message=/ { msg = attr($0, "message") }
    inside {
      line = $0
      sub(/^[ \t]*<system-out>/, "", line); sub(/<\/system-out>.*/, "", line)
      if (after && reason == "" && line != "") reason = unxml(line)
      after = (line ~ /: Skipped$/)
      if (line != "" && line !~ /^[ \t]*<\/?(testcase|skipped|failure)/) {
        last = unxml(line)
        tail[n % 3] = line; n++
        if (line ~ /: Failure$|^not ok |^[ \t]*error: /) window = 6
        if (window > 0 && kept < 14) { why = why (kept ? "\036" : "") keep(line); kept++; window-- }
      }
    }
    inside && /<\/testcase>/ {
      if (reason == "") reason = last
      if (status == "fail" && why == "") {
        for (i = (n > 3 ? n - 3 : 0); i < n; i++) why = why (why == "" ? "" : "\036") keep(tail[i % 3])
      }
      print status "\037" msg "\037" reason "\037" name "\037" (status == "fail" ? why : "")
      inside = 0
    }
  ' "$1"
}

verdict_ctest() {  # JUNIT STATUS WHAT [limits]
  local junit=$1 rc=$2 what=$3 skips=${4:-}
  local before=$verdict_failed cases=0 status msg reason name
  if [[ ! -s $junit ]]; then
    verdict_fail "$what: ctest wrote no results (exit status $rc)"
    return
  fi
  # Fields apart by the unit separator: a tab would merge empty fields.
  local why
  while IFS=$'\037' read -r status msg reason name why; do
    cases=$((cases + 1))
    case $status in
      run) verdict_passed=$((verdict_passed + 1)) ;;
      fail) verdict_fail "$name${why:+$'\n'  | ${why//$'\036'/$'\n'  | }}" ;;
      disabled) verdict_skip "$name" "disabled" ;;
      notrun)
        case $msg in
          SKIP_RETURN_CODE=* | SKIP_REGULAR_EXPRESSION_MATCHED) verdict_skip "$name" "${reason:-skipped}" "$skips" ;;
          *) verdict_fail "$name (not run: $msg)" ;;
        esac
        ;;
      *) verdict_fail "$name (unknown status '$status')" ;;
    esac
  done < <(verdict_junit_cases "$junit")
  if ((cases == 0)); then
    verdict_fail "$what: no tests ran"
  elif ((rc != 0 && verdict_failed == before)); then
    verdict_fail "$what: ctest ended with status $rc"
  fi
}

verdict_run_ctest() {  # WHAT JUNIT ARGS...
  local what=$1 junit=$2
  shift 2
  rm -f "$junit"
  ctest --output-junit "$junit" "$@" 2>&1 | { grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' || true; }
  verdict_ctest "$junit" "${PIPESTATUS[0]}" "$what"
}

verdict_summary() {  # LOG STATUS WHAT
  local log=$1 rc=$2 what=$3 line
  line=$(grep -E "^$what: [0-9]+ passed, [0-9]+ failed" "$log" | tail -n 1)
  if [[ -z $line ]]; then
    verdict_fail "$what: no summary line (exit status $rc)"
    return
  fi
  local pass fail
  pass=$(sed -E 's/^[^:]+: ([0-9]+) passed.*/\1/' <<<"$line")
  fail=$(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")
  verdict_passed=$((verdict_passed + pass))
  verdict_failed=$((verdict_failed + fail))
  ((fail == 0)) || verdict_failures+=("$what: $fail failed (see above)")
  if ((rc != 0 && fail == 0)); then
    verdict_fail "$what: ended with status $rc"
  fi
}

verdict_end() {
  local f s
  for s in "${verdict_skips[@]}"; do echo "skipped: $s"; done
  for f in "${verdict_failures[@]}"; do echo "FAILED: $f"; done
  local line="$verdict_passed passed, $verdict_failed failed"
  ((verdict_skipped == 0)) || line+=", $verdict_skipped skipped"
  echo "$line"
  ((verdict_failed == 0))
}
