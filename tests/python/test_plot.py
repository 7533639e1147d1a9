"""wfm plot: every sample is in the picture (a short burst in a long
capture shows), a range as in convert, annotations and segments drawn, and
the image format the output's suffix names."""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("matplotlib")
from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

import kestrix.wfm as wfm_pkg  # noqa: E402
from kestrix.wfm import read  # noqa: E402
from kestrix.wfm.cli.plot import figure  # noqa: E402

PKG_ROOT = Path(wfm_pkg.__file__).resolve().parents[2]
FS = 1e6
BURST_AT, BURST_LEN = 4_991_000, 8000  # 8 ms at 1 MHz


def wfm(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PKG_ROOT), os.environ.get("PYTHONPATH", "")]))
    p = subprocess.run([sys.executable, "-m", "kestrix.wfm", *map(str, args)], capture_output=True, text=True, env=env)
    return p.returncode, p.stdout, p.stderr


@pytest.fixture(scope="module")
def long_capture(tmp_path_factory):
    """10^7 samples of noise with an 8 ms tone burst 60 dB above it, ci16, an
    annotation on the burst and a second capture segment."""
    d = tmp_path_factory.mktemp("plot")
    n = 10**7
    rng = np.random.default_rng(3)
    iq = rng.standard_normal((n, 2)) * (0.0005 / np.sqrt(2))  # noise power 0.0005^2
    k = np.arange(BURST_LEN)
    iq[BURST_AT : BURST_AT + BURST_LEN, 0] += 0.5 * np.cos(2 * np.pi * 0.25 * k)  # 0.5^2: +60 dB
    iq[BURST_AT : BURST_AT + BURST_LEN, 1] += 0.5 * np.sin(2 * np.pi * 0.25 * k)
    (d / "long.sigmf-data").write_bytes(np.round(iq * 32767).astype("<i2").tobytes())
    meta = {
        "global": {"core:datatype": "ci16_le", "core:sample_rate": FS, "core:version": "1.0.0"},
        "captures": [{"core:sample_start": 0, "core:frequency": 1e8},
                     {"core:sample_start": 6_000_000, "core:frequency": 1e8}],
        "annotations": [{"core:sample_start": BURST_AT, "core:sample_count": BURST_LEN, "core:label": "tone",
                         "core:freq_lower_edge": 1e8 + 240e3, "core:freq_upper_edge": 1e8 + 260e3}],
    }
    (d / "long.sigmf-meta").write_text(json.dumps(meta))
    return d / "long.sigmf-data"


def test_a_short_burst_in_a_long_capture_shows(long_capture):
    cap = read(str(long_capture))
    with np.errstate(all="ignore"):
        fig = figure(cap, 0, cap.sample_count, 1024, Figure, FigureCanvasAgg)
    psd_ax, sg_ax = fig.axes[:2]
    img = np.asarray(sg_ax.images[0].get_array())
    rows = img.max(axis=1)
    hot = int(np.argmax(rows))
    t0, t1 = sg_ax.images[0].get_extent()[2:]
    row_t = t0 + (t1 - t0) * (hot + 0.5) / img.shape[0]
    assert abs(row_t - (BURST_AT + BURST_LEN / 2) / FS) < (t1 - t0) / img.shape[0]
    assert rows[hot] > np.median(rows) + 40
    assert abs(np.argmax(img[hot]) - img.shape[1] * 0.75) <= 1  # +fs/4
    mean_line, max_line = (np.asarray(line.get_ydata()) for line in psd_ax.lines[:2])
    assert max_line.max() > np.median(max_line) + 40
    assert mean_line.max() > np.median(mean_line) + 10  # 8 ms of 10 s still lifts the mean
    # the annotation box and the second segment's line are drawn
    boxes = [p for p in sg_ax.patches]
    assert len(boxes) == 1 and boxes[0].get_y() == pytest.approx(BURST_AT / FS)
    assert boxes[0].get_x() == pytest.approx(100.24) and boxes[0].get_width() == pytest.approx(0.02)
    assert [t.get_text() for t in sg_ax.texts] == ["tone"]
    assert [line.get_ydata()[0] for line in sg_ax.lines] == [pytest.approx(6.0)]


@pytest.mark.parametrize("name, magic", [("p.png", b"\x89PNG\r\n\x1a\n"), ("p.svg", b"<?xml"), ("p.PDF", b"%PDF-")])
def test_the_suffix_names_the_format_and_a_range_is_drawn(long_capture, tmp_path, name, magic):
    rc, out, err = wfm("plot", long_capture, "-o", tmp_path / name, "--start", "4.9s", "--count", "200ms")
    assert rc == 0, err
    assert out == f"{tmp_path / name}: PSD and spectrogram of 200000 samples\n"
    assert (tmp_path / name).read_bytes()[: len(magic)] == magic
    assert os.listdir(tmp_path) == [name]


@pytest.mark.parametrize("args, message", [
    (["-o", "p.xyz"], "name an image file ending in one of ."),
    (["-o", "p.png", "--start", "20s"], "past the end"),
    (["-o", "p.png", "--start", "x"], "is not a sample count or a time"),
])
def test_bad_plot_requests_are_one_line(long_capture, tmp_path, args, message):
    rc, out, err = wfm("plot", long_capture, *[tmp_path / a if a.startswith("p.") else a for a in args])
    assert rc == 2 and message in err and len(err.strip().splitlines()) == 1
    assert os.listdir(tmp_path) == []
