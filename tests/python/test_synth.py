"""Synthetic captures from segment plans: records, spans and annotations from
the library, signals in their samples and bands, SNR, keyed randomness."""

import ctypes
import hashlib
import json
import math
import os
import re
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
from helpers import HEADER

from kestrix.wfm import read, synth
from kestrix.wfm.synth import clib as _clib
from kestrix.wfm.cli import main

EXAMPLE = """
[capture]
fc = 1e9

[[segment]]
fs = 2.4e6
num_samples = 1000
num_samples_max = 2000
gap = 100
repeat = 2

[[segment.signal]]
kind = "qpsk"
freq_offset = 100e3
snr = 10.0
snr_mode = "ebno"
seed = 42
sps = 8

[[segment]]
fs = 2.4e6
num_samples = 500
lead = 50
lead_max = 60
repeat = 0
"""

ANNOTATION = (
    '"core:freq_lower_edge":999950000,"core:freq_upper_edge":1000250000,"core:label":"qpsk",'
    '"synvox:snr":10,"synvox:snr_mode":"ebno","synvox:sps":8,"synvox:seed":42,"synvox:pn_length":0,'
    '"synvox:pn_poly":0}'
)
EXAMPLE_META = (
    '{"global":{"core:datatype":"cf32_le","core:sample_rate":2400000,"core:version":"1.0.0",'
    '"core:description":"kestrix synvox","core:author":"kestrix synvox"},'
    '"captures":[{"core:sample_start":0,"core:frequency":1000000000}],"annotations":['
    '{"core:sample_start":0,"core:sample_count":1691,' + ANNOTATION + ","
    '{"core:sample_start":1791,"core:sample_count":1848,' + ANNOTATION + "]}"
).encode()


def plan(text: str) -> synth.Plan:
    return synth.parse(textwrap.dedent(text))


def samples(p: synth.Plan, index: int = 0, **kw: int) -> np.ndarray:
    return np.concatenate(list(synth.blocks(p, index, **kw)))


def test_records_match_the_header_layout():
    text = HEADER.read_text()
    records = {"wfm_signal": _clib.Signal, "wfm_segment": _clib.Segment, "wfm_span": _clib.Span}
    sizes = re.findall(r"sizeof\((wfm_\w+)\) == (\d+)", text)
    offsets = re.findall(r"offsetof\((wfm_(?:signal|segment|span)), (\w+)\) == (\d+)", text)
    assert len(sizes) == 3 and len(offsets) > 20
    for name, size in sizes:
        assert ctypes.sizeof(records[name]) == int(size), name
    for name, field, offset in offsets:
        assert getattr(records[name], field).offset == int(offset), (name, field)


def test_example_plan_gives_the_library_spans_and_annotations(tmp_path):
    p = plan(EXAMPLE)
    assert synth.spans(p) == [(0, 0, 0, 0, 1691, 100), (0, 1, 1791, 0, 1848, 100), (1, 0, 3739, 51, 500, 0)]
    assert synth.metadata(p) == EXAMPLE_META
    r = synth.synthesize(p, tmp_path / "ex")
    assert r.samples == 3739 + 51 + 500 and r.annotations == 2
    assert (tmp_path / "ex.sigmf-meta").read_bytes() == EXAMPLE_META
    assert sorted(f.name for f in tmp_path.iterdir()) == ["ex.sigmf-data", "ex.sigmf-meta"]


@pytest.mark.parametrize("file_type, data, meta", [
    ("raw", "c.raw", "c.raw.sigmf-meta"),
    ("csv", "c.csv", "c.csv.sigmf-meta"),
    ("sigmf", "c.sigmf-data", "c.sigmf-meta"),
    ("blue", "c.blue", None),
])
def test_every_container_holds_the_samples_and_the_library_text(tmp_path, file_type, data, meta):
    p = plan(EXAMPLE.replace("[capture]", f'[capture]\nfile_type = "{file_type}"\nsample_type = "ci16"'))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        synth.synthesize(p, tmp_path / data)
    assert sorted(f.name for f in tmp_path.iterdir()) == sorted(filter(None, [data, meta]))
    cap = read(tmp_path / data)
    assert cap.sample_count == 4290 and cap.fc == 1e9 and cap.fs == 2.4e6
    want = np.trunc(np.clip(samples(p).view(np.float32), -1, 1).astype(np.float64) * 32767)
    np.testing.assert_array_equal(np.asarray(cap.raw).reshape(-1), want)
    if meta:
        assert (tmp_path / meta).read_bytes() == synth.metadata(p)
        assert not caught
    else:  # FREQ in the header, and a warning that the annotations are lost
        assert any(k.tag == "FREQ" for k in cap.keywords)
        assert [str(w.message) for w in caught if issubclass(w.category, synth.SynthWarning)]


