#!/usr/bin/env bash
# Builds every libFuzzer target (executables named fuzz_*) with clang, address
# and undefined-behaviour sanitizers, in a build folder of its own, and runs
# each for a bounded time: a crash, a leak or a failed check of the target
# fails it. Ends with "fuzz: N passed, N failed"; exits non-zero on a failure.
#
#   scripts/fuzz.sh [SECONDS]    seconds per target, default 30; the targets
#                                run side by side
#   scripts/fuzz.sh --build      builds them and runs nothing
#
# Clang 16 is needed: the libstdc++ 12 <expected> that the code uses is built
# by clang only from version 16 on, and only once clang is told that its
# concepts are complete (it implements them but still reports an older
# level).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_only=false
if [[ ${1:-} == --build ]]; then
  build_only=true
  shift
fi
seconds=${1:-30}
build=$root/build/fuzz

if ! command -v clang++-16 >/dev/null; then
  echo "fuzz: clang++-16 is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi

configure=(
  cmake -S "$root" -B "$build" -G Ninja
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
  # Line tables are all that a crash's stack needs.
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG"
  -DWL_FUZZ=ON -DWL_SANITIZE=ON
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -D__cpp_concepts=202002L -Wno-macro-redefined"
)
mkdir -p "$build"
if ! "${configure[@]}" >"$build/configure.log" 2>&1; then
  cat "$build/configure.log" >&2
  echo "fuzz: configure failed" >&2
  exit 1
fi

mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
if ((${#targets[@]} == 0)); then
  echo "fuzz: no fuzz targets found" >&2
  exit 1
fi
if ! ninja -C "$build" "${targets[@]}" >"$build/build.log" 2>&1; then
  tail -n 60 "$build/build.log" >&2
  echo "fuzz: build failed" >&2
  exit 1
fi

$build_only && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# fuzz_one TARGET: runs it; its verdict goes to $work/TARGET.result.
fuzz_one() {
  local t=$1 exe seeds corpus log runs a
  exe=$(find "$build" -type f -name "$t" -perm -u+x | head -n 1)
  # Seeds live beside the target's source as <target>.seeds/; new finds go to
  # a scratch corpus, so the tree is never written.
  seeds=$(find "$root" -path "$root/build*" -prune -o -type d -name "$t.seeds" -print | head -n 1)
  corpus=$work/$t
  mkdir -p "$corpus"
  log=$work/$t.log
  # The target's own time limit per input catches a hang; crashes leave their
  # input in the scratch folder, printed below.
  if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/$t-" "$corpus" ${seeds:+"$seeds"} >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $t passed (${runs:-?} inputs in ${seconds} s)" >"$work/$t.result"
  else
    {
      tail -n 40 "$log"
      for a in "$work/$t"-*; do
        [[ -f $a ]] && echo "fuzz: $t failing input (base64): $(base64 -w0 "$a")"
      done
      echo "fuzz: $t FAILED"
    } >"$work/$t.result"
  fi
}

for t in "${targets[@]}"; do
  fuzz_one "$t" &
done
wait

passed=0
failed=0
for t in "${targets[@]}"; do
  if grep -q "^fuzz: $t passed" "$work/$t.result" 2>/dev/null; then
    cat "$work/$t.result"
    passed=$((passed + 1))
  else
    cat "$work/$t.result" >&2 2>/dev/null || echo "fuzz: $t FAILED (no result)" >&2
    failed=$((failed + 1))
  fi
done

echo "fuzz: $passed passed, $failed failed"
((failed == 0))
