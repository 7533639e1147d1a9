"""The module's shared object exports the C interface and its init function."""

import ctypes
from importlib import metadata
import re
import shutil
import subprocess

import pytest

import kestrix.wfm as wfm
import wfm_writer
from helpers import HEADER


def header_functions() -> set[str]:
    text = HEADER.read_text()
    return set(re.findall(r"^WFM_API\b[^;(]*?\b(\w+)\s*\(", text, re.MULTILINE))


def test_header_declares_the_interface():
    names = header_functions()
    assert {"wfm_writer_create", "wfm_kw_decode", "wfm_kw_check_standard",
            "wfm_compose_spans", "wfm_draw_range", "write_blue_header"} <= names
    assert len(names) == 39  # 29, and the 10 of the recording story


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_exports_exactly_the_interface_and_the_init_function():
    listing = subprocess.run(["nm", "-D", "--defined-only", wfm_writer.__file__],
                             capture_output=True, text=True, check=True).stdout
    exported = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    assert exported == header_functions() | {"PyInit_wfm_writer"}


def test_uncalled_functions_are_callable_through_the_module():
    lib = ctypes.CDLL(wfm_writer.__file__)
    lib.wfm_kw_elem_size.restype = ctypes.c_uint64
    lib.wfm_kw_entry_size.restype = ctypes.c_uint64
    lib.wfm_kw_entry_size.argtypes = [ctypes.c_uint64, ctypes.c_uint64]
    assert lib.wfm_kw_elem_size(ord("D")) == 8
    assert lib.wfm_kw_entry_size(4, 8) == 24
    check = lib.wfm_kw_check_standard
    check.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint64]
    assert check(b"ACQTIME", ord("A"), b"12:34:56", 8) == 1
    lib.wfm_free.argtypes = [ctypes.c_void_p]
    lib.wfm_free(None)


def test_header_version_is_the_package_version():
    text = HEADER.read_text()
    parts = [re.search(rf"#define WFM_VERSION_{part} (\d+)\n", text)[1]
             for part in ("MAJOR", "MINOR", "PATCH")]
    assert re.search(r'#define WFM_VERSION "([^"]+)"', text)[1] == ".".join(parts)
    assert metadata.version("kestrix-wfm") == ".".join(parts)


@pytest.mark.parametrize("name, family, also", [
    ("FormatError", "WfmError", ValueError),
    ("ConvertError", "WfmError", ValueError),
    ("PlanError", "WfmError", ValueError),
    ("CaptureWarning", "WfmWarning", UserWarning),
    ("ConversionWarning", "WfmWarning", UserWarning),
    ("SynthWarning", "WfmWarning", UserWarning),
])
def test_the_package_exports_its_error_family(name, family, also):
    assert {name, family} <= set(wfm.__all__)
    cls = getattr(wfm, name)
    assert issubclass(cls, getattr(wfm, family)) and issubclass(cls, also)
    assert not issubclass(wfm.WfmError, Warning) and issubclass(wfm.WfmWarning, Warning)