# one signal of each kind, alone, 1000 samples of lead and gap, no noise
KINDS = {
    "tone": 'freq_offset = 1e5',
    "noise": '',
    "pn": 'sps = 4\npn_poly = 0x13\nfreq_offset = -1e5',
    "bpsk": 'sps = 8\nfreq_offset = 2e5',
    "qpsk": 'sps = 8\nfreq_offset = -2e5',
    "chirp": 'freq_offset = -2e5\nchirp_end = 3e5',
    "bits": 'sps = 5\nbits = "1101001"',
    "symbols": 'sps = 4\nsymbols = [[1, 0], [0, 1], [-1, 0], [0.5, -0.5]]',
    "dsss": 'sps = 2\npn_poly = 0x25\nsymbol_rate = 8064.516129\nfreq_offset = 1e5',
}


def kind_plan(kind: str, extra: str = "", capture: str = "", gap: int = 1000) -> synth.Plan:
    return plan(f"""
        [capture]
        {capture}
        [[segment]]
        fs = 1e6
        lead = 1000
        num_samples = 100000
        gap = {gap}
        [[segment.signal]]
        kind = "{kind}"
        seed = 5
        """ + KINDS[kind] + "\n" + extra)


@pytest.mark.parametrize("kind", list(KINDS))
def test_signal_power_lies_in_its_samples_and_band(kind):
    p = kind_plan(kind)
    x = samples(p)
    assert len(x) == 102000
    assert not x[:1000].any() and not x[101000:].any()
    sig = x[1000:101000].astype(np.complex128)
    assert np.mean(np.abs(sig) ** 2) == pytest.approx(1.0, abs=0.03)
    ann = json.loads(synth.metadata(p))["annotations"]
    assert [(a["core:sample_start"], a["core:sample_count"], a["core:label"]) for a in ann] == [(1000, 100000, kind)]
    assert ann[0]["synvox:pn_length"] == {"pn": 15, "dsss": 31}.get(kind, 0)  # the length used
    lo, hi = ann[0]["core:freq_lower_edge"], ann[0]["core:freq_upper_edge"]
    psd = np.abs(np.fft.fft(sig)) ** 2
    f = np.fft.fftfreq(len(sig), 1e-6)
    if kind == "tone":  # zero-width band: all the power in the bin of its frequency
        assert lo == hi == 1e5 and psd[np.argmax(psd)] / psd.sum() > 0.99 and f[np.argmax(psd)] == 1e5
    elif kind == "noise":  # white: each quarter of the band holds a quarter
        quarters = [psd[(f >= a) & (f < a + 2.5e5)].sum() / psd.sum() for a in (-5e5, -2.5e5, 0, 2.5e5)]
        assert quarters == pytest.approx([0.25] * 4, abs=0.01)
    else:
        inside = psd[(f >= lo) & (f <= hi)].sum() / psd.sum()
        assert inside >= 0.7, inside


# mode, kind, snr in dB; the measured SNR follows the mode's definition
SNR_CASES = [
    ("fs", "tone", 10.0),
    ("auto", "chirp", 3.0),
    ("auto", "noise", 0.0),
    ("esno", "qpsk", 8.0),
    ("ebno", "qpsk", 6.0),
    ("auto", "bpsk", 6.0),
    ("ebno", "pn", 2.0),
    ("auto", "dsss", 12.0),
    ("esno", "bits", 4.0),
    ("fs", "symbols", -3.0),
]


