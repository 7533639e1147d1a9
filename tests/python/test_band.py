"""A frequency band taken out of a capture: what stays in it, what is
filtered out, where its samples lie in time, and the metadata moved to
them through convert()."""

import json
import warnings

import numpy as np
import pytest
import wfm_writer

from kestrix.wfm import ConvertError, convert, read
from kestrix.wfm.convert import band_capture
from kestrix.wfm.dsp.band import band_blocks, band_plan

FS = 1e6


def tones(n, *freqs_amps, start=0):
    t = np.arange(n) + start
    return sum(a * np.exp(2j * np.pi * f / FS * t) for f, a in freqs_amps).astype(np.complex64)


def band_of(x, first, count, plan, block=1 << 18, origin=None):
    def read_x(s, n):
        return x[s : s + n]
    return np.concatenate(list(band_blocks(read_x, len(x), first, count, plan, block, origin)))


@pytest.mark.parametrize("baseband", [False, True])
@pytest.mark.parametrize("centre, width", [(100e3, 20e3), (-350e3, 100e3), (0.0, 400e3), (1e3, 2e3)])
def test_the_band_is_kept_flat_and_the_rest_is_gone(baseband, centre, width):
    plan = band_plan(FS, centre, width, baseband=baseband)
    inside = centre + 0.4 * width
    outside = centre - width  # half a width past the lower edge
    x = tones(200_000, (inside, 0.5), (outside, 0.5))
    y = band_of(x, 60_000, 80_000, plan)
    assert len(y) == plan.out_count(80_000)
    d = plan.decimation
    assert d == (max(1, int(FS // (1.25 * width))) if baseband else 1)
    # what stays is the tone inside, at its own phase, at the band's rate and frequency
    k = np.arange(len(y)) * d + 60_000
    shift = centre if baseband else 0.0
    want = 0.5 * np.exp(2j * np.pi * inside / FS * k) * np.exp(-2j * np.pi * shift / FS * (k - 60_000))
    assert np.max(np.abs(y - want)) < 0.5 * 10 ** (-85 / 20)


def test_edges_and_time_stay_where_they_were():
    """A burst keeps its first sample: the filter is centred, and its reach
    past the range reads the capture's own samples."""
    x = np.zeros(100_000, np.complex64)
    x[40_000:60_000] = tones(20_000, (200e3, 1.0), start=40_000)
    for baseband in (False, True):
        plan = band_plan(FS, 200e3, 40e3, baseband=baseband)
        d = plan.decimation
        y = np.abs(band_of(x, 30_000, 40_000, plan))
        half = np.flatnonzero(y > 0.5)
        assert half[0] * d + 30_000 == pytest.approx(40_000, abs=d)
        whole = np.abs(band_of(x, 0, 100_000, plan))
        np.testing.assert_allclose(y, whole[30_000 // d : 30_000 // d + len(y)], atol=1e-6)


def test_blocks_and_pieces_join_up():
    rng = np.random.default_rng(1)
    x = (rng.standard_normal(300_000) + 1j * rng.standard_normal(300_000)).astype(np.complex64)
    plan = band_plan(FS, 123_456.0, 7_000.0, baseband=True)
    d = plan.decimation
    whole = band_of(x, 0, 300_000, plan)
    for block in (997, 1 << 16):
        np.testing.assert_allclose(band_of(x, 0, 300_000, plan, block), whole, atol=1e-6)
    cut = 100 * d
    pieces = np.concatenate([band_of(x, 0, cut, plan, origin=0), band_of(x, cut, 300_000 - cut, plan, origin=0)])
    np.testing.assert_allclose(pieces, whole, atol=1e-6)


@pytest.mark.parametrize("centre, width, why", [
    (0.0, 0.0, "above its lower edge"),
    (0.0, -5.0, "above its lower edge"),
    (450e3, 200e3, "past the capture's span"),
    (float("nan"), 1e3, "finite"),
])
def test_a_band_that_cannot_be_taken_is_refused(centre, width, why):
    with pytest.raises(ValueError, match=why):
        band_plan(FS, centre, width, baseband=True)


# -- through convert() ---------------------------------------------------------------

FC = 433.92e6


@pytest.fixture
def story(tmp_path):
    """A ci16 recording at FC with a gap at 40000 (1000 samples lost), and
    annotations inside, outside and across the band 433.99..434.01 MHz."""
    path = tmp_path / "rec.sigmf-data"
    w = wfm_writer.Writer(str(path), FS, file_type="sigmf", sample_type="ci16", fc=FC, t0=1.7e9)
    w.write(tones(40_000, (80e3, 0.4)))
    w.mark_gap(1000)
    w.write(tones(40_000, (80e3, 0.4), start=41_000))
    w.add_annotation(20_000, 5_000, label="in", freq_lower=FC + 75e3, freq_upper=FC + 85e3)
    w.add_annotation(30_000, 100, label="out", freq_lower=FC - 300e3, freq_upper=FC - 200e3)
    w.add_annotation(60_001, 3, label="everywhere")
    w.close()
    return path


def test_band_at_baseband_carries_its_story(story, tmp_path):
    cap = read(str(story))
    band = band_capture(cap, FC + 70e3, FC + 90e3, start=10_000, count=60_000, baseband=True)
    out = tmp_path / "band.sigmf-data"
    with pytest.warns(UserWarning, match="1 annotations outside the band"):
        r = convert(band, str(out), sha512=True)
        for note in band.notes:
            warnings.warn(note)
    assert r.samples == 1500 and r.exact  # 60000 / 40, as 25 kHz holds 1.25 times 20 kHz
    doc = json.loads(out.with_suffix(".sigmf-meta").read_text())
    assert doc["global"]["core:sample_rate"] == 25_000
    assert doc["captures"] == [
        {"core:sample_start": 0, "core:global_index": 10_000 // 40, "core:datetime": "2023-11-14T22:13:20.010000Z",
         "core:frequency": FC + 80e3},
        {"core:sample_start": 750, "core:global_index": 41_000 // 40, "core:datetime": "2023-11-14T22:13:20.041000Z",
         "core:frequency": FC + 80e3},
    ]
    assert [(a["core:label"], a["core:sample_start"], a.get("core:sample_count")) for a in doc["annotations"]] == [
        ("in", 250, 125), ("everywhere", 1250, 1)]
    import sigmf
    sigmf.SigMFFile(metadata=doc).validate()
    y = read(str(out)).samples
    assert np.max(np.abs(np.abs(y) - 0.4)) < 2e-3  # the tone, at 0 Hz now


def test_band_in_place_keeps_rate_centre_and_samples(story, tmp_path):
    cap = read(str(story))
    band = band_capture(cap, FC + 40e3, FC + 120e3)
    assert (band.sample_count, band.fs, band.fc, band.t0) == (cap.sample_count, FS, FC, cap.t0)
    assert band.captures == cap.captures and len(band.annotations) == 2
    r = convert(band, str(tmp_path / "b.sigmf-data"), sample_type="ci16")
    assert r.samples == cap.sample_count and not r.exact
    np.testing.assert_allclose(read(r.path).samples[5000:-5000], cap.samples[5000:-5000], atol=2e-4)


def test_bands_that_cannot_be_taken_say_why(story, tmp_path):
    cap = read(str(story))
    with pytest.raises(ConvertError, match="span"):
        band_capture(cap, FC + 400e3, FC + 600e3)
    with pytest.raises(ConvertError, match="within the 80000"):
        band_capture(cap, FC, FC + 1e3, start=79_999, count=2)
    retuned = tmp_path / "retuned.sigmf-data"
    w = wfm_writer.Writer(str(retuned), FS, file_type="sigmf", sample_type="cf32", fc=FC)
    w.write(tones(1000, (0, 0.1)))
    w.add_capture(fc=FC + 1e6)
    w.write(tones(1000, (0, 0.1)))
    w.close()
    with pytest.raises(ConvertError, match="crosses a retune"):
        band_capture(read(str(retuned)), FC - 1e3, FC + 1e3)
    assert band_capture(read(str(retuned)), FC + 1e6 - 1e3, FC + 1e6 + 1e3, start=1000).fc == FC + 1e6


@pytest.mark.parametrize("endian", ["le", "be"])
def test_a_blue_band_keeps_its_keywords_in_their_byte_order(tmp_path, endian):
    src = tmp_path / "src.blue"
    with wfm_writer.Writer(str(src), FS, file_type="blue", sample_type="ci16", endian=endian, fc=FC) as w:
        w.add_keyword("GAIN", "L", 12345)
        w.write(tones(50_000, (80e3, 0.4)))
    band = band_capture(read(str(src)), FC + 70e3, FC + 90e3, baseband=True)
    out = read(convert(band, str(tmp_path / "band.blue")).path)
    assert out.endian == endian
    assert [(k.tag, k.value) for k in out.keywords] == [("FREQ", "434000000"), ("FREQ", FC + 80e3), ("GAIN", 12345)]
    assert np.max(np.abs(np.abs(out.samples[100:-100]) - 0.4)) < 2e-3
