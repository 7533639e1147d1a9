"""SigMF archives read in place and written, and core:sha512 checked and
written."""

import hashlib
import io
import json
import os
import tarfile
import warnings

import numpy as np
import pytest

import kestrix.wfm.io.archive as archive_mod
from kestrix.wfm import CaptureWarning, FormatError, read
from kestrix.wfm.cli import main
from kestrix.wfm.convert import convert
from helpers import meta_doc

sigmf = pytest.importorskip("sigmf")
ww = pytest.importorskip("wfm_writer")


def run(capsys, *args):
    rc = main([str(a) for a in args])
    out, err = capsys.readouterr()
    return rc, out, err


def sigmf_recording(folder, name, datatype, data, fs=1e6, fc=None, annotations=()):
    """A recording as the sigmf package writes it: name.sigmf-data/-meta in folder."""
    folder.mkdir(exist_ok=True)
    data_path = folder / f"{name}.sigmf-data"
    data_path.write_bytes(data)
    rec = sigmf.SigMFFile(
        data_file=str(data_path),
        global_info={"core:datatype": datatype, "core:sample_rate": fs, "core:version": "1.0.0"},
    )
    rec.add_capture(0, metadata={"core:frequency": fc} if fc else {})
    for a in annotations:
        rec.add_annotation(a["start"], a["count"], metadata={"core:label": a["label"]})
    return rec


def same_capture(a, b):
    assert (a.sample_type, a.endian, a.fs, a.fc, a.t0, len(a)) == (b.sample_type, b.endian, b.fs, b.fc, b.t0, len(b))
    assert a.annotations == b.annotations
    assert np.array_equal(a.samples, b.samples, equal_nan=True)
    assert np.array_equal(a.read(3, 5), b.read(3, 5))


def extracted(tmp_path, archive, member):
    out = tmp_path / "extracted"
    with tarfile.open(archive) as tar:
        tar.extractall(out, filter="data")
    return read(out / member)


@pytest.mark.parametrize("datatype", ["ci16_le", "cu8", "cf32_be", "ri16_be"])
def test_sigmf_package_archive_read_in_place(tmp_path, datatype):
    rng = np.random.default_rng(3)
    data = rng.integers(0, 256, 8 * 97, dtype=np.uint8).tobytes()
    rec = sigmf_recording(tmp_path / "src", "rec", datatype, data, fs=2.4e6, fc=915e6,
                          annotations=[{"start": 2, "count": 5, "label": "burst"}])
    rec.tofile(str(tmp_path / "rec"), toarchive=True)
    before = sorted(os.listdir(tmp_path))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        cap = read(tmp_path / "rec.sigmf", verify=True)  # sigmf states core:sha512
    assert sorted(os.listdir(tmp_path)) == before  # nothing extracted
    assert (cap.container, cap.recording, cap.path, cap.verified) == ("sigmf", "rec", str(tmp_path / "rec.sigmf"), True)
    assert cap.data_offset % 512 == 0
    assert cap.annotations[0]["core:label"] == "burst"
    same_capture(cap, extracted(tmp_path, tmp_path / "rec.sigmf", "rec/rec.sigmf-meta"))
    with open(tmp_path / "rec.sigmf", "rb") as f:  # the samples come from inside the archive
        f.seek(cap.data_offset)
        assert f.read(len(data)) == data


def several(tmp_path):
    """An archive of two recordings made by the sigmf package."""
    a = sigmf_recording(tmp_path / "a", "first", "ci8", bytes(range(20)), fs=1e3)
    b = sigmf_recording(tmp_path / "b", "second", "cf32_le", np.arange(12, dtype="<f4").tobytes(), fs=2e3, fc=5e6)
    path = tmp_path / "two.sigmf"
    with tarfile.open(path, "w") as tar:
        for rec, name in ((a, "first"), (b, "second")):
            meta = tmp_path / f"{name}.sigmf-meta"
            rec.tofile(str(meta))
            tar.add(meta, f"{name}/{name}.sigmf-meta")
            tar.add(rec.data_file, f"{name}/{name}.sigmf-data")
    return path


