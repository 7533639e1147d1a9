"""A typical caller, type-checked with mypy --strict."""

import numpy as np

import wfm_writer
from kestrix.wfm import ConversionResult, Writer, convert, read, write_blue_header


def capture(path: str) -> tuple[int, float, bool]:
    with Writer(path, 2.4e6, file_type="blue", sample_type="ci16", endian="be",
                fc=915e6, t0=1.7e9) as w:
        n = w.write(np.zeros(64, np.complex64))
        w.track_clipping()
        w.add_keyword("COMMENT", "A", "demo")
        w.add_keyword("GAIN", "D", [1.0, 2.0])
        w.flush()
        peak: float = w.peak_dbfs
        clipped: bool = w.clipped
    write_blue_header(path + ".hdr", 2.4e6, sample_type="ci8", total=n)
    other: wfm_writer.Writer = Writer(path, 1e6, sidecar=False, release_gil=True,
                                      rounding="nearest")
    other.destroy()
    return n, peak, clipped


def copy_exactly(src: str, dst: str) -> int:
    with Writer(dst, 1e6, sample_type="ci16", sidecar=False) as w:
        return w.write_stored(read(src).raw)


def piece(src: str, dst: str) -> ConversionResult:
    return convert(src, dst, start="1.5s", count=1000, sample_type="ci16", headroom="auto")


def story(dst: str) -> int:
    x = np.zeros(16, np.complex64)
    with Writer(dst, 1e6, file_type="sigmf", checkpoint=1.0, durable=True) as w:
        w.set_global_field("core:author", "Ada")
        w.set_global_field("core:geolocation", {"type": "Point", "coordinates": [1.5, 52.0]})
        w.write(x)
        w.add_capture(fc=920e6, metadata={"lab:gain_db": 20})
        w.add_annotation(0, 16, label="burst", freq_lower=919e6, freq_upper=921e6)
        w.mark_gap(100)
        w.checkpoint()
        lost: int = w.samples_lost
    return lost + sum(s.global_index for s in read(dst).segments)