@pytest.mark.parametrize("mode, kind, snr", SNR_CASES)
def test_measured_snr_follows_the_mode(mode, kind, snr):
    p = kind_plan(kind, f'snr = {snr}\nsnr_mode = "{mode}"', capture="noise_dbfs = -20.0", gap=100000)
    x = samples(p).astype(np.complex128)
    n = np.mean(np.abs(x[101000:201000]) ** 2)
    assert n == pytest.approx(0.01, rel=0.02)
    ps = np.mean(np.abs(x[1000:101000]) ** 2) - n
    s = p.segments[0].signals[0]
    sps = s.sps or 1
    measured = {"fs": ps / n, "esno": ps * sps / n}
    bits = 2 if kind == "qpsk" else 1
    measured["ebno"] = ps * 1e6 / (s.symbol_rate * n) if kind == "dsss" else measured["esno"] / bits
    if mode == "auto":
        mode = "fs" if kind in ("tone", "chirp", "noise") else "ebno"
    assert 10 * math.log10(measured[mode]) == pytest.approx(snr, abs=0.5)


def test_without_noise_snr_sets_nothing():
    a, b = (samples(kind_plan("qpsk", f"snr = {s}")) for s in (0.0, 30.0))
    np.testing.assert_array_equal(a, b)


RICH = """
[capture]
noise_dbfs = -25.0
[[segment]]
fs = 1e6
num_samples = [3000, 5000]
num_samples_max = 9000
gap = [10, 700]
lead = 33
repeat = 3
[[segment.signal]]
kind = ["qpsk", "bpsk", "pn"]
sps = 4
pn_poly = 0x13
seed = 9
freq_offset = [-1e5, 1e5]
snr = [0, 20]
[[segment.signal]]
kind = "chirp"
freq_offset = -4e5
chirp_end = [0, 4e5]
seed = 11
[[segment]]
fs = 1e6
num_samples = 2500
[[segment.signal]]
kind = "dsss"
sps = 4
pn_poly = 0x25
symbol_rate = [1000, 5000]
seed = 3
[[segment.signal]]
kind = "noise"
seed = 4
snr = -3
[[segment]]
fs = 1e6
num_samples = 1000
"""


def test_any_range_and_chunking_give_the_same_samples():
    p = plan(RICH)
    whole = samples(p, 7)
    np.testing.assert_array_equal(samples(p, 7, chunk=777), whole)
    for start, stop in ((0, 1), (4321, 12345), (len(whole) - 999, len(whole))):
        np.testing.assert_array_equal(samples(p, 7, start=start, stop=stop, chunk=500), whole[start:stop])
    assert not np.array_equal(samples(p, 8)[:1000], whole[:1000])


def test_bytes_are_pinned(tmp_path):
    """The same bytes under every NumPy this suite runs with: only integer
    arithmetic, tables and single-precision products and sums make them."""
    p = plan(RICH.replace("[capture]", '[capture]\nsample_type = "cf32"\nfile_type = "raw"'))
    synth.synthesize(p, tmp_path / "r.raw", index=2)
    data = (tmp_path / "r.raw").read_bytes()
    assert len(data) == 8 * sum(s[3] + s[4] + s[5] for s in synth.spans(p, 2))
    assert hashlib.sha256(data).hexdigest() == PINNED


PINNED = "df6b27d47371a28733604c66fca5652122b2f4b38f4ae8a4db482613fcbae54d"


def test_drawn_values_follow_the_documented_keys():
    p = plan(RICH)
    lib = _clib.library()
    for index in (0, 1, 1234):
        ann = json.loads(synth.metadata(p, index))["annotations"]
        spans = synth.spans(p, index)
        n = lib.wfm_draw_samples(9, index, 0, 0, 0x01, 3000, 5000)
        gap = lib.wfm_draw_samples(9, index, 0, 0, 0x02, 10, 700)
        # the composer then draws each repetition's length between n and 9000
        assert [s[5] for s in spans[:3]] == [gap] * 3 and spans[0][3] == 33
        assert [s[4] for s in spans[:3]] == [lib.wfm_draw_samples(9, 0, r, 0, 0x10, n, 9000) for r in range(3)]
        k = int(lib.wfm_draw_range(9, index, 0, 0, 0, 0x08, 0.0, 3.0))
        assert ann[0]["core:label"] == ["qpsk", "bpsk", "pn"][k]
        f = lib.wfm_draw_range(9, index, 0, 0, 0, 0x09, -1e5, 1e5)
        # cJSON prints 15 significant digits when they read back nearly the same
        assert ann[0]["core:freq_lower_edge"] == pytest.approx(f - 1e6 / 4 / 2, rel=1e-14)
        assert ann[0]["synvox:snr"] == pytest.approx(lib.wfm_draw_range(9, index, 0, 0, 0, 0x0A, 0.0, 20.0), rel=1e-14)
        end = lib.wfm_draw_range(11, index, 0, 0, 1, 0x0B, 0.0, 4e5)
        assert ann[1]["core:freq_upper_edge"] == pytest.approx(end, rel=1e-14)
        rate = lib.wfm_draw_range(3, index, 0, 1, 0, 0x0C, 1000.0, 5000.0)
        assert ann[6]["synvox:symbol_rate"] == pytest.approx(rate, rel=1e-14)
    labels = {json.loads(synth.metadata(p, i))["annotations"][0]["core:label"] for i in range(40)}
    assert labels == {"qpsk", "bpsk", "pn"}


