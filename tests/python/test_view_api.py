"""wfm view without a browser: its HTTP API on a real socket, the token,
the bounds on requests, and annotations saved exactly into the metadata."""

import json
import signal
import socket
import subprocess
import sys
import tarfile
import time

import numpy as np
import pytest

pytest.importorskip("starlette")
pytest.importorskip("uvicorn")

from kestrix.wfm import convert, read  # noqa: E402
from viewer import BURST, FC, FS, META, N, PKG_ROOT, Viewer, write_recording  # noqa: E402

NEW = """    {
      "core:sample_start": 10,
      "core:sample_count": 20,
      "core:label": "new \u00fc",
      "core:comment": "by hand"
    },
"""


@pytest.fixture
def rec(tmp_path):
    return write_recording(tmp_path)


@pytest.fixture
def blue(tmp_path, rec):
    out = tmp_path / "rec.blue"
    convert(str(rec), str(out))
    return out


def test_every_request_needs_the_token(rec):
    with Viewer(rec) as v:
        assert v.url.startswith("http://127.0.0.1:") and len(v.token) >= 32
        for path in ("/", "/static/app.js", "/static/plotly.min.js", "/api/captures",
                     "/api/captures/0/annotations", "/api/captures/0/overview", "/favicon.ico", "/nothing"):
            for token in (None, "0" * len(v.token), v.token[:-1], ""):
                assert v.request("GET", path, token=token)[0] == 403, (path, token)
        assert v.request("POST", "/api/captures/0/annotations", {"core:sample_start": 1}, token=None)[0] == 403
        for how in ("header", "query"):
            status, caps = v.request("GET", "/api/captures", token=how)
            assert status == 200
        status, page = v.request("GET", "/", token="query")
        assert status == 200 and f"app.js?token={v.token}" in page


def test_loopback_only_by_default(rec):
    with Viewer(rec) as v:
        port = int(v.base.rsplit(":", 1)[1])
        others = ["127.0.0.2"]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:  # the outward address, if any
            try:
                s.connect(("192.0.2.1", 9))
                others.append(s.getsockname()[0])
            except OSError:
                pass
        for addr in others:
            if addr.startswith("127.0.0.1"):
                continue
            with socket.socket() as c, pytest.raises(OSError):
                c.settimeout(5)
                c.connect((addr, port))


def test_captures_listed_with_what_a_script_needs(rec, blue, tmp_path):
    arch, two = tmp_path / "arch.sigmf", tmp_path / "two.sigmf"
    convert(str(rec), str(arch))
    with tarfile.open(two, "w") as tar:  # an archive of two recordings: each is served
        for name in ("a", "b"):
            for suffix in (".sigmf-meta", ".sigmf-data"):
                tar.add(rec.with_suffix(suffix), f"{name}/{name}{suffix}")
    with Viewer(rec, blue, arch, two) as v:
        status, d = v.request("GET", "/api/captures")
    assert status == 200 and d["edit"] is False
    sig, bl, ar, a, b = d["captures"]
    assert [c["id"] for c in d["captures"]] == [0, 1, 2, 3, 4]
    assert (a["name"], b["name"], b["samples"]) == ("two.sigmf:a", "two.sigmf:b", N)
    assert (sig["fs"], sig["fc"], sig["samples"], sig["annotations"]) == (FS, FC, N, 2)
    assert sig["segments"] == [{"core:sample_start": 0, "core:frequency": FC}]
    assert sig["global"]["x:custom"] == [1, 2.5, "\u00e9"] and sig["editable"]
    assert bl["container"] == "blue" and not bl["editable"] and "BLUE files cannot hold annotations" in bl["read_only_reason"]
    assert ar["recording"] == "arch" and not ar["editable"] and ar["annotations"] == 2


