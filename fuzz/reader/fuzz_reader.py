"""Mutation fuzzer for the capture reader and `wfm info`.

Seeds are captures the writer makes in every container, wire type and byte
order (plus detached headers, bare .cf32 and .npy files, annotated SigMF,
headerless files named by type, other tools' datatypes, a SigMF archive);
each run mutates one of them, bytes or structure (BLUE header fields and
keyword records, metadata JSON members, CSV lines, .npy headers, which
files exist and what kind of file each is), and puts it through read(),
slicing, blocks(), `wfm info` and `wfm info --json --peak` in a worker
process with an address-space limit and a time limit per input.

Allowed outcomes: a read whose slices, blocks and samples agree, a
FormatError, CaptureWarning, and `wfm` exiting 0 or 1 with one line per
error. Anything else is a finding: another exception, another warning, a
crash or signal, a hang, memory exhaustion, output that is not strict
JSON, a file read from outside the capture's folder.

    fuzz_reader.py --seconds N [--seed S]    fuzz; findings go to WORK/findings
    fuzz_reader.py --replay FILE...          run saved cases, report findings

A case file holds the files of one input: see pack() and unpack().
"""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import io
import json
import os
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import traceback
import warnings
from typing import Any

MAGIC = b"WFMCASE1"
REGULAR, FIFO, DEVZERO, DIRECTORY = range(4)
KINDS = ("regular", "fifo", "devzero", "directory")

# -- case files -----------------------------------------------------------------------------


def pack(files: list[tuple[str, int, bytes]]) -> bytes:
    """Entries (name, kind, data); the first one names the path given to the reader."""
    out = [MAGIC]
    for name, kind, data in files:
        nb = name.encode()
        out.append(struct.pack("<HBI", len(nb), kind, len(data)) + nb + data)
    return b"".join(out)


def unpack(blob: bytes) -> list[tuple[str, int, bytes]]:
    if not blob.startswith(MAGIC):
        raise ValueError("not a case file")
    pos, files = len(MAGIC), []
    while pos + 7 <= len(blob):
        nlen, kind, dlen = struct.unpack_from("<HBI", blob, pos)
        pos += 7
        name = blob[pos : pos + nlen].decode(errors="replace")
        pos += nlen
        files.append((name, kind % len(KINDS), blob[pos : pos + dlen]))
        pos += dlen
    return files


def _safe_name(name: str) -> str:
    name = re.sub(r"[^A-Za-z0-9._-]", "_", name)[:100] or "_"
    return "_" + name if name in (".", "..") else name


def materialise(files: list[tuple[str, int, bytes]], d: str) -> str:
    """Lay the case out in directory d; returns the path to give the reader."""
    for name, kind, data in files:
        p = os.path.join(d, _safe_name(name))
        if os.path.lexists(p):
            continue
        if kind == FIFO:
            os.mkfifo(p)
        elif kind == DEVZERO:
            os.symlink("/dev/zero", p)
        elif kind == DIRECTORY:
            os.mkdir(p)
        else:
            with open(p, "wb") as f:
                f.write(data)
    return os.path.join(d, _safe_name(files[0][0]) if files else "_")


# -- seeds -----------------------------------------------------------------------------------