MASK = (1 << 64) - 1


def philox4x64(counter: list[int], key: list[int]) -> list[int]:
    """Philox4x64-10 from its published definition."""
    c, k0, k1 = list(counter), key[0], key[1]
    for r in range(10):
        if r:
            k0, k1 = (k0 + 0x9E3779B97F4A7C15) & MASK, (k1 + 0xBB67AE8584CAA73B) & MASK
        p0, p1 = 0xD2E7470EE14C6C93 * c[0], 0xCA5A826395121157 * c[2]
        c = [(p1 >> 64) ^ c[1] ^ k0, p1 & MASK, (p0 >> 64) ^ c[3] ^ k1, p0 & MASK]
    return c


def test_stream_words_follow_the_documented_layout():
    seed, index, rep, segment, signal, stream = 42, 7, 3, 2, 1, 2
    key = [seed | index << 32, rep]
    want = []
    for block in range(3):
        want += philox4x64([block + 1, segment, signal << 8 | stream, 0], key)
    got = synth.words(seed, index, rep, segment, signal, stream, 0, 12)
    assert got.tolist() == want
    assert synth.words(seed, index, rep, segment, signal, stream, 5, 6).tolist() == want[5:11]


def test_pn_sequence_is_the_documented_recurrence():
    chips = synth.pn_chips(0x13)  # x^4 + x + 1, s[n+4] = s[n] ^ s[n+1]
    s = [1, 1, 1, 1]
    while len(s) < 15:
        s.append(s[-4] ^ s[-3])
    assert chips.tolist() == [1 - 2 * b for b in s]
    assert synth.pn_chips(0x1F) is None  # x^4+x^3+x^2+x+1 has period 5


BASE = """
[[segment]]
fs = 1e6
num_samples = 100
"""