def test_annotation_edits_change_the_metadata_exactly(rec):
    sigmf = pytest.importorskip("sigmf")
    data = rec.with_suffix(".sigmf-data").read_bytes()
    with Viewer(rec, "--edit") as v:
        status, r = v.request("POST", "/api/captures/0/annotations", {
            "core:sample_start": 10, "core:sample_count": 20, "core:label": "new \u00fc", "core:comment": "by hand"})
        assert (status, r["index"]) == (201, 0)
        after_post = META.replace('"annotations": [\n', '"annotations": [\n' + NEW)
        assert rec.read_text("utf-8") == after_post
        # moving an annotation past another keeps the list sorted by start
        status, r = v.request("PUT", "/api/captures/0/annotations/0", {
            "core:sample_start": 60000, "core:sample_count": 5, "core:label": "moved"})
        assert (status, r["index"]) == (200, 2)
        moved = """,
    {
      "core:sample_start": 60000,
      "core:sample_count": 5,
      "core:label": "moved"
    }
  ]
}
"""
        after_put = META[: META.rindex("\n  ]\n}")] + moved
        assert rec.read_text("utf-8") == after_put
        status, r = v.request("DELETE", "/api/captures/0/annotations/2")
        assert status == 200 and r["deleted"]["core:label"] == "moved"
        assert rec.read_text("utf-8") == META
        assert v.request("GET", "/api/captures/0/annotations")[1] == json.loads(META)["annotations"]
    assert rec.with_suffix(".sigmf-data").read_bytes() == data
    h = sigmf.sigmffile.fromfile(str(rec))
    h.validate()
    assert [a["core:label"] for a in h.get_annotations()] == ["burst", json.loads(META)["annotations"][1]["core:label"]]


def test_a_file_changed_by_someone_else_is_not_overwritten(rec):
    with Viewer(rec, "--edit") as v:
        theirs = META.replace('"tester"', '"someone else"')
        rec.write_text(theirs, encoding="utf-8")
        for method, path, body in (("POST", "/api/captures/0/annotations", {"core:sample_start": 1}),
                                   ("PUT", "/api/captures/0/annotations/0", {"core:sample_start": 1}),
                                   ("DELETE", "/api/captures/0/annotations/0", None)):
            status, r = v.request(method, path, body)
            assert status == 409 and "changed by someone else" in r["error"], (method, r)
        assert rec.read_text("utf-8") == theirs
        assert v.request("POST", "/api/captures/0/reload")[0] == 200  # reloaded, edits go on
        assert v.request("POST", "/api/captures/0/annotations", {"core:sample_start": 1})[0] == 201
        assert '"someone else"' in rec.read_text("utf-8")


def test_without_edit_nothing_is_written(rec, blue):
    before = sorted(p.name for p in rec.parent.iterdir())
    with Viewer(rec, blue) as v:
        for method, path, body in (("POST", "/api/captures/0/annotations", {"core:sample_start": 1}),
                                   ("PUT", "/api/captures/0/annotations/0", {"core:sample_start": 1}),
                                   ("DELETE", "/api/captures/0/annotations/0", None),
                                   ("POST", "/api/captures/1/save-as-sigmf", None),
                                   ("POST", "/api/captures/0/export", {"start": 0, "count": 10})):
            status, r = v.request(method, path, body)
            assert status == 403 and "--edit" in r["error"], (method, path)
    assert rec.read_text("utf-8") == META
    assert sorted(p.name for p in rec.parent.iterdir()) == before


@pytest.mark.parametrize("method, path, body, status, text", [
    ("POST", "/api/captures/0/annotations", [1], 400, "JSON object"),
    ("POST", "/api/captures/0/annotations", {"core:sample_start": -1}, 400, "core:sample_start"),
    ("POST", "/api/captures/0/annotations", {"core:sample_start": True}, 400, "core:sample_start"),
    ("POST", "/api/captures/0/annotations", {"core:sample_start": N + 1}, 400, "past the end"),
    ("POST", "/api/captures/0/annotations", {"core:sample_start": 0, "core:label": 5}, 400, "core:label"),
    ("POST", "/api/captures/0/annotations", {"core:sample_start": 0, "label": "x"}, 400, "namespaced"),
    ("POST", "/api/captures/0/annotations",
     {"core:sample_start": 0, "core:freq_lower_edge": 2.0, "core:freq_upper_edge": 1.0}, 400, "above"),
    ("POST", "/api/captures/0/annotations", {"core:sample_start": 0, "core:label": "x" * 5000}, 400, "at most"),
    ("POST", "/api/captures/0/annotations", {"core:sample_start": 0, "core:comment": "x" * 70000}, 413, "at most"),
    ("PUT", "/api/captures/0/annotations/7", {"core:sample_start": 0}, 404, "no annotation"),
    ("DELETE", "/api/captures/0/annotations/-1", None, 404, "no annotation"),
    ("GET", "/api/captures/5/annotations", None, 404, "no such capture"),
    ("GET", "/api/captures/..%2f..%2fetc/annotations", None, 404, ""),
    ("GET", "/static/..%2fstore.py", None, 404, ""),
    ("GET", "/api/captures/0/spectrogram?nfft=100", None, 400, "power of two"),
    ("GET", "/api/captures/0/spectrogram?rows=100000", None, 400, "rows"),
    ("GET", "/api/captures/0/spectrogram?start=x", None, 400, "start"),
    ("GET", "/api/captures/0/spectrogram?window=kaiser", None, 400, "window"),
    ("GET", "/api/captures/0/samples?count=0", None, 400, "count"),
    ("GET", "/api/captures/0/samples?x=" + "a" * 3000, None, 414, "too long"),
])
def test_bad_requests_are_refused_and_change_nothing(rec, method, path, body, status, text):
    with Viewer(rec, "--edit") as v:
        got, r = v.request(method, path, body)
        assert got == status, r
        assert text in (r["error"] if isinstance(r, dict) else r)
        got, r = v.request("POST", "/api/captures/0/annotations", raw=b'{"core:sample_start": NaN}')
        assert got == 400
    assert rec.read_text("utf-8") == META