def make_seeds() -> list[bytes]:
    import numpy as np
    import wfm_writer as ww

    rng = np.random.default_rng(7)
    x = ((rng.standard_normal(24) + 1j * rng.standard_normal(24)) * 0.5).astype(np.complex64)
    x[:3] = [1 - 1j, complex(np.nan, 0.5), 2.0]
    seeds = []
    names = {"raw": "cap.raw", "csv": "cap.csv", "blue": "cap.blue", "sigmf": "cap.sigmf-data"}
    with tempfile.TemporaryDirectory() as d:
        for container, name in names.items():
            for st in ("cf32", "cf64", "ci32", "ci16", "ci8"):
                for endian in ("le", "be"):
                    for f in os.listdir(d):
                        os.unlink(os.path.join(d, f))
                    path = os.path.join(d, name)
                    with ww.Writer(path, 2.4e6, container, st, endian, fc=1.2e9, t0=1.7e9 + 0.25) as w:
                        w.write(x)
                        if container == "blue":
                            w.add_keyword("COMMENT", "A", "fuzz")
                            w.add_keyword("TC_PREC", "L", [1, -2])
                            w.add_keyword("GAIN", "D", [0.5])
                    entries = [(name, REGULAR, open(path, "rb").read())]
                    for f in sorted(os.listdir(d)):
                        if f != name:
                            entries.append((f, REGULAR, open(os.path.join(d, f), "rb").read()))
                    seeds.append(pack(entries))
        for f in os.listdir(d):
            os.unlink(os.path.join(d, f))
        with ww.Writer(os.path.join(d, "d.det"), 1e6, "raw", "ci16", "be", sidecar=False) as w:
            w.write(x)
        ww.write_blue_header(os.path.join(d, "d.hdr"), 1e6, "ci16", "be", fc=5e8, total=len(x), t0=1.5e9)
        det, hdr = (open(os.path.join(d, n), "rb").read() for n in ("d.det", "d.hdr"))
        seeds.append(pack([("d.hdr", REGULAR, hdr), ("d.det", REGULAR, det)]))
        seeds.append(pack([("d.det", REGULAR, det), ("d.hdr", REGULAR, hdr)]))
    seeds.append(pack([("a.cf32", REGULAR, x.tobytes())]))
    for dt in ("<c8", ">c16"):
        buf = io.BytesIO()
        np.save(buf, x.astype(dt))
        seeds.append(pack([("a.npy", REGULAR, buf.getvalue())]))
    ann = [{"core:sample_start": 2, "core:sample_count": 5, "core:label": "burst",
            "core:freq_lower_edge": 1.1e9, "core:freq_upper_edge": 1.3e9}]
    meta = {"global": {"core:datatype": "ci16_le", "core:sample_rate": 1e6, "core:version": "1.0.0",
                       "core:dataset": "samples.bin"},
            "captures": [{"core:sample_start": 0, "core:frequency": 1e8,
                          "core:datetime": "2024-01-31T12:00:00.5Z"}], "annotations": ann}
    seeds.append(pack([("r.sigmf-meta", REGULAR, json.dumps(meta).encode()),
                       ("samples.bin", REGULAR, np.arange(40, dtype="<i2").tobytes())]))
    # headerless files of a type their extension names, and other tools' datatypes
    u8 = np.arange(0, 256, 5, dtype=np.uint8).tobytes()
    seeds.append(pack([("a.cu8", REGULAR, u8)]))
    seeds.append(pack([("a.cs16", REGULAR, np.arange(-20, 20, dtype="<i2").tobytes())]))
    for datatype, data in (("ri16_be", np.arange(-9, 9, dtype=">i2").tobytes()), ("cu16_le", u8 * 2),
                           ("rf32_le", x.real.astype("<f4").tobytes())):
        glob = {"core:datatype": datatype, "core:sample_rate": 1e6, "core:version": "1.0.0"}
        seeds.append(pack([("o.sigmf-data", REGULAR, data),
                           ("o.sigmf-meta", REGULAR, json.dumps({"global": glob, "captures": [],
                                                                 "annotations": []}).encode())]))
    # a SigMF archive of one recording, its checksum stated
    glob = {"core:datatype": "cu8", "core:sample_rate": 1e6, "core:version": "1.0.0",
            "core:sha512": hashlib.sha512(u8).hexdigest()}
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for member, data in (("rec/rec.sigmf-meta", json.dumps({"global": glob, "captures": [{"core:sample_start": 0}],
                                                                "annotations": ann}).encode()),
                             ("rec/rec.sigmf-data", u8)):
            info = tarfile.TarInfo(member)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    seeds.append(pack([("a.sigmf", REGULAR, buf.getvalue())]))
    return seeds


