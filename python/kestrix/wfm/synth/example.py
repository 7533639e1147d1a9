"""The plan that ``wfm synth --example`` prints: every kind of key, each
explained, and it renders as it stands."""

EXAMPLE = '''\
# scene.toml: a segment plan. `wfm synth scene.toml -o scene` renders capture 0,
# `wfm dataset scene.toml --count 100 -o ds` renders captures 0..99.
# A value written [lo, hi] is drawn anew for every capture index.

[capture]                   # every key optional
file_type = "sigmf"         # sigmf (default), raw, csv, blue
sample_type = "ci16"        # cf32 (default), cf64, ci32, ci16, ci8
fc = 915e6                  # centre frequency in Hz; absent or 0: not stated
noise_dbfs = -30.0          # mean |n|^2 of the complex noise floor; absent: no noise
headroom = 6.0              # dB of backoff, as the writer's headroom

# A noise-only lead-in of 1000 samples.
[[segment]]
fs = 2.4e6                  # Hz; every segment has the same rate
num_samples = 1000

# Bursts: two per capture, each followed by a gap.
[[segment]]
fs = 2.4e6
num_samples = [2000, 4000]  # [lo, hi]: n drawn once per capture
num_samples_max = 8000      # and then each repetition's length between n and 8000
gap = [100, 500]            # gap and lead take a range and a *_max key likewise
repeat = 2                  # spans of this segment

[[segment.signal]]
kind = ["qpsk", "bpsk"]     # tone noise pn bpsk qpsk chirp bits symbols dsss; a list: one drawn per capture
sps = 8                     # samples per symbol (bpsk, qpsk, pn, bits, symbols, dsss)
freq_offset = [-200e3, 200e3]  # Hz from fc
snr = [5.0, 15.0]           # dB, in the snr_mode's terms
snr_mode = "ebno"           # auto, fs, ebno, esno
seed = 42                   # keys every draw and every sample of this signal

# A chirp over the whole third segment.
[[segment]]
fs = 2.4e6
num_samples = 4096
lead = 256                  # noise before the signal starts, inside the span

[[segment.signal]]
kind = "chirp"
freq_offset = -500e3        # start frequency in Hz
chirp_end = 500e3           # end frequency in Hz
snr = 20.0
seed = 7
'''
