#!/usr/bin/env bash
# Builds the C suite and the extension module with AddressSanitizer and
# UndefinedBehaviorSanitizer (the sanitizers preset, one tree for both; no
# recovery: the first finding fails the run), runs the C suite with
# LeakSanitizer on, then runs the Python suite against the instrumented
# module with the sanitizer runtime preloaded.
#
#   scripts/run_sanitizers.sh [c|python|all]     (default: all)
#
# JOBS (default 2) can be overridden.
set -euo pipefail
cd "$(dirname "$0")/.."

WHAT="${1:-all}"
BUILD_DIR=build-rel-asan  # the sanitizers preset's tree
JOBS="${JOBS:-2}"
PY=.venv/bin/python       # the interpreter the preset builds the module for

configure() {
  [ -n "${configured:-}" ] && return
  cmake --preset sanitizers >/dev/null
  configured=1
}

run_c() {
  local t0=$SECONDS
  configure
  cmake --build --preset sanitizers -j "$JOBS"
  # The test preset sets the sanitizer options: leaks fail their test.
  ctest --preset sanitizers -j "$JOBS"
  echo "sanitizers: C suite built and run in $((SECONDS - t0)) s"
}

run_python() {
  local t0=$SECONDS
  configure
  cmake --build --preset sanitizers -j "$JOBS" --target wfm_writer
  local module
  module=$(find "$BUILD_DIR/python" -maxdepth 1 -name 'wfm_writer*.so' | head -n 1)
  [ -n "$module" ] || { echo "sanitizers: no module built" >&2; return 1; }
  # The interpreter itself is not instrumented: the ASan runtime must be the
  # first library loaded, and the interpreter's own allocations that live
  # until exit are not leaks worth reporting, so leak detection is off here
  # (tests/python/test_leaks.py measures the module's memory instead).
  # Findings are fatal; halt_on_error matters for UBSan, whose default is to
  # print and go on.
  local preload
  preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
  LD_PRELOAD="$preload" \
    ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    PYTHONPATH="$(dirname "$module"):python${PYTHONPATH:+:$PYTHONPATH}" \
    WFM_SANITIZED=1 \
    "$PY" -m pytest -q -p no:cacheprovider tests/python
  echo "sanitizers: Python suite built and run in $((SECONDS - t0)) s"
}

case "$WHAT" in
  c) run_c ;;
  python) run_python ;;
  all) run_c; run_python ;;
  *) echo "usage: $0 [c|python|all]" >&2; exit 2 ;;
esac
