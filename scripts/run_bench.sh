#!/usr/bin/env bash
# make bench: build the benchmark, run it and print one table.  The Python
# columns, from the module built in the same tree, are added when it imports
# in .venv.
#   scripts/run_bench.sh [--quick] [--rounds N]
# RECORD_SIZE=512MiB sets the size the recorder benchmark pipes through (2GiB).
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${JOBS:-2}
PY=.venv/bin/python
BUILD=build  # the release preset's tree

cmake --preset release >/dev/null
# The module of this tree, built beside the benchmark, so that both sides
# measure the same code.
cmake --build --preset release -j "$JOBS" --target wfm_bench wfm_writer >/dev/null
PYPATH="$PWD/$BUILD/python"

if [ -x "$PY" ] && PYTHONPATH="$PYPATH" "$PY" -c "import wfm_writer" 2>/dev/null; then
    tsv=$(mktemp)
    trap 'rm -f "$tsv"' EXIT
    echo "C benchmark..." >&2
    "$BUILD/bench/wfm_bench" --tsv "$tsv" "$@" >/dev/null
    echo "Python benchmark (module: $(PYTHONPATH="$PYPATH" "$PY" -c 'import wfm_writer; print(wfm_writer.__file__)'))..." >&2
    PYTHONPATH="$PYPATH" "$PY" bench/bench_python.py --c-results "$tsv" "$@"
    PYTHONPATH="$PYPATH" "$PY" bench/bench_sha512.py
    echo "Recording story benchmark..." >&2
    PYTHONPATH="$PYPATH" "$PY" bench/bench_story.py "$@"
    echo "Synthesiser benchmark..." >&2
    PYTHONPATH="$PYPATH${PYPATH:+:}$PWD/python" "$PY" bench/bench_synth.py "$@"
    echo "Recorder benchmark..." >&2
    PYTHONPATH="$PYPATH" "$PY" bench/bench_record.py "${RECORD_SIZE:-2GiB}"
else
    echo "wfm_writer does not import in $PY: C figures only" >&2
    "$BUILD/bench/wfm_bench" "$@"
fi