def reproducers() -> list[bytes]:
    """Hand-made inputs that once crashed, hung or misled the reader."""
    import numpy as np

    def meta(glob: str = "", cap: str = "", ann: str = "") -> bytes:
        return ('{"global": {"core:datatype": "ci16_le", "core:version": "1.0.0"%s}, "captures": [{"core:sample_start":'
                ' 0%s}], "annotations": [%s]}' % (glob, cap, ann)).encode()

    data = np.arange(32, dtype="<i2").tobytes()
    out = [pack([("m.sigmf-meta", REGULAR, m), ("m.sigmf-data", REGULAR, data)]) for m in (
        meta(', "core:dataset": "/etc/passwd"'), meta(', "core:dataset": "../../../../etc/hostname"'),
        meta(', "core:dataset": "../outside.sigmf-data"'), meta(', "core:sample_rate": ' + "9" * 400),
        meta(', "core:sample_rate": 1e400'), meta(', "core:sample_rate": NaN'), meta(', "core:sample_rate": null'),
        meta(cap=', "core:frequency": null'), meta(cap=', "core:datetime": "2023-11-14T22:13:20.' + "5" * 5000 + 'Z"'),
        meta(ann='{"core:sample_start": 0, "core:freq_lower_edge": 1e400, "core:freq_upper_edge": 1e300}'),
        meta(ann='{"core:sample_start": 0, "core:freq_lower_edge": ' + "9" * 400 + ', "core:label": NaN}'),
        b'{"global": ' + b"[" * 20000 + b"]" * 20000 + b"}",
    )]
    out.append(pack([("f.raw", FIFO, b""), ("f.raw.sigmf-meta", REGULAR, meta())]))
    out.append(pack([("z.raw", REGULAR, data), ("z.raw.sigmf-meta", DEVZERO, b"")]))
    out.append(pack([("c.cf32", FIFO, b"")]))
    out.append(pack([("c.csv", REGULAR, b"1,2\n" * 100 + b"1" * 5000 + b",2\n"),
                     ("c.csv.sigmf-meta", REGULAR, meta().replace(b"ci16_le", b"cf32_le"))]))
    out.append(pack([("c.csv", REGULAR, b"1" * 300000), ("c.csv.sigmf-meta", REGULAR, meta())]))
    blue = bytearray(512)
    blue[0:12] = b"BLUEEEEIEEEI"
    struct.pack_into("<dd", blue, 32, 512.0, 64.0)
    struct.pack_into("<i", blue, 48, 1000)
    blue[52:54] = b"CI"
    struct.pack_into("<d", blue, 264, 1e-6)
    for tc in (float("inf"), 1e300, float("nan"), -1e300):
        b = bytearray(blue)
        struct.pack_into("<d", b, 56, tc)
        out.append(pack([("t.blue", REGULAR, bytes(b) + data)]))
    big = struct.pack("<ihBc", 8 + 4 + 400000, 12, 4, b"A") + b"x" * 400000 + b"LONG"
    b = bytearray(blue)
    struct.pack_into("<ii", b, 24, 2, len(big))
    out.append(pack([("k.blue", REGULAR, bytes(b) + data + bytes(512 - len(data)) + big)]))
    for shape in ("(-5,)", "(5,"):
        h = ("{'descr': '<c8', 'fortran_order': False, 'shape': %s, }" % shape).encode()
        h += b" " * (-(11 + len(h)) % 64) + b"\n"
        out.append(pack([("a.npy", REGULAR, b"\x93NUMPY\x01\x00" + struct.pack("<H", len(h)) + h + bytes(80))]))
    return out


# -- mutations --------------------------------------------------------------------------------

INTS = [0, 1, -1, 2, 7, 8, 24, 511, 512, 513, 1000, 4096, 2**15 - 1, -(2**15), 2**31 - 1, -(2**31), 2**30, 2**24]
FLOATS = [0.0, -0.0, 1.0, -1.0, 512.0, 1e300, -1e300, 5e-324, 1e-310, float("nan"), float("inf"),
          float("-inf"), 2.0**63, 1.7e9 + 631152000.0, 0.5, 1e-300, 4.2e9]
JSON_VALUES = ["null", "NaN", "Infinity", "-Infinity", "1e400", "-1e400", "9" * 400, "1" * 5000, "-1", "0",
               "1e-320", '""', '"../../etc/hostname"', '"/etc/passwd"', '"a/b"', '".."', '"x\\u0000y"',
               "[]", "{}", "true", '"' + "x" * 5000 + '"', "[" * 3000 + "]" * 3000, '"ci16"', '"cf32_be"',
               '"ri16_le"', '"2024-02-30T00:00:00Z"', '"9999-12-31T23:59:59.' + "9" * 300 + 'Z"',
               '"0001-01-01T00:00:00Z"', "2", "1e9", '"samples.bin"', '"cap.raw"', "[1, 2]",
               '"../outside.sigmf-data"']
META_KEYS = ["core:datatype", "core:sample_rate", "core:dataset", "core:num_channels", "core:version",
             "core:frequency", "core:datetime", "core:sample_start", "core:header_bytes", "core:sample_count",
             "core:freq_lower_edge", "core:freq_upper_edge", "core:label"]