@pytest.mark.parametrize("text, key", [
    ("[capture]\nfoo = 1\n" + BASE, "capture.foo: unknown key"),
    ('[capture]\nfile_type = "wav"\n' + BASE, "capture.file_type"),
    ("[capture]\nfc = true\n" + BASE, "capture.fc: expected a number"),
    ("[capture]\nnoise_dbfs = nan\n" + BASE, "capture.noise_dbfs: must be finite"),
    ("[capture]\nt0 = -4e10\n" + BASE, "capture.t0: -40000000000 is outside the years 1000 to 9999"),
    ("[capture]\nt0 = 1.7e12\n" + BASE, "capture.t0: 1700000000000 is outside the years 1000 to 9999 (milli"),
    ("", "segment: the plan needs at least one"),
    ("[[segment]]\nfs = 1e6\n", "segment[0].num_samples: missing"),
    ('[[segment]]\nfs = "fast"\nnum_samples = 1\n', "segment[0].fs: expected a number"),
    ("[[segment]]\nfs = 1e6\nnum_samples = -5\n", "segment[0].num_samples: must be between"),
    ("[[segment]]\nfs = 1e6\nnum_samples = 1.5\n", "segment[0].num_samples: expected an integer"),
    (BASE + "num_samples_max = 50\n", "segment[0].num_samples_max: 50 is below"),
    (BASE + "gap = [9, 3]\n", "segment[0].gap: range"),
    (BASE + "\n[[segment]]\nfs = 2e6\nnum_samples = 1\n", "segment[1].fs: 2e+06 Hz differs"),
    (BASE + "repeat = 100000000\n", "segment[0].repeat"),
    (BASE + 'repeat = 300000\n[[segment.signal]]\nkind = "tone"\n', "segment.repeat: the plan has 300000 annotations"),
    (BASE + '[[segment.signal]]\nkind = "ofdm"\n', "segment[0].signal[0].kind"),
    (BASE + "[[segment.signal]]\nsps = 4\n", "segment[0].signal[0].kind: missing"),
    (BASE + '[[segment.signal]]\nkind = "qpsk"\n', "segment[0].signal[0].sps: a qpsk signal needs sps"),
    (BASE + '[[segment.signal]]\nkind = ["tone", "bpsk"]\nsps = 0\n', "signal[0].sps: a bpsk signal"),
    (BASE + '[[segment.signal]]\nkind = "chirp"\n', "segment[0].signal[0].chirp_end: a chirp needs"),
    (BASE + '[[segment.signal]]\nkind = "tone"\nfreq_offset = 6e5\n', "signal[0].freq_offset: 600000 Hz is beyond"),
    (BASE + '[[segment.signal]]\nkind = "tone"\nsnr_mode = "ebno"\n', "signal[0].snr_mode"),
    (BASE + '[[segment.signal]]\nkind = "tone"\nsnr = [3, 1]\n', "signal[0].snr: range"),
    (BASE + '[[segment.signal]]\nkind = "tone"\nseed = 4294967296\n', "signal[0].seed"),
    (BASE + '[[segment.signal]]\nkind = "tone"\nbogus = 1\n', "segment[0].signal[0].bogus: unknown key"),
    (BASE + '[[segment.signal]]\nkind = "pn"\nsps = 2\n', "signal[0].pn_poly: missing"),
    (BASE + '[[segment.signal]]\nkind = "pn"\nsps = 2\npn_poly = 0x1F\n', "does not give a maximal-length"),
    (BASE + '[[segment.signal]]\nkind = "pn"\nsps = 2\npn_poly = 0x13\npn_length = 16\n', "signal[0].pn_length"),
    (BASE + '[[segment.signal]]\nkind = "dsss"\nsps = 2\npn_poly = 0x13\n', "signal[0].symbol_rate"),
    (BASE + '[[segment.signal]]\nkind = "bits"\nsps = 2\nbits = "012"\n', "signal[0].bits"),
    (BASE + '[[segment.signal]]\nkind = "symbols"\nsps = 2\n', "signal[0].symbols"),
    ("[[segment]\n", "not valid TOML"),
])
def test_plan_errors_name_the_key(text, key):
    with pytest.raises(synth.PlanError) as e:
        synth.parse(text, source="p.toml")
    assert str(e.value).startswith("p.toml: ") and key in str(e.value)


@pytest.mark.parametrize("text, says", [
    (BASE + '[[segment.signal]]\nkind = ["qpsk", "8psk"]\nsps = 4\n',
     "signal[0].kind: '8psk' is not one of tone,"),
    (BASE + '[[segment.signal]]\nkind = "tone"\nfreq_ofset = 1e3\n',
     "signal[0].freq_ofset: unknown key (did you mean 'freq_offset'?)"),
    (BASE + '[[segment.signals]]\nkind = "tone"\n', "segment[0].signals: unknown key (did you mean 'signal'?)"),
    (BASE.replace("[[segment]]", "[[segments]]"), "segments: unknown key (did you mean 'segment'?)"),
    ('[capture]\nsample_type = "ci61"\n' + BASE, "got a string ('ci61') (did you mean 'ci16'?)"),
    ('[[segment]]\nfs = 1e6\nnum_sample = 100\n', "num_samples: missing ('num_sample' is given: misspelt?)"),
    (BASE + '[[segment.signal]]\nkind = "tone"\nsnr_mode = "ebn0"\n', "(did you mean 'ebno'?)"),
    (BASE + "num_samples_max = 50\n", "num_samples_max: 50 is below num_samples (100)"),
    (BASE + '[[segment.signal]]\nkind = "qpsk"\nsps = 0\n', "needs sps of at least 1, got 0"),
])
def test_plan_errors_name_the_value_and_the_nearest_key(text, says):
    with pytest.raises(synth.PlanError, match=re.escape(says)):
        synth.parse(text, source="p.toml")


