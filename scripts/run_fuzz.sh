#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang-14 (ASan + UBSan), replays
# the kept regression inputs, then fuzzes each target for a set time and
# prints its executions and findings.  The reader's target (fuzz/reader, a
# Python mutation fuzzer over the installed package) runs the same way.
#
#   scripts/run_fuzz.sh            long runs: FUZZ_SECONDS per target (default 300), random seed
#   scripts/run_fuzz.sh SECONDS    short smoke (CI): SECONDS per target, fixed seed (FUZZ_SEED, 1)
#
# New corpus entries stay in the build directory; a finding is saved under
# BUILD_DIR/findings/<target>/ and fails the run.  Keep a minimised copy of
# it in fuzz/regressions/<target>/, which the C test suite also replays.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${BUILD_DIR:-build-rel-fuzz}"
PY="${PY:-.venv/bin/python}"
JOBS="${JOBS:-2}"
TARGETS=()
for src in fuzz/fuzz_*.cpp; do TARGETS+=("$(basename "$src" .cpp)"); done

if [ $# -ge 1 ]; then
  SECONDS_PER_TARGET="$1"
  SEED_ARGS=(-seed="${FUZZ_SEED:-1}")
  READER_SEED=(--seed "${FUZZ_SEED:-1}")
else
  SECONDS_PER_TARGET="${FUZZ_SECONDS:-300}"
  SEED_ARGS=()
  READER_SEED=()
fi

# The fuzz preset (clang-14); a tree left by the former separate fuzz
# project cannot be reconfigured, so it goes.
if [ -f "$BUILD_DIR/CMakeCache.txt" ] &&
    ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD" "$BUILD_DIR/CMakeCache.txt"; then
  rm -rf "$BUILD_DIR"
fi
cmake --preset fuzz -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" >/dev/null

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
status=0
printf '%-20s %8s %12s %10s %9s\n' target seconds executions exec/s findings
for t in "${TARGETS[@]}"; do
  bin="$BUILD_DIR/fuzz/$t"
  work="$BUILD_DIR/corpus/$t"
  findings="$BUILD_DIR/findings/$t"
  mkdir -p "$work" "$findings"
  log="$BUILD_DIR/$t.log"

  # Inputs that once failed must keep passing.
  if compgen -G "fuzz/regressions/$t/*" >/dev/null; then
    if ! "$bin" fuzz/regressions/"$t"/* >"$log" 2>&1; then
      echo "$t: a regression input fails again (see $log)" >&2
      status=1
      continue
    fi
  fi

  rc=0
  "$bin" "${SEED_ARGS[@]}" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$work" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  found=$(find "$findings" -type f | wc -l)
  printf '%-20s %8s %12s %10s %9s\n' "$t" "$SECONDS_PER_TARGET" "${execs:-?}" "${rate:-?}" "$found"
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
    echo "$t: finding (exit $rc); log $log, inputs in $findings" >&2
    grep -m 5 -E "ERROR|check failed|runtime error" "$log" >&2 || true
    status=1
  fi
done

# The reader: kept corpus and crashers first, then mutations; each input runs
# in a worker process under an address-space and a time limit.
t=fuzz_reader
log="$BUILD_DIR/$t.log"
mkdir -p "$BUILD_DIR/reader"
rc=0
"$PY" fuzz/reader/fuzz_reader.py --replay fuzz/reader/corpus fuzz/reader/crashers >"$log" 2>&1 || rc=$?
if [ "$rc" -ne 0 ]; then
  echo "$t: a kept input fails again (see $log)" >&2
  status=1
else
  "$PY" fuzz/reader/fuzz_reader.py "${READER_SEED[@]}" --seconds "$SECONDS_PER_TARGET" \
    --work "$BUILD_DIR/reader" >>"$log" 2>&1 || rc=$?
  read -r _ _ execs rate found < <(grep '^reader ' "$log" | tail -n 1) || true
  printf '%-20s %8s %12s %10s %9s\n' "$t" "$SECONDS_PER_TARGET" "${execs:-?}" "${rate:-?}" "${found:-?}"
  grep '^outcomes:' "$log" | sed "s/^/$t /" || true
  if [ "$rc" -ne 0 ]; then
    echo "$t: finding (exit $rc); log $log, inputs in $BUILD_DIR/reader/findings" >&2
    grep -m 5 '^finding' "$log" >&2 || true
    status=1
  fi
fi
exit $status
