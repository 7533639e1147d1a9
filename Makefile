# make demo: set up and build only what the main example runs, and run it.
# make test: set up, build and run every test suite.
# Build trees are the presets of CMakePresets.json: release (build/),
# sanitizers (build-rel-asan/), fuzz (build-rel-fuzz/); the wheel builds in
# build-py/ through pyproject.toml.
BUILD   := build
JOBS    ?= 2
VENV    := .venv
VENV1   := .venv-np1
PY      := $(VENV)/bin/python
PY1     := $(VENV1)/bin/python
WHEELS  := $(BUILD)/wheel

.PHONY: all setup setup-demo build ctest wheel wheel-test install pytest test demo bench clean sanitize fuzz-smoke fuzz

all: build

setup:
	bash scripts/setup.sh

setup-demo:
	bash scripts/setup.sh demo

build: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

ctest: build
	ctest --preset release -j $(JOBS)

# One wheel, built against NumPy 2 in .venv, installed into both
# environments: the second one runs it under NumPy 1.  auditwheel bundles
# the shared libraries it needs beyond the interpreter's (cJSON), so the
# wheel installs on a machine without them.
wheel: setup
	rm -rf $(WHEELS) $(WHEELS)-linked
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip wheel --no-build-isolation --no-deps -w $(WHEELS)-linked .
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(VENV)/bin/auditwheel repair -w $(WHEELS) $(WHEELS)-linked/kestrix_wfm-*.whl

# The repaired wheel in a fresh virtual environment of its own.
wheel-test: wheel
	$(PY) -P -m pytest tests/packaging

install: wheel
	$(PY) -m pip install --no-deps --force-reinstall $(WHEELS)/kestrix_wfm-*.whl
	$(PY1) -m pip install --no-deps --force-reinstall $(WHEELS)/kestrix_wfm-*.whl

pytest: install
	$(PY) -P -m pytest tests/python
	$(PY1) -P -m pytest tests/python

# ASan/UBSan builds of the C suite and of the module under the Python suite.
sanitize: setup
	bash scripts/run_sanitizers.sh

# A few seconds per fuzz target with a fixed seed, so the targets stay built.
fuzz-smoke: setup install
	bash scripts/run_fuzz.sh 15

fuzz: setup install
	bash scripts/run_fuzz.sh

test: ctest pytest wheel-test sanitize fuzz-smoke

# The package built from this tree into .venv alone: no C tests, no second
# environment, no repaired wheel.
demo: setup-demo
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation --no-deps --force-reinstall .
	$(PY) -m kestrix.wfm demo demo-out

# Throughput against the fwrite floor, the scalar reference, NumPy and fprintf.
bench: build
	JOBS=$(JOBS) bash scripts/run_bench.sh

clean:
	rm -rf $(BUILD) build-py build-rel-asan build-rel-fuzz demo-out