def test_several_recordings_are_listed_and_chosen_by_name(tmp_path, capsys):
    path = several(tmp_path)
    with pytest.raises(FormatError, match=r"holds 2 recordings \(first, second\)"):
        read(path)
    second = read(f"{path}:second")
    same_capture(second, extracted(tmp_path, path, "second/second.sigmf-meta"))
    same_capture(read(path, recording="first"), extracted(tmp_path, path, "first/first.sigmf-meta"))
    assert (second.fs, second.fc, second.recording) == (2e3, 5e6, "second")
    with pytest.raises(FormatError, match=r"no recording 'third' \(it holds first, second\)"):
        read(path, recording="third")
    with pytest.raises(FormatError, match="not a SigMF archive, so it has no recording 'first'"):
        read(tmp_path / "a" / "first.sigmf-data", recording="first")
    rc, out, err = run(capsys, "info", path)
    assert rc == 0, err
    assert f"{path}:first\n" in out and f"{path}:second\n" in out
    assert "archive recording second" in out
    rc, out, err = run(capsys, "info", "--json", path, "--recording", "first")
    assert rc == 0 and [d["recording"] for d in json.loads(out)] == ["first"]


def test_our_archive_opens_in_the_sigmf_package(tmp_path, capsys):
    x = (np.exp(0.3j * np.arange(300)) * 0.5).astype(np.complex64)
    with ww.Writer(tmp_path / "in.blue", 1e6, "blue", "cf32", "be", fc=433e6, t0=1700000000.5) as w:
        w.write(x)
    rc, out, err = run(capsys, "convert", tmp_path / "in.blue", tmp_path / "out.sigmf", "--sha512")
    assert rc == 0, err
    assert out.startswith(f"{tmp_path / 'out.sigmf'}: wrote 300 samples")
    assert sorted(os.listdir(tmp_path)) == ["in.blue", "out.sigmf"]  # no temporary left behind
    with tarfile.open(tmp_path / "out.sigmf") as tar:
        assert tar.getnames() == ["out/out.sigmf-meta", "out/out.sigmf-data"]
    theirs = sigmf.fromfile(str(tmp_path / "out.sigmf"))  # checks core:sha512 on its own
    theirs.validate()
    assert theirs.get_global_field("core:sample_rate") == 1e6
    assert theirs.get_captures()[0]["core:frequency"] == 433e6
    ours = read(tmp_path / "out.sigmf", verify=True)
    assert ours.verified and ours.sample_type == "cf32" and ours.endian == "be"
    assert np.array_equal(theirs.read_samples(), ours.samples)
    same_capture(ours, read(tmp_path / "in.blue"))
    rc, _, err = run(capsys, "convert", tmp_path / "in.blue", tmp_path / "out.sigmf")
    assert rc == 2 and "exists" in err