def test_example_plan_renders_as_printed(tmp_path, capsys):
    """wfm synth --example > scene.toml, then render it: the plan teaches by
    working, and its comments do not break it."""
    assert main(["synth", "--example"]) == 0
    text = capsys.readouterr().out
    assert text.count("#") > 20 and "num_samples_max" in text
    (tmp_path / "scene.toml").write_text(text)
    assert main(["synth", str(tmp_path / "scene.toml"), "-o", str(tmp_path / "scene"), "--index", "3",
                 "--progress"]) == 0
    cap = read(tmp_path / "scene.sigmf-data")
    err = capsys.readouterr().err
    assert "rendering: 100%" in err and "14.4k/14.4k" in err and "sample/s" in err  # count and rate
    assert cap.sample_type == "ci16" and len(cap.annotations) == 3  # two bursts and a chirp


@pytest.mark.parametrize("name, container, files", [
    ("s.raw", "raw", ["s.raw", "s.raw.sigmf-meta"]),
    ("s.csv", "csv", ["s.csv", "s.csv.sigmf-meta"]),
    ("s.blue", "blue", ["s.blue"]),
    ("s.sigmf-meta", "sigmf", ["s.sigmf-data", "s.sigmf-meta"]),
    ("s", "sigmf", ["s.sigmf-data", "s.sigmf-meta"]),  # no suffix: the plan's container
])
def test_synth_output_suffix_decides_the_container(tmp_path, capsys, name, container, files):
    (tmp_path / "p.toml").write_text(BASE)
    assert main(["synth", str(tmp_path / "p.toml"), "-o", str(tmp_path / name)]) == 0
    assert sorted(os.listdir(tmp_path)) == sorted(files + ["p.toml"])
    assert read(tmp_path / files[0]).container == container
    assert main(["synth", str(tmp_path / "p.toml"), "-o", str(tmp_path / "s.sigmf")]) == 2
    assert "writes no SigMF archive" in capsys.readouterr().err


def test_cli_synth_and_its_errors(tmp_path, capsys):
    (tmp_path / "ex.toml").write_text(EXAMPLE)
    (tmp_path / "bad.toml").write_text(BASE + '[[segment.signal]]\nkind = "qpsk"\n')
    out = tmp_path / "o"
    assert main(["synth", str(tmp_path / "ex.toml"), "-o", str(out), "--index", "4"]) == 0
    assert "4290 samples, 2 annotations" in capsys.readouterr().out
    assert (tmp_path / "o.sigmf-meta").read_bytes() == synth.metadata(synth.load(tmp_path / "ex.toml"), 4)
    assert main(["synth", str(tmp_path / "ex.toml"), "-o", str(out)]) == 2
    assert "exists" in capsys.readouterr().err
    assert main(["synth", str(tmp_path / "bad.toml"), "-o", str(tmp_path / "b")]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "bad.toml: segment[0].signal[0].sps" in err
    assert not list(tmp_path.glob("b.*"))


@pytest.mark.skipif(bool(os.environ.get("WFM_SANITIZED")), reason="sanitizer shadow memory inflates RSS")
def test_long_capture_renders_in_bounded_memory(tmp_path):
    """2e7 samples (160 MB as complex64) render within a small, fixed budget."""
    text = """
    [capture]
    file_type = "raw"
    sample_type = "ci8"
    noise_dbfs = -30
    [[segment]]
    fs = 1e6
    num_samples = 20000000
    [[segment.signal]]
    kind = "qpsk"
    sps = 4
    """
    (tmp_path / "long.toml").write_text(textwrap.dedent(text))
    code = (
        "import resource, sys\n"
        "from kestrix.wfm import synth\n"
        "p = synth.load(sys.argv[1])\n"
        "list(synth.blocks(p, stop=1))  # tables and imports before the baseline\n"
        "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        "r = synth.synthesize(p, sys.argv[2])\n"
        "print(r.samples, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)\n"
    )
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "long.toml"), str(tmp_path / "l.raw")],
                         capture_output=True, text=True, check=True).stdout.split()
    assert int(out[0]) == 20000000
    assert int(out[1]) < 64 * 1024, f"peak resident memory grew by {int(out[1]) // 1024} MiB"
    assert (tmp_path / "l.raw").stat().st_size == 40000000