BLUE_FIELDS = [(4, "4s"), (8, "4s"), (12, "i"), (24, "i"), (28, "i"), (32, "d"), (40, "d"), (48, "i"),
               (52, "2s"), (56, "d"), (160, "i"), (264, "d")]


def _interesting_number(rng: random.Random, fmt: str, order: str) -> bytes:
    if fmt == "d":
        return struct.pack(order + "d", rng.choice(FLOATS))
    if fmt == "i":
        return struct.pack(order + "i", rng.choice(INTS))
    return bytes(rng.choice([b"BLUE", b"EEEI", b"IEEE", b"CF", b"CD", b"CL", b"CI", b"CB", b"SB", b"\0\0\0\0"])
                 [: struct.calcsize(fmt)].ljust(struct.calcsize(fmt), b"\0"))


def mutate_bytes(rng: random.Random, data: bytes, pool: list[bytes]) -> bytes:
    b = bytearray(data)
    op = rng.randrange(9)
    n = len(b)
    if op == 0 and n:  # flip a bit
        i = rng.randrange(n)
        b[i] ^= 1 << rng.randrange(8)
    elif op == 1 and n:  # random bytes
        for _ in range(rng.randint(1, 8)):
            b[rng.randrange(n)] = rng.randrange(256)
    elif op == 2 and n >= 8:  # an interesting number anywhere
        fmt = rng.choice("did")
        v = _interesting_number(rng, fmt, rng.choice("<>"))
        i = rng.randrange(n - len(v) + 1)
        b[i : i + len(v)] = v
    elif op == 3 and n:  # delete a range
        i = rng.randrange(n)
        del b[i : i + rng.choice([1, 2, 4, 8, 100, 1000])]
    elif op == 4:  # insert
        i = rng.randrange(n + 1)
        b[i:i] = rng.choice([b"\0" * rng.randint(1, 600), b"\n", b",", b"1,2\n", rng.randbytes(rng.randint(1, 16))])
    elif op == 5 and n:  # truncate
        del b[rng.randrange(n) :]
    elif op == 6:  # append
        b += rng.choice([b"\0" * rng.randint(1, 1100), rng.randbytes(rng.randint(1, 64)), b"\n", b"9" * 300])
    elif op == 7 and n:  # duplicate a range
        i = rng.randrange(n)
        j = min(n, i + rng.randint(1, 600))
        b[j:j] = b[i:j]
    elif op == 8 and pool:  # splice from another input
        other = rng.choice(pool)
        if other:
            i, j = rng.randrange(len(other)), rng.randrange(n + 1)
            b[j:] = other[i : i + rng.randint(1, 2000)] + b[j:]
    return bytes(b)


def mutate_blue(rng: random.Random, data: bytes) -> bytes:
    if len(data) < 512 or not data.startswith(b"BLUE"):
        return data
    b = bytearray(data)
    order = "<" if b[4:8] == b"EEEI" else ">"
    if rng.random() < 0.7:
        off, fmt = rng.choice(BLUE_FIELDS)
        v = _interesting_number(rng, fmt, order)
        if rng.random() < 0.3 and fmt in "id":  # near the real value: off by a little
            (cur,) = struct.unpack_from(order + fmt, b, off)
            if fmt == "i":
                v = struct.pack(order + "i", max(-(2**31), min(2**31 - 1, cur + rng.choice([-1, 1, -512, 512, 8]))))
            else:
                v = struct.pack(order + "d", cur * rng.choice([0.5, 2.0, -1.0]))
        b[off : off + len(v)] = v
    else:  # an extended-header record field
        ext_start, ext_size = struct.unpack_from(order + "ii", b, 24)
        pos = ext_start * 512
        if 0 < ext_start and pos + 8 <= len(b):
            field = rng.choice([(0, "i"), (4, "h"), (6, "B"), (7, "c")])
            if field[1] == "c":
                b[pos + 7] = ord(rng.choice("ABILTXFDZa\0"))
            elif field[1] == "B":
                b[pos + 6] = rng.choice([0, 1, 4, 200, 255])
            else:
                v = rng.choice([0, 1, 7, 8, 16, 24, -1, 32767, -32768, 2**31 - 1, ext_size, ext_size + 8])
                fmt = field[1]
                v = max(-(2 ** (8 * struct.calcsize(fmt) - 1)), min(2 ** (8 * struct.calcsize(fmt) - 1) - 1, v))
                struct.pack_into(order + fmt, b, pos + field[0], v)
    return bytes(b)


