"""Spectrogram rows cover every sample of their range: an impulse anywhere
shows in its own row (peak and max-hold), however the range is cut."""

import numpy as np
import pytest

from kestrix.wfm.dsp import envelope, row_bounds, spectrogram, window_of


class Samples:
    """A sample source over an array, counting the samples read."""

    def __init__(self, x):
        self.x, self.read_total = x, 0

    @property
    def sample_count(self):
        return len(self.x)

    def read(self, start=0, count=None):
        out = self.x[start : start + count]
        self.read_total += len(out)
        return out


@pytest.mark.parametrize("n, start, count, rows, nfft", [
    (100_003, 0, 100_003, 7, 256),    # rows that do not divide the range, a tail past the last whole frame
    (100_003, 17, 50_000, 13, 1024),  # a range inside the capture
    (5000, 0, 5000, 4096, 64),        # rows shorter than a frame
    (1000, 990, 10, 10, 64),          # one sample per row at the very end
])
def test_an_impulse_anywhere_shows_in_its_row(n, start, count, rows, nfft):
    b = row_bounds(start, count, rows)
    positions = {start, start + count - 1, *b[1:4].tolist(), *(b[1:4] - 1).tolist(), *b[-3:-1].tolist()}
    for p in sorted(positions):
        x = np.zeros(n, np.complex64)
        x[p] = 1.0
        src = Samples(x)
        sg = spectrogram(src, start, count, rows, nfft)
        r = int(np.searchsorted(sg.bounds, p, "right")) - 1
        # some frame holds the impulse where its window is at least 0.5: |X| >= 0.5 / sum(w) = 1 / nfft
        assert sg.peak_db[r] == 0.0 and sg.max_db[r].min() >= -20 * np.log10(sg.nfft) - 0.01, p
        assert (np.delete(sg.peak_db, r) < -150).all(), p
        assert sg.covered.all() and sg.frames.min() >= 1


@pytest.mark.parametrize("window, least", [("hann", 0.5), ("blackman", 0.34), ("rect", 1.0)])
def test_every_window_keeps_each_sample_in_some_frame(window, least):
    x = np.zeros(4096, np.complex64)
    x[[0, 2047, 3072, 4095]] = 1.0  # at the ends of rows 0, 1 and 3, no two in one frame
    sg = spectrogram(Samples(x), 0, 4096, 4, 256, window=window)
    w = window_of(window, 256)
    floor = 20 * np.log10(least / w.sum()) - 0.01
    assert (sg.max_db[[0, 1, 3]].min(axis=1) >= floor).all()


def test_rows_read_their_own_samples_only():
    src = Samples(np.ones(1 << 20, np.complex64))
    spectrogram(src, 1000, 100_000, 50, 512)
    assert src.read_total <= 100_000 + 50 * 2 * 512
    sg = spectrogram(src, 0, 1 << 20, 4, 512, frames_per_row=8)  # sampled: 8 frames per row
    assert not sg.covered.any() and list(sg.frames) == [8] * 4


def test_envelope_keeps_every_sample_or_each_buckets_extremes():
    x = np.zeros(10_000, np.complex64)
    x[1234] = 0.5 - 0.25j
    src = Samples(x)
    every = envelope(src, 1230, 8, 8)
    np.testing.assert_array_equal(every["i"], x.real[1230:1238])
    env = envelope(src, 0, 10_000, 100)
    assert env["i_max"][12] == 0.5 and env["q_min"][12] == -0.25 and env["mag_max"][12] == pytest.approx(abs(x[1234]))
    assert np.count_nonzero(env["mag_max"]) == 1