def test_blue_is_saved_as_sigmf_before_it_is_labelled(rec, blue):
    rec.unlink()
    rec.with_suffix(".sigmf-data").unlink()
    blue_bytes = blue.read_bytes()
    with Viewer(blue, "--edit") as v:
        status, r = v.request("POST", "/api/captures/0/annotations", {"core:sample_start": 5})
        assert status == 409 and "BLUE files cannot hold annotations" in r["error"]
        status, r = v.request("POST", "/api/captures/0/save-as-sigmf")
        assert status == 200 and r["saved"] == "rec.sigmf-data" and r["capture"]["editable"]
        assert v.request("POST", "/api/captures/0/annotations", {"core:sample_start": 5, "core:label": "b"})[0] == 201
        assert v.request("POST", "/api/captures/0/save-as-sigmf")[0] == 409
    assert blue.read_bytes() == blue_bytes
    cap = read(str(blue.with_suffix(".sigmf-data")))
    assert [a["core:label"] for a in cap.annotations] == ["b"]
    np.testing.assert_array_equal(cap.samples, read(str(blue)).samples)


def test_export_writes_the_range_with_its_metadata(rec):
    with Viewer(rec, "--edit") as v:
        status, r = v.request("POST", "/api/captures/0/export", {"start": 29000, "count": 6000})
        assert status == 201 and r["saved"] == "rec-29000-6000.sigmf-data"
        assert v.request("POST", "/api/captures/0/export", {"start": 29000, "count": 6000})[0] == 409
        assert v.request("POST", "/api/captures/0/export", {"start": 0, "count": N + 1})[0] == 400
    out = read(str(rec.parent / r["saved"]))
    np.testing.assert_array_equal(out.samples, read(str(rec))[29000:35000])
    assert out.annotations[0]["core:sample_start"] == BURST[0] - 29000 and out.fc == FC


def test_export_takes_a_band_to_baseband(rec):
    band = [FC + 90e3, FC + 110e3]  # around the burst's tone, at +100 kHz
    with Viewer(rec, "--edit") as v:
        body = {"start": 29000, "count": 6000, "band": band, "baseband": True}
        status, r = v.request("POST", "/api/captures/0/export", body)
        assert status == 201 and r["saved"] == "rec-29000-6000-915090000-915110000Hz-bb.sigmf-data"
        assert r["warnings"] == []
        for bad in ({"band": [FC + 1e6, FC + 2e6]}, {"band": [FC, FC]}, {"band": [FC, "x"]}, {"band": FC},
                    {"baseband": True}, {"band": band, "baseband": 1}):
            status, err = v.request("POST", "/api/captures/0/export", {"start": 0, "count": 10, **bad})
            assert status == 400 and err["error"], bad
    out = read(str(rec.parent / r["saved"]))
    assert (out.fs, out.fc, out.sample_count) == (25e3, FC + 100e3, 150)  # decimated by 40
    y = np.abs(out.samples)
    k0 = (BURST[0] - 29000) // 40
    assert np.all(np.abs(y[k0 + 3 : k0 + 97] - 0.3) < 0.03) and np.all(y[: k0 - 3] < 0.01)
    assert [(a["core:label"], a["core:sample_start"]) for a in out.annotations] == [("burst", k0)]