def mutate_json(rng: random.Random, data: bytes) -> bytes:
    try:
        doc = json.loads(data)
    except (ValueError, RecursionError):
        return data
    if not isinstance(doc, dict):
        return data
    token = "@@V@@"
    where = rng.choices(["global", "captures", "annotations", "root"], [4, 3, 2, 1])[0]
    if where == "global" and isinstance(doc.get("global"), dict):
        obj = doc["global"]
    elif where in ("captures", "annotations") and isinstance(doc.get(where), list) and doc[where] \
            and isinstance(doc[where][0], dict):
        obj = doc[where][0]
    else:
        obj = doc
    key = rng.choice(META_KEYS + ["global", "captures", "annotations"]) if obj is doc or rng.random() < 0.9 \
        else rng.choice(list(obj) or ["x"])
    if rng.random() < 0.15:
        obj.pop(key, None)
        return json.dumps(doc).encode()
    obj[key] = token
    return json.dumps(doc).encode().replace(b'"' + token.encode() + b'"', rng.choice(JSON_VALUES).encode())


def mutate_csv(rng: random.Random, data: bytes) -> bytes:
    lines = data.split(b"\n")
    i = rng.randrange(len(lines))
    lines[i] = rng.choice([b"", b"1", b"1,2,3", b"nan,inf", b"-nan,-inf", b"1e999,-1e999", b"0x10,1",
                           b"1" * rng.choice([100, 127, 128, 300, 5000]) + b",1", b"2147483648,0", b"128,-129",
                           b"32768,0", b"-32769,1", b" 1,2", b"1_0,2", b"\xff,\xfe", b"1,2\r", b"1.5,2"])
    if rng.random() < 0.2:
        return b"\n".join(lines).rstrip(b"\n")
    return b"\n".join(lines)


def mutate_npy(rng: random.Random, data: bytes) -> bytes:
    if not data.startswith(b"\x93NUMPY"):
        return data
    end = data.find(b"\n", 10)
    if end < 0:
        return data
    head = data[10:end].decode("latin1")
    choice = rng.randrange(5)
    if choice == 0:
        head = re.sub(r"'shape': \([^)]*\)", "'shape': " + rng.choice(
            ["(-5,)", "(0,)", "(2**70,)", "(99999999999999999999,)", "(3, 8)", "()", "(1e3,)", "('a',)",
             "(", "(24,", "(-1,)"]), head)
    elif choice == 1:
        head = head.replace("'descr': ", "'descr': " + rng.choice(["'<f8', 'x': ", "[('a', '<c8')], 'y': ",
                                                                     "'O', 'z': ", "'<U5', 'q': "]), 1)
    elif choice == 2:
        i = rng.randrange(len(head) + 1)
        head = head[:i] + rng.choice(["'''", '"', "\\", "(", "{", "}", "#", "\0", "lambda: 0", "[" * 200]) + head[i:]
    elif choice == 3:
        head = head[: rng.randrange(len(head) + 1)]
    else:
        version = rng.choice([b"\x01\x00", b"\x02\x00", b"\x03\x00", b"\x09\x09"])
        return data[:6] + version + data[8:]
    h = head.encode("latin1", "replace")
    return data[:8] + struct.pack("<H", len(h) + 1) + h + b"\n" + data[end + 1 :]


def mutate(rng: random.Random, blob: bytes, pool: list[bytes]) -> bytes:
    files = unpack(blob)
    if not files:
        return blob
    for _ in range(rng.choice([1, 1, 2, 3, 4])):
        i = rng.randrange(len(files))
        name, kind, data = files[i]
        r = rng.random()
        if r < 0.04 and len(files) > 1:  # a file missing
            del files[i if i else 1]
            continue
        if r < 0.07:  # a file of another kind
            files[i] = (name, rng.choice([FIFO, DEVZERO, DIRECTORY, REGULAR]), data)
            continue
        if r < 0.09:  # a renamed file
            files[i] = (name + rng.choice([".det", ".hdr", ".csv", ".sigmf-data", ".sigmf-meta", ".npy"]), kind, data)
            continue
        if name.endswith(".sigmf-meta") and r < 0.6:
            data = mutate_json(rng, data)
        elif data.startswith(b"BLUE") and r < 0.6:
            data = mutate_blue(rng, data)
        elif name.endswith(".csv") and r < 0.5:
            data = mutate_csv(rng, data)
        elif name.endswith(".npy") and r < 0.6:
            data = mutate_npy(rng, data)
        else:
            data = mutate_bytes(rng, data, pool)
        files[i] = (name, kind, data)
    return pack(files)


