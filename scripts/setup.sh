#!/usr/bin/env bash
# Installs what the build and the tests need, only when it is missing:
# Debian packages through apt-get and the Python environments in .venv
# (newest NumPy 2) and .venv-np1 (NumPy 1.26, the oldest C interface the
# module targets).  Safe to run again; it does nothing when all is present.
#
#   setup.sh        everything `make test` runs
#   setup.sh demo   only what `make demo` runs: the compiler, cJSON and .venv
#                   with what builds and runs the package
set -euo pipefail
cd "$(dirname "$0")/.."

MODE="${1:-test}"
DEB_PACKAGES=(g++ make cmake pkg-config libcjson-dev python3-dev python3-venv)
[ "$MODE" = demo ] || DEB_PACKAGES+=(binutils libgtest-dev clang-14 libclang-rt-14-dev)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

PYTHON="${PYTHON:-python3}"

# The requirement files a file names with -r, and itself: what its stamp holds.
requirements_text() {
  local req="$1" inc
  for inc in $(sed -n 's/^-r[[:space:]]*//p' "$req"); do
    requirements_text "$(dirname "$req")/$inc"
  done
  cat "$req"
}

# make_venv DIR REQUIREMENTS [ALSO_ENOUGH]: (re)creates DIR when its
# requirements changed; a stamp of ALSO_ENOUGH (a superset) counts as met.
make_venv() {
  local dir="$1" req="$2" also="${3:-}" stamp="$1/.wfm-requirements"
  if [ -x "$dir/bin/python" ] && [ -f "$stamp" ]; then
    cmp -s <(requirements_text "$req") "$stamp" && return 0
    [ -n "$also" ] && cmp -s <(requirements_text "$also") "$stamp" && return 0
  fi
  echo "setup: preparing $dir from $req"
  [ -x "$dir/bin/python" ] || "$PYTHON" -m venv "$dir"
  "$dir/bin/python" -m pip install -q --upgrade pip
  "$dir/bin/python" -m pip install -q -r "$req"
  requirements_text "$req" >"$stamp"
}

if [ "$MODE" = demo ]; then
  make_venv .venv scripts/requirements-demo.txt scripts/requirements.txt
else
  make_venv .venv scripts/requirements.txt
  make_venv .venv-np1 scripts/requirements-np1.txt
fi