def test_overview_and_views_show_the_burst(rec):
    with Viewer(rec) as v:
        deadline = time.monotonic() + 300  # a watchdog only: a loaded machine refines slowly
        while True:
            status, ov = v.request("GET", "/api/captures/0/overview")
            if ov["complete"] or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        assert status == 200 and ov["complete"] and ov["covered"] == ov["rows"]
        near = v.request("GET", "/api/captures/0/spectrogram?start=29000&count=6000&rows=60&nfft=64")[1]
        far = v.request("GET", f"/api/captures/0/spectrogram?count={N}&rows=4&nfft=16")[1]
        black = v.request("GET", "/api/captures/0/spectrogram?start=29000&count=6000&rows=60&nfft=64&window=blackman")[1]
        assert (near["source"], near["covered"], far["source"]) == ("view", 60, "overview")
        for d in (ov, near, far, black):
            mx = np.frombuffer(__import__("base64").b64decode(d["max_db"]), "<f4").reshape(d["rows"], d["nfft"])
            b = np.array(d["bounds"])
            inside = (b[:-1] < BURST[0] + BURST[1]) & (b[1:] > BURST[0])
            h = d["nfft"] // 2  # frames reach half a frame into the next rows
            outside = (b[1:] <= BURST[0] - h) | (b[:-1] >= BURST[0] + BURST[1] + h)
            top = np.argmax(mx[inside].mean(axis=0))
            assert abs(top - d["nfft"] * 0.6) <= 1  # +fs/10 from the bottom of the band
            assert mx[inside].max(axis=1).min() > mx[outside].max() + 20
        status, t = v.request("GET", "/api/captures/0/samples?start=30000&count=8")
        i = np.frombuffer(__import__("base64").b64decode(t["i"]), "<f4")
        np.testing.assert_array_equal(i, read(str(rec))[30000:30008].real)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stops_cleanly_on_a_signal(rec, sig):
    v = Viewer(rec)
    assert v.request("GET", "/api/captures")[0] == 200
    assert v.stop(sig) == 0
    assert v.stdout_rest == "" and v.stderr == ""  # one line on stdout, the address; nothing else


def test_without_the_web_stack_one_line_names_the_extra(rec):
    code = ("import sys; sys.modules['starlette'] = None\n"
            "import kestrix.wfm, kestrix.wfm.cli\n"
            f"sys.exit(kestrix.wfm.cli.main(['view', '--no-browser', {str(rec)!r}]))")
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                       env={"PYTHONPATH": str(PKG_ROOT)}, cwd=str(rec.parent))
    assert p.returncode == 1 and p.stdout == ""
    assert p.stderr.strip().splitlines() == [
        "wfm: wfm view needs the view extra: pip install 'kestrix-wfm[view]'"]


def test_a_deeply_nested_annotation_is_served_cut_short(rec):
    meta = json.loads(META)
    deep: object = "bottom"
    for _ in range(500):
        deep = [deep]
    meta["annotations"][0]["x:deep"] = deep
    rec.write_text(json.dumps(meta), "utf-8")
    with Viewer(rec) as v:
        status, anns = v.request("GET", "/api/captures/0/annotations")
        assert status == 200 and anns[0]["core:label"] == "burst"
        level, depth = anns[0]["x:deep"], 1
        while isinstance(level, list):
            level, depth = level[0], depth + 1
        assert depth < 100 and "not shown" in level


def test_csv_is_held_in_memory_only_up_to_a_bound(tmp_path, monkeypatch):
    from kestrix.wfm.view import catalog

    path = tmp_path / "few.csv"
    path.write_text("".join(f"{k},{-k}\n" for k in range(100)))
    cap = read(str(path), in_type="ci16", fs=FS)
    assert catalog.open_entry(0, cap).cap.sample_count == 100
    monkeypatch.setattr(catalog, "CSV_LIMIT", 399)  # 100 ci16 samples take 400 bytes
    with pytest.raises(ValueError, match="convert it to SigMF first"):
        catalog.open_entry(0, read(str(path), in_type="ci16", fs=FS))