# -- one input: the checks ----------------------------------------------------------------------


class Finding(Exception):
    """An outcome that is not allowed."""


def _same(a: Any, b: Any) -> bool:
    import numpy as np

    return bool(np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True))


def _inside(path: str | None, d: str) -> bool:
    return path is None or os.path.dirname(os.path.abspath(path)) == os.path.abspath(d)


def _run_cli(args: list[str]) -> tuple[int, str, str]:
    from kestrix.wfm.cli import main

    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        rc = main(args)
    return rc, out.getvalue(), err.getvalue()


def _template(text: str, d: str) -> str:
    """A message without its paths, quoted values and numbers."""
    text = text.replace(d, "D")
    text = re.sub(r"'[^']*'|\"[^\"]*\"", "Q", text)
    return re.sub(r"[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?|\b(nan|inf)\b", "N", text)[:200]


def check(path: str, d: str) -> tuple[str, str]:
    """Run one input; returns its outcome and what distinguishes it (for
    keeping inputs of new behaviour), raises Finding for a fault."""
    import numpy as np

    from kestrix.wfm import CaptureWarning, FormatError, read

    outcome = "read"
    detail = ""
    opened = False
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            cap = read(path)
            opened = True
            for p in (cap.path, cap.meta_path, cap.header_path):
                if not _inside(p, d):
                    raise Finding(f"opened {p} outside the capture's folder")
            n = len(cap)
            if n > 1 << 22:
                raise Finding(f"{n} samples from a small file")
            whole = cap.samples
            if whole.shape != (n,) or whole.dtype != np.complex64:
                raise Finding(f"samples have shape {whole.shape} and type {whole.dtype}")
            for key in (slice(0, 5), slice(-3, None), slice(None, None, 7), slice(None, None, -3),
                        slice(n // 2, n // 2 + 100, 2)):
                if not _same(cap[key], whole[key]):
                    raise Finding(f"cap[{key}] differs from samples[{key}]")
            if n:
                if not _same(cap[n - 1], whole[n - 1]) or not _same(cap[0], whole[0]):
                    raise Finding("a single sample differs from samples")
                if not _same(np.asarray(cap.raw[::5]), np.asarray(cap.raw)[::5]):
                    raise Finding("a strided slice of raw differs")
            blocks = list(cap.blocks(7))
            if not _same(np.concatenate(blocks) if blocks else np.empty(0, np.complex64), whole):
                raise Finding("blocks() differ from samples")
            if not _same(cap.read(1, 9), whole[1:10]):
                raise Finding("read(1, 9) differs from samples")
            detail = f"{cap.container} {cap.sample_type} {cap.endian} {cap.complete} {min(n, 2)}"
            detail += " " + " ".join(sorted({f"{k.type}{k.source}" for k in cap.keywords}))
        except FormatError as e:
            outcome = "FormatError"
            detail = _template(e.what, d)
            if not str(e).startswith(e.path):
                raise Finding(f"FormatError does not start with its path: {e}") from None
        other = [w for w in caught if not issubclass(w.category, CaptureWarning)]
        if other:
            raise Finding(f"warning {other[0].category.__name__}: {other[0].message}")
        if outcome == "read" and caught:
            outcome = "read with CaptureWarning"
        detail += " | " + " ".join(sorted({_template(str(w.message), d) for w in caught}))

    for args in (["info", path], ["info", "--json", "--peak", "--no-progress", path]):
        rc, out, err = _run_cli(args)
        # headers only by default; --peak reads every sample as blocks() does
        ok = outcome != "FormatError" if "--peak" in args else opened
        if rc not in (0, 1) or (rc == 0) != ok:
            raise Finding(f"wfm {' '.join(args[:-1])} exited {rc} after a {outcome}: {err.strip()[:500]}")
        for line in err.splitlines():
            if not line.startswith("wfm: ") or "internal error" in line:
                raise Finding(f"wfm {' '.join(args[:-1])} printed: {line[:500]}")
        if len(out) > 1 << 16:
            raise Finding(f"wfm {' '.join(args[:-1])} printed {len(out)} characters")
        if "--json" in args:
            def refuse(name: str) -> None:
                raise Finding(f"wfm info --json printed {name}")

            try:
                doc = json.loads(out, parse_constant=refuse)
            except ValueError as e:
                raise Finding(f"wfm info --json printed no JSON ({e})") from None
            if len(doc) != (rc == 0):
                raise Finding(f"wfm info --json printed {len(doc)} objects with status {rc}")
    return outcome, detail


def run_case(blob: bytes, d: str) -> tuple[str, str]:
    """Lay out and check one case in an empty directory d."""
    casedir = os.path.join(d, "case")
    shutil.rmtree(casedir, ignore_errors=True)
    os.mkdir(casedir)
    files = unpack(blob)
    if not files:
        return "empty", ""
    path = materialise(files, casedir)
    return check(path, casedir)


# -- the worker process ----------------------------------------------------------------------------


def worker(memory_mb: int) -> None:
    """Reads cases from stdin (4-byte length, bytes), answers one JSON line each."""
    sys.setrecursionlimit(3000)
    import numpy  # noqa: F401  (load before the first case so its time is not counted)

    import functools

    import kestrix.wfm.cli.command as cli

    # building the argument parser costs more than most inputs: build it once
    cli.build_parser = functools.lru_cache(maxsize=None)(cli.build_parser)

    # the address space may grow by memory_mb beyond what the loaded interpreter
    # holds (under ASan that includes its reserved shadow memory)
    base = 0
    with contextlib.suppress(OSError, ValueError, IndexError):
        with open("/proc/self/statm") as f:
            base = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    limit = base + (memory_mb << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    d = tempfile.mkdtemp(prefix="wfm-fuzz-")
    # a file beside the case directory: reading it would be reading outside the capture's folder
    with open(os.path.join(d, "outside.sigmf-data"), "wb") as f:
        f.write(bytes(64))
    stdin, stdout = sys.stdin.buffer, sys.stdout
    try:
        while True:
            head = stdin.read(4)
            if len(head) < 4:
                return
            blob = stdin.read(struct.unpack("<I", head)[0])
            try:
                outcome, detail = run_case(blob, d)
                result = {"outcome": outcome, "detail": detail}
            except Finding as e:
                result = {"finding": str(e)}
            except MemoryError:
                result = {"finding": "MemoryError"}
            except BaseException as e:  # noqa: BLE001 - every other exception is a finding
                result = {"finding": f"{type(e).__name__}: {e}"[:500], "trace": traceback.format_exc()[-4000:]}
            stdout.write(json.dumps(result) + "\n")
            stdout.flush()
    finally:
        shutil.rmtree(d, ignore_errors=True)


class Worker:
    def __init__(self, memory_mb: int):
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", PYTHONHASHSEED="0")
        self.p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", "--memory", str(memory_mb)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, start_new_session=True)

    def run(self, blob: bytes, timeout: float) -> dict[str, Any]:
        import selectors

        assert self.p.stdin and self.p.stdout
        try:
            self.p.stdin.write(struct.pack("<I", len(blob)) + blob)
            self.p.stdin.flush()
        except BrokenPipeError:
            return self._died()
        sel = selectors.DefaultSelector()
        sel.register(self.p.stdout, selectors.EVENT_READ)
        if not sel.select(timeout):
            self.kill()
            return {"finding": f"no answer within {timeout:g} s (hang)"}
        line = self.p.stdout.readline()
        if not line:
            return self._died()
        result: dict[str, Any] = json.loads(line)
        return result

    def _died(self) -> dict[str, Any]:
        rc = self.p.wait()
        name = signal.Signals(-rc).name if rc < 0 else f"exit {rc}"
        return {"finding": f"worker died ({name})"}

    def kill(self) -> None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.p.pid, signal.SIGKILL)
        self.p.wait()

    def close(self) -> None:
        if self.p.poll() is None:
            assert self.p.stdin
            self.p.stdin.close()
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.kill()


# -- the driver ----------------------------------------------------------------------------------------


def load_dir(d: str) -> list[bytes]:
    if not os.path.isdir(d):
        return []
    return [open(os.path.join(d, f), "rb").read() for f in sorted(os.listdir(d))]


def save(d: str, blob: bytes, note: str = "") -> str:
    os.makedirs(d, exist_ok=True)
    name = hashlib.sha1(blob).hexdigest()[:16]
    with open(os.path.join(d, name + ".case"), "wb") as f:
        f.write(blob)
    if note:
        with open(os.path.join(d, name + ".txt"), "w") as f:
            f.write(note)
    return name


def fuzz(args: argparse.Namespace) -> int:
    rng = random.Random(args.seed)
    here = os.path.dirname(os.path.abspath(__file__))
    seeds = make_seeds() + reproducers()
    kept = load_dir(os.path.join(here, "corpus")) + load_dir(os.path.join(here, "crashers"))
    kept = [b for b in kept if b.startswith(MAGIC)]
    work_corpus = os.path.join(args.work, "corpus")
    pool = seeds + kept + [b for b in load_dir(work_corpus) if b.startswith(MAGIC)]
    readable: list[bytes] = []  # inputs of new behaviour that read: mutated more often
    findings_dir = os.path.join(args.work, "findings")
    seen: set[str] = set()
    counts: dict[str, int] = {}
    findings = 0
    runs = 0
    w = Worker(args.memory)
    start = time.monotonic()
    queue = list(seeds + kept)  # every kept input runs once, unchanged, first
    try:
        while time.monotonic() - start < args.seconds:
            if queue:
                blob = queue.pop(0)
            else:
                r = rng.random()
                parent = rng.choice(seeds if r < 0.4 else readable if r < 0.7 and readable else pool)
                blob = mutate(rng, parent, pool)
            res = w.run(blob, args.timeout)
            runs += 1
            if "finding" in res:
                findings += 1
                counts["finding"] = counts.get("finding", 0) + 1
                name = save(findings_dir, blob, res["finding"] + "\n" + res.get("trace", ""))
                print(f"finding {name}: {res['finding']}", file=sys.stderr, flush=True)
                if w.p.poll() is not None or "hang" in res["finding"]:
                    w = Worker(args.memory)
                continue
            outcome = res["outcome"]
            counts[outcome] = counts.get(outcome, 0) + 1
            sig = outcome + ": " + res.get("detail", "")
            if sig not in seen:
                seen.add(sig)
                pool.append(blob)
                if outcome != "FormatError":
                    readable.append(blob)
                save(work_corpus, blob)
    finally:
        w.close()
    elapsed = time.monotonic() - start
    print(f"{'target':<14} {'seconds':>8} {'runs':>10} {'runs/s':>8} {'findings':>9}")
    print(f"{'reader':<14} {elapsed:>8.0f} {runs:>10} {runs / elapsed:>8.1f} {findings:>9}")
    print("outcomes: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
    if findings:
        print(f"findings saved in {findings_dir}", file=sys.stderr)
    return 1 if findings else 0


def replay(paths: list[str], timeout: float, memory_mb: int) -> int:
    files = []
    for p in paths:
        if os.path.isdir(p):
            files += [os.path.join(p, f) for f in sorted(os.listdir(p)) if f.endswith(".case")]
        elif os.path.exists(p):
            files.append(p)
    w = Worker(memory_mb)
    bad = 0
    try:
        for f in files:
            res = w.run(open(f, "rb").read(), timeout)
            if "finding" in res:
                bad += 1
                print(f"{f}: {res['finding']}", file=sys.stderr)
                if w.p.poll() is not None or "hang" in res["finding"]:
                    w = Worker(memory_mb)
    finally:
        w.close()
    print(f"replayed {len(files)} cases, {bad} findings")
    return 1 if bad else 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=300)
    ap.add_argument("--seed", type=int, default=None, help="fixed seed (default: random)")
    ap.add_argument("--work", default="build-rel-fuzz/reader", help="new corpus entries and findings")
    ap.add_argument("--timeout", type=float, default=20.0, help="seconds per input")
    ap.add_argument("--memory", type=int, default=1024,
                    help="MiB of address space a worker may add to what it holds after start-up")
    ap.add_argument("--replay", nargs="+", metavar="CASE")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args.memory)
        return 0
    if args.replay:
        return replay(args.replay, args.timeout, args.memory)
    if args.seed is None:
        args.seed = random.randrange(2**32)
    print(f"seed {args.seed}", flush=True)
    return fuzz(args)


if __name__ == "__main__":
    sys.exit(main())