def tar_with(entries):
    """A tar built entry by entry: (TarInfo, bytes or None)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for info, data in entries:
            info.size = len(data) if data is not None else 0
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return buf.getvalue()


def member(name, kind=tarfile.REGTYPE, link="", pax=None):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = link
    info.pax_headers = pax or {}
    return info


META = meta_doc("ci16", "le", fs=1e6).encode()


@pytest.mark.parametrize(
    "entries, what",
    [
        ([(member("../up/x.sigmf-meta"), META), (member("../up/x.sigmf-data"), bytes(8))],
         "without any .sigmf-meta member"),
        ([(member("/abs/x.sigmf-meta"), META)], "without any .sigmf-meta member"),
        ([(member("x/x.sigmf-meta"), META), (member("x/x.sigmf-data", tarfile.SYMTYPE, "/etc/passwd"), None)],
         "has no data member"),
        ([(member("x/x.sigmf-meta"), META), (member("x/x.sigmf-data", tarfile.LNKTYPE, "x/x.sigmf-meta"), None)],
         "has no data member"),
        ([(member("x/" + "d" * 200 + ".sigmf-meta"), b"{not json")], "not valid JSON"),
        ([(member("x/x.sigmf-meta", pax={"size": "-1"}), META)], "malformed pax size '-1'"),
    ],
)
def test_hostile_archive_members(tmp_path, entries, what):
    (tmp_path / "h.sigmf").write_bytes(tar_with(entries))
    with pytest.raises(FormatError, match=what):
        read(tmp_path / "h.sigmf")


def test_archive_bounds(tmp_path, monkeypatch):
    good = tar_with([(member("x/x.sigmf-meta"), META), (member("x/x.sigmf-data"), bytes(range(16)))])
    path = tmp_path / "b.sigmf"
    # too many entries
    monkeypatch.setattr(archive_mod, "MAX_ENTRIES", 2)
    path.write_bytes(tar_with([(member(f"d{i}", tarfile.DIRTYPE), None) for i in range(3)]))
    with pytest.raises(FormatError, match="more than 2 entries"):
        read(path)
    monkeypatch.undo()
    # an oversized pax record and an oversized metadata member
    monkeypatch.setattr(archive_mod, "MAX_EXTENDED", 64)
    long_name = tar_with([(member("x/" + "n" * 120 + ".sigmf-meta"), META)])
    path.write_bytes(long_name)
    with pytest.raises(FormatError, match="extended header of"):
        read(path)
    monkeypatch.setattr(archive_mod, "METADATA_LIMIT", len(META) - 1)
    path.write_bytes(good)
    with pytest.raises(FormatError, match=f"of {len(META)} bytes exceeds the 0 MiB metadata limit"):
        read(path)
    monkeypatch.undo()
    # a damaged header block
    bad = bytearray(good)
    bad[3] ^= 1
    path.write_bytes(bad)
    with pytest.raises(FormatError, match="damaged archive header"):
        read(path)
    # cut inside the data member: the whole samples that are there, with a warning
    data_at = good.index(bytes(range(16)))
    path.write_bytes(good[: data_at + 10])
    with pytest.warns(CaptureWarning, match="truncated archive: recording x holds 10 of its 16"):
        cap = read(path)
    assert len(cap) == 2 and np.asarray(cap.raw).tobytes() == bytes(range(8))


def recording_with_sha(tmp_path, sha):
    data = np.arange(64, dtype="<i2").tobytes()
    (tmp_path / "r.sigmf-data").write_bytes(data)
    doc = json.loads(meta_doc("ci16", "le", fs=1e6))
    doc["global"]["core:sha512"] = sha(data)
    (tmp_path / "r.sigmf-meta").write_text(json.dumps(doc))
    return tmp_path / "r.sigmf-data"


def test_sha512_mismatch(tmp_path, capsys):
    path = recording_with_sha(tmp_path, lambda d: hashlib.sha512(d + b"x").hexdigest())
    with warnings.catch_warnings():  # off by default: slicing reads nothing to check
        warnings.simplefilter("error")
        cap = read(path)
    assert cap.verified is None and cap.sha512
    with pytest.raises(FormatError, match="does not match its core:sha512"):
        read(path, verify=True)
    with pytest.warns(CaptureWarning, match="does not match its core:sha512"):
        assert read(path, verify="warn").verified is False
    rc, out, err = run(capsys, "info", path)
    assert rc == 0 and "sha512       mismatch" in out and "does not match its core:sha512" in err
    rc, out, err = run(capsys, "info", "--no-verify", path)
    assert "stated, not checked" in out and not err
    good = recording_with_sha(tmp_path, lambda d: hashlib.sha512(d).hexdigest().upper())
    assert read(good, verify=True).verified is True


def test_sha512_mismatch_inside_an_archive(tmp_path, capsys):
    with ww.Writer(tmp_path / "in.sigmf-data", 1e6, "sigmf", "ci8") as w:
        w.write(np.full(100, 0.5 + 0.25j, np.complex64))
    assert run(capsys, "convert", tmp_path / "in.sigmf-data", tmp_path / "a.sigmf", "--sha512")[0] == 0
    cap = read(tmp_path / "a.sigmf")
    blob = bytearray((tmp_path / "a.sigmf").read_bytes())
    blob[cap.data_offset + 7] ^= 0x40
    (tmp_path / "a.sigmf").write_bytes(blob)
    with pytest.raises(FormatError, match="recording a does not match its core:sha512"):
        read(tmp_path / "a.sigmf", verify=True)


@pytest.mark.parametrize("out_name", ["o.sigmf-data", "o.raw", "o.csv"])
def test_convert_writes_sha512_of_what_it_wrote(tmp_path, capsys, out_name):
    with ww.Writer(tmp_path / "in.sigmf-data", 1e6, "sigmf", "cf32") as w:
        w.write(np.linspace(-1, 1, 1000).astype(np.complex64))
    rc, _, err = run(capsys, "convert", tmp_path / "in.sigmf-data", tmp_path / out_name, "-s", "ci16",
                     "--sha512", "--block", "97")
    assert rc == 0, err
    cap = read(tmp_path / out_name, verify=True)
    assert cap.sha512 == hashlib.sha512((tmp_path / out_name).read_bytes()).hexdigest()
    if out_name.endswith(".sigmf-data"):
        sigmf.fromfile(str(tmp_path / "o.sigmf-meta")).validate()


def test_sha512_needs_a_metadata_file(tmp_path, capsys):
    with ww.Writer(tmp_path / "in.sigmf-data", 1e6, "sigmf", "cf32") as w:
        w.write(np.zeros(4, np.complex64))
    rc, _, err = run(capsys, "convert", tmp_path / "in.sigmf-data", tmp_path / "o.blue", "--sha512")
    assert rc == 2 and "--sha512" in err
    rc, _, err = run(capsys, "convert", tmp_path / "in.sigmf-data", tmp_path / "o.raw", "--sha512", "--no-sidecar")
    assert rc == 2 and not (tmp_path / "o.raw").exists()


def test_info_reads_the_data_only_to_check_a_stated_checksum(tmp_path, capsys, monkeypatch):
    path = recording_with_sha(tmp_path, lambda d: hashlib.sha512(d).hexdigest())
    rc, out, err = run(capsys, "info", "--progress", path)
    assert rc == 0 and "sha512       matches" in out and "peak" not in out
    assert "checking sha512" in err and "100%" in err and "128/128" in err
    rc, out, err = run(capsys, "info", "--peak", path)
    assert rc == 0 and "sha512       matches" in out and "dBFS" in out

    def no_data(*a, **kw):
        raise AssertionError("info read the data")

    monkeypatch.setattr(archive_mod.os, "preadv", no_data)  # every read of samples or digest goes through it
    rc, out, err = run(capsys, "info", "--no-verify", path)
    assert rc == 0 and "stated, not checked" in out and not err


def sigmf_source(tmp_path, sha=True):
    """A ci16 recording as the sigmf package writes it, core:sha512 stated."""
    rec = sigmf_recording(tmp_path / "src", "s", "ci16_le", np.arange(-500, 500, dtype="<i2").tobytes(), fs=1e6)
    if not sha:
        rec.set_global_field("core:sha512", None)
        del rec._metadata["global"]["core:sha512"]
    rec.tofile(str(tmp_path / "src" / "s.sigmf-meta"))
    return tmp_path / "src" / "s.sigmf-meta"


@pytest.mark.parametrize("out_name", ["o.sigmf-data", "o.raw", "o.csv"])
@pytest.mark.parametrize("sample_type", [None, "ci8"])  # an exact copy, a requantised one
def test_a_stated_checksum_is_taken_anew_while_writing(tmp_path, out_name, sample_type):
    src = sigmf_source(tmp_path)
    r = convert(src, tmp_path / out_name, sample_type=sample_type, block=37)
    assert r.exact == (sample_type is None)
    cap = read(tmp_path / out_name, verify=True)
    assert cap.verified and cap.sha512 == hashlib.sha512((tmp_path / out_name).read_bytes()).hexdigest()
    # an output without metadata has nowhere to state it, and that is no loss to warn about
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        convert(src, tmp_path / "b.blue", sample_type=sample_type)
        convert(src, tmp_path / "n.raw", sample_type=sample_type, sidecar=False)
    assert not [w for w in said if "sha512" in str(w.message)]


def test_convert_api_writes_an_archive(tmp_path):
    src = sigmf_source(tmp_path, sha=False)
    assert "core:sha512" not in json.loads(src.read_text())["global"]
    r = convert(src, tmp_path / "a.sigmf", sha512=True, block=100)
    assert (r.path, r.meta_path, r.exact, r.samples) == (str(tmp_path / "a.sigmf"), None, True, 500)
    assert sorted(os.listdir(tmp_path)) == ["a.sigmf", "src"]
    theirs = sigmf.fromfile(str(tmp_path / "a.sigmf"))  # checks core:sha512 on its own
    theirs.validate()
    cap = read(tmp_path / "a.sigmf", verify=True)
    assert cap.verified and cap.recording == "a"
    assert np.array_equal(np.asarray(cap.raw), np.asarray(read(src).raw))
    with pytest.raises(FileExistsError, match="exists"):
        convert(src, tmp_path / "a.sigmf")


def with_size_field(archive, index, field):
    """The archive with header `index`'s size field replaced and its checksum made good."""
    buf = bytearray(archive)
    at = 0
    for _ in range(index):
        size = int(buf[at + 124: at + 136].strip(b" \0") or b"0", 8)
        at += 512 + -(-size // 512) * 512
    buf[at + 124: at + 136] = field
    buf[at + 148: at + 156] = b" " * 8
    buf[at + 148: at + 156] = b"%06o\0 " % sum(buf[at: at + 512])
    return bytes(buf)


def test_archive_sizes_beyond_any_file_and_sparse_members(tmp_path):
    plain = tar_with([(member("x/x.sigmf-meta"), META), (member("x/x.sigmf-data"), bytes(16))])
    cases = [
        (with_size_field(plain, 1, b"\x80" + (1 << 80).to_bytes(11, "big")), "beyond any file"),
        (tar_with([(member("x/x.sigmf-meta"), META),
                   (member("x/x.sigmf-data", pax={"size": "9" * 20}), bytes(16))]), "beyond any file"),
        (tar_with([(member("x/x.sigmf-meta"), META),
                   (member("x/x.sigmf-data", pax={"GNU.sparse.size": "786432", "GNU.sparse.numblocks": "1",
                                                  "GNU.sparse.offset": "262144", "GNU.sparse.numbytes": "16"}),
                    bytes(16))]), "x/x.sigmf-data is sparse"),
    ]
    for data, what in cases:
        (tmp_path / "s.sigmf").write_bytes(data)
        with pytest.raises(FormatError, match=what):
            read(tmp_path / "s.sigmf")


def test_gnu_tar_sparse_member_is_refused(tmp_path):
    import shutil
    import subprocess
    if shutil.which("tar") is None:
        pytest.skip("no tar")
    folder = tmp_path / "x"
    folder.mkdir()
    (folder / "x.sigmf-meta").write_bytes(meta_doc("ci8", "le", fs=1e6).encode())
    with open(folder / "x.sigmf-data", "wb") as f:  # 128 KiB of data, a 256 KiB hole, 16 bytes more
        f.write(b"\1" * (1 << 17))
        f.seek(3 << 17)
        f.write(b"\2" * 16)
    r = subprocess.run(["tar", "--format=pax", "--sparse", "--sparse-version=0.0", "-cf", "g.sigmf",
                        "x/x.sigmf-meta", "x/x.sigmf-data"], cwd=tmp_path, capture_output=True)
    if r.returncode:
        pytest.skip(f"tar cannot write sparse members here: {r.stderr!r}")
    with pytest.raises(FormatError, match="sparse"):
        read(tmp_path / "g.sigmf")


def pax_record(key, value):
    body = f" {key}={value}\n"
    n = len(body) + 1
    n = len(body) + len(str(n + len(str(n)) - 1))
    return f"{n}{body}".encode()


def pax_block(records):
    """A pax extended header on its own, as one member's "x" header."""
    data = b"".join(pax_record(k, v) for k, v in records.items())
    info = tarfile.TarInfo("pax")
    info.type = tarfile.XHDTYPE
    info.size = len(data)
    return info.tobuf(tarfile.USTAR_FORMAT) + data + bytes(-len(data) % 512)


def test_extended_headers_cannot_pile_up(tmp_path, monkeypatch):
    monkeypatch.setattr(archive_mod, "MAX_EXTENDED", 600)
    monkeypatch.setattr(archive_mod, "MAX_EXTENDED_TOTAL", 2000)
    # one member's extended records, several headers in a row, over the member bound
    info = member("x/x.sigmf-meta")
    info.size = len(META)
    one = info.tobuf(tarfile.USTAR_FORMAT) + META + bytes(-len(META) % 512)
    block = pax_block({f"k{i}": "v" * 100 for i in range(3)})  # about 340 bytes of records
    (tmp_path / "p.sigmf").write_bytes(block * 3 + one + bytes(1024))
    with pytest.raises(FormatError, match="for one member, at most 600"):
        read(tmp_path / "p.sigmf")
    # each member within its bound, the archive's together over the total
    (tmp_path / "p.sigmf").write_bytes((block + one) * 12 + bytes(1024))
    with pytest.raises(FormatError, match="extended headers exceed"):
        read(tmp_path / "p.sigmf")


def test_info_lists_only_recordings_it_can_open(tmp_path, capsys):
    """A member name with a colon, and an archive not named .sigmf."""
    entries = []
    for name in ("a:1", "b"):
        entries += [(member(f"{name}/{name}.sigmf-meta"), META), (member(f"{name}/{name}.sigmf-data"), bytes(8))]
    for archive_name in ("two.sigmf", "two.tar"):
        path = tmp_path / archive_name
        path.write_bytes(tar_with(entries))
        rc, out, err = run(capsys, "info", path)
        assert rc == 0, err
        assert f"{path}:a:1\n" in out and f"{path}:b\n" in out
        assert read(f"{path}:a:1").recording == "a:1"
