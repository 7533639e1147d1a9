"""BLUE keywords carried through a conversion: read from a BLUE source or
from the SigMF metadata a previous conversion wrote, written byte for byte
into a BLUE output or as JSON objects into SigMF metadata."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ..base.facts import KEYWORD_TYPES, KEYWORDS_FIELD, ByteOrder, byte_order
from ..io import blue
from ..io.reader import Capture
from .result import ConvertError

# BLUE keywords in SigMF metadata: {"tag", "type", "source", "value"} objects.
BLUE_NAMESPACE = {"name": "blue", "version": "1.0.0", "optional": True}
BLUE_KEYWORDS_KEY = "blue:keywords"


@dataclass(frozen=True)
class Keywords:
    """BLUE keywords as stored: the main-header text and the extended-header
    records with values in byte order ``order`` ("<" or ">")."""

    main: bytes = b""
    records: list[blue.RawRecord] = field(default_factory=list)
    order: ByteOrder = "<"

    def __bool__(self) -> bool:
        return bool(self.main or self.records)


def _main_entries(text: bytes) -> list[bytes]:
    return [e for e in text.split(b"\0") if e]


def _bytes_field(d: dict[str, Any], name: str, b: bytes) -> None:
    try:
        d[name] = b.decode("utf-8")
    except UnicodeDecodeError:
        d[name + "_hex"] = b.hex()


def _field_bytes(d: dict[str, Any], name: str) -> bytes:
    if isinstance(d.get(name + "_hex"), str):
        return bytes.fromhex(d[name + "_hex"])
    v = d.get(name)
    if not isinstance(v, str):
        raise ValueError(f"no {name}")
    return v.encode("utf-8")


def keywords_of(cap: Capture) -> tuple[Keywords, list[str]]:
    """The source's keywords: a BLUE file's stores, or those a previous
    conversion carried into SigMF metadata; and what could not be read."""
    if cap.container == "blue":
        return Keywords(cap.main_keyword_text, list(cap.ext_records), byte_order(cap.endian)), []
    carried = cap.global_meta.get(BLUE_KEYWORDS_KEY)
    main = b""
    records: list[blue.RawRecord] = []
    bad: list[str] = []
    if not isinstance(carried, list):
        return Keywords(), bad
    for i, k in enumerate(carried):
        if not isinstance(k, dict):
            raise ConvertError(f"{cap.meta_path or cap.path}: {BLUE_KEYWORDS_KEY}[{i}] is not an object")
        try:
            tag = _field_bytes(k, "tag")
            code = str(k["type"])
            if k.get("source") == "main":
                main += tag + b"=" + _field_bytes(k, "value") + b"\0"
            else:
                records.append(blue.RawRecord(tag, code, _record_value(k, code)))
        except (KeyError, TypeError, ValueError, OverflowError):
            bad.append(f"a malformed {BLUE_KEYWORDS_KEY} entry is not carried: {k!r}")
    return Keywords(main, records), bad


def _record_value(k: dict[str, Any], code: str) -> bytes:
    """A carried record's value bytes, little-endian as JSON states them."""
    if code == "A" or "value_hex" in k:
        return _field_bytes(k, "value")
    items = k["value"] if isinstance(k["value"], list) else [k["value"]]
    return np.asarray(items, dtype=np.dtype("<" + KEYWORD_TYPES[code])).tobytes()


def _reorder(rec: blue.RawRecord, src: ByteOrder, dst: ByteOrder) -> blue.RawRecord | None:
    """A record with its elements in byte order dst; None for a record whose
    element size is unknown when the orders differ."""
    if src == dst:
        return rec
    kind = KEYWORD_TYPES.get(rec.type)
    if kind is None:
        return None
    dt = np.dtype(kind)
    if dt.itemsize == 1 or len(rec.value) % dt.itemsize:
        return rec if dt.itemsize == 1 else None
    return rec._replace(value=np.frombuffer(rec.value, dt.newbyteorder(src)).astype(dt.newbyteorder(dst)).tobytes())


def keywords_json(kw: Keywords) -> tuple[list[dict[str, Any]], list[str]]:
    """Keywords as the objects of "blue:keywords"; also the tags that JSON
    cannot carry (records of unknown type)."""
    out: list[dict[str, Any]] = []
    lost: list[str] = []
    for entry in _main_entries(kw.main):
        tag, _, value = entry.partition(b"=")
        d: dict[str, Any] = {"type": "A", "source": "main"}
        _bytes_field(d, "tag", tag)
        _bytes_field(d, "value", value)
        out.append(d)
    for rec in kw.records:
        obj = _record_json(rec, kw.order)
        if obj is None:
            lost.append(rec.tag.decode("utf-8", "replace"))
        else:
            out.append(obj)
    return out, lost


def _record_json(rec: blue.RawRecord, order: ByteOrder) -> dict[str, Any] | None:
    """One extended-header record as JSON; None for one of unknown type."""
    d: dict[str, Any] = {"type": rec.type, "source": "ext"}
    _bytes_field(d, "tag", rec.tag)
    kind = KEYWORD_TYPES.get(rec.type)
    if kind is None or (kind != "S1" and len(rec.value) % np.dtype(kind).itemsize):
        return None
    if rec.type == "A":
        _bytes_field(d, "value", rec.value)
        return d
    arr = np.frombuffer(rec.value, np.dtype(kind).newbyteorder(order))
    if arr.dtype.kind == "f" and not np.all(np.isfinite(arr)):
        d["value_hex"] = arr.astype(arr.dtype.newbyteorder("<")).tobytes().hex()
    else:
        items = arr.tolist()
        d["value"] = items[0] if len(items) == 1 else items
    return d


def decoded(kw: Keywords) -> list[blue.Keyword]:
    """Keywords decoded as the reader decodes them (for their FREQ)."""
    ext = b"".join(blue.encode_record(r, kw.order) for r in kw.records)
    return blue.main_keywords(kw.main) + blue.ext_keywords("keywords", ext, "le" if kw.order == "<" else "be")


def write_blue_keywords(path: str, kw: Keywords, endian: str, restate_fc: bool) -> list[str]:
    """Puts the source's keywords into a BLUE file the writer just closed,
    byte for byte (values in the file's byte order). When the centre
    frequency was restated, the writer's own FREQ entries replace the
    source's."""
    order = byte_order(endian)
    records, unordered = [], []
    for r in kw.records:
        moved = _reorder(r, kw.order, order)
        if moved is None:
            unordered.append(r.tag.decode("utf-8", "replace"))
        else:
            records.append(moved)
    main = kw.main
    if restate_fc:
        own_main, own_records = blue.read_keywords(path)
        main = b"".join(e + b"\0" for e in _main_entries(main) if not e.startswith(b"FREQ="))
        main = b"".join(e + b"\0" for e in _main_entries(own_main) if e.startswith(b"FREQ=")) + main
        records = [r for r in own_records if r.tag == b"FREQ"] + [r for r in records if r.tag != b"FREQ"]
    if len(main) > KEYWORDS_FIELD:
        main = kw.main
    blue.write_keywords(path, main, records)
    if unordered:
        return [f"keyword records of unknown type cannot change byte order and are not carried: "
                f"{', '.join(unordered)}"]
    return []
