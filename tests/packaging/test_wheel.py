"""The repaired wheel installs into a fresh virtual environment and works
there without the system's cJSON."""

import os
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
WHEELS = ROOT / "build" / "wheel"

USE = r"""
import sys
from importlib import metadata
import numpy as np
import kestrix.wfm as k
import wfm_writer

x = (np.arange(64) / 64 - 0.5 + 0.25j).astype(np.complex64)
with k.Writer("t.sigmf-data", 1e6, "sigmf", "ci16", fc=2e8) as w:
    assert w.write(x) == 64
cap = k.read("t.sigmf-meta")
q = np.trunc(x.view(np.float32).astype(np.float64) * 32767) / 32767
assert np.array_equal(cap.samples.view(np.float32), q.astype(np.float32))
assert (cap.fs, cap.fc, cap.sample_type) == (1e6, 2e8, "ci16")
print(k.__version__, metadata.version("kestrix-wfm"), metadata.metadata("kestrix-wfm")["License"])
print(wfm_writer.__file__)
"""


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    wheels = sorted(WHEELS.glob("kestrix_wfm-*.whl"))
    assert len(wheels) == 1, f"expected one repaired wheel in {WHEELS} (run 'make wheel'), found {wheels}"
    assert "manylinux" in wheels[0].name, f"{wheels[0].name} was not repaired"
    env_dir = tmp_path_factory.mktemp("fresh") / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", env_dir], check=True)
    # this environment's pip installs into the fresh one; NumPy comes from the index
    subprocess.run(
        [sys.executable, "-m", "pip", "--python", env_dir / "bin" / "python", "install", "-q",
         "--disable-pip-version-check", "--no-input", wheels[0]],
        check=True,
    )
    return env_dir


def run(env_dir, *args, cwd):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "LD_"))}
    return subprocess.run(
        [*args], cwd=cwd, env=env, capture_output=True, text=True, check=True
    ).stdout


def test_the_module_links_its_bundled_cjson(venv, tmp_path):
    site = next((venv / "lib").glob("python3*/site-packages"))
    (module,) = site.glob("wfm_writer*.so")
    lines = run(venv, "ldd", module, cwd=tmp_path).splitlines()
    cjson = [ln.split() for ln in lines if "cjson" in ln]
    assert len(cjson) == 1, lines
    name, _, where, *_ = cjson[0]
    assert name != "libcjson.so.1", "still needs the system's libcjson"
    assert Path(where).resolve().is_relative_to(site.resolve()), where
    needed = run(venv, "readelf", "-d", module, cwd=tmp_path)
    assert "libcjson.so" not in needed.replace(name, "")


def test_writes_and_reads_a_capture_and_states_its_version(venv, tmp_path):
    out = run(venv, venv / "bin" / "python", "-c", USE, cwd=tmp_path).splitlines()
    version = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    assert out[0] == f"{version} {version} MIT"
    assert Path(out[1]).resolve().is_relative_to(venv.resolve())
    assert run(venv, venv / "bin" / "wfm", "--version", cwd=tmp_path).strip() == f"wfm {version}"
    info = run(venv, venv / "bin" / "wfm", "info", "t.sigmf-data", cwd=tmp_path)
    assert "ci16" in info and "64" in info
