"""Annotations of one SigMF metadata file, edited and saved in place.

Every change is written at once: the whole document with only its
``annotations`` list changed (every other key and value as loaded, in the
same order and indentation), to a temporary file in the same folder that is
then renamed over the original. A file that changed on disk since it was
loaded (another editor, a script) is never overwritten: the save is refused
with ConflictError and the page asks for a reload.
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import math
import os
import secrets
import threading
from typing import Any

from ..base.jsontext import strict_json
from ..io.files import read_limited

LABEL_LIMIT = 4096  # characters of a label or comment
KEYS_LIMIT = 64  # keys of one annotation object


class ConflictError(Exception):
    """The metadata file changed on disk since it was loaded."""


class AnnotationError(ValueError):
    """An annotation object that cannot be stored as given."""


def _indent(text: str) -> int | None:
    """The indentation of a JSON document's first member, None when compact."""
    if not text.startswith("{\n"):
        return None
    line = text[2:].split("\n", 1)[0]
    return len(line) - len(line.lstrip(" ")) or None


def check_annotation(obj: Any, sample_count: int) -> dict[str, Any]:
    """The annotation as it will be stored; AnnotationError naming the
    first field that is not a valid SigMF annotation value."""
    if not isinstance(obj, dict):
        raise AnnotationError("an annotation is a JSON object")
    if len(obj) > KEYS_LIMIT:
        raise AnnotationError(f"an annotation may hold at most {KEYS_LIMIT} keys")
    for k in obj:
        if not isinstance(k, str) or ":" not in k:
            raise AnnotationError(f"key {k!r} is not namespaced (such as core:label)")

    def whole(key: str, required: bool) -> None:
        v = obj.get(key)
        if v is None and not required:
            obj.pop(key, None)
            return
        if isinstance(v, bool) or not isinstance(v, int) or v < 0:
            raise AnnotationError(f"{key} must be a whole number of samples, at least 0")

    whole("core:sample_start", True)
    whole("core:sample_count", False)
    if obj["core:sample_start"] > sample_count:
        raise AnnotationError(f"core:sample_start is past the end of the capture ({sample_count} samples)")
    for key in ("core:freq_lower_edge", "core:freq_upper_edge"):
        v = obj.get(key)
        if v is None:
            obj.pop(key, None)
        elif isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
            raise AnnotationError(f"{key} must be a finite number of hertz")
    lo, hi = obj.get("core:freq_lower_edge"), obj.get("core:freq_upper_edge")
    if (lo is None) != (hi is None):
        raise AnnotationError("core:freq_lower_edge and core:freq_upper_edge go together")
    if lo is not None and hi is not None and lo > hi:
        raise AnnotationError("core:freq_lower_edge is above core:freq_upper_edge")
    for key in ("core:label", "core:comment", "core:generator", "core:uuid"):
        v = obj.get(key)
        if v is None:
            obj.pop(key, None)
        elif not isinstance(v, str) or len(v) > LABEL_LIMIT:
            raise AnnotationError(f"{key} must be text of at most {LABEL_LIMIT} characters")
    return obj


def _annotations_span(text: str) -> tuple[int, int] | None:
    """Where the value of the top-level "annotations" key lies in a JSON
    object's text (the last one, as the parser takes), or None."""
    dec = json.JSONDecoder()
    ws = " \t\n\r"
    i = len(text) - len(text.lstrip(ws)) + 1  # past the opening brace
    span = None
    while True:
        while i < len(text) and text[i] in ws:
            i += 1
        if i >= len(text) or text[i] == "}":
            return span
        key, i = dec.raw_decode(text, i)
        while text[i] in ws:
            i += 1
        i += 1  # the colon
        while text[i] in ws:
            i += 1
        _, end = dec.raw_decode(text, i)
        if key == "annotations":
            span = (i, end)
        i = end
        while i < len(text) and text[i] in ws:
            i += 1
        if i < len(text) and text[i] == ",":
            i += 1


class AnnotationStore:
    """The annotations of the SigMF metadata file ``path``; ``sample_count``
    bounds where an annotation may start."""

    def __init__(self, path: str, sample_count: int) -> None:
        self.path = path
        self.sample_count = sample_count
        self._lock = threading.Lock()
        self._load()

    def _load(self) -> None:
        data = read_limited(self.path, "metadata")
        self._digest = hashlib.sha256(data).digest()
        text = data.decode("utf-8")
        self._doc: dict[str, Any] = json.loads(text)
        if not isinstance(self._doc, dict):
            raise ValueError(f"{self.path}: the metadata is not a JSON object")
        self._text_loaded = text
        anns = self._doc.get("annotations", [])
        if not isinstance(anns, list) or not all(isinstance(a, dict) for a in anns):
            raise ValueError(f"{self.path}: annotations is not a list of objects")

    def reload(self) -> None:
        """Read the file again, dropping the copy loaded before."""
        with self._lock:
            self._load()

    def annotations(self) -> list[dict[str, Any]]:
        with self._lock:
            # a copy, with values nested past MAX_DEPTH cut short: a file may hold anything
            anns: list[dict[str, Any]] = strict_json(self._doc.get("annotations", []))
            return anns

    def add(self, obj: Any) -> int:
        """Store a new annotation; returns its index in the sorted list."""
        ann = check_annotation(obj, self.sample_count)
        with self._lock:
            anns = list(self._doc.get("annotations", []))
            n = self._insert(anns, ann)
            self._save(anns)
            return n

    def replace(self, n: int, obj: Any) -> int:
        """Replace annotation n; returns its index after sorting."""
        ann = check_annotation(obj, self.sample_count)
        with self._lock:
            anns = list(self._doc.get("annotations", []))
            if not 0 <= n < len(anns):
                raise IndexError(f"there is no annotation {n}")
            del anns[n]
            m = self._insert(anns, ann)
            self._save(anns)
            return m

    def delete(self, n: int) -> dict[str, Any]:
        """Remove annotation n; returns it."""
        with self._lock:
            anns = list(self._doc.get("annotations", []))
            if not 0 <= n < len(anns):
                raise IndexError(f"there is no annotation {n}")
            gone = anns.pop(n)
            self._save(anns)
            return dict(gone)

    @staticmethod
    def _insert(anns: list[dict[str, Any]], ann: dict[str, Any]) -> int:
        """Insert after every annotation starting at or before it, so the list
        stays sorted by core:sample_start as SigMF asks."""
        def start_of(a: dict[str, Any]) -> int | float:
            v = a.get("core:sample_start")  # what another tool wrote may be anything
            return v if isinstance(v, (int, float)) and not isinstance(v, bool) else 0

        start = start_of(ann)
        n = len(anns)
        while n > 0 and not start_of(anns[n - 1]) <= start:
            n -= 1
        anns.insert(n, ann)
        return n

    def _save(self, anns: list[dict[str, Any]]) -> None:
        try:
            current = read_limited(self.path, "metadata")
        except FileNotFoundError:
            current = None
        if current is None or hashlib.sha256(current).digest() != self._digest:
            raise ConflictError(
                f"{os.path.basename(self.path)} was changed by someone else since it was loaded;"
                " reload to see it (nothing was saved)"
            )
        doc = dict(self._doc)
        doc["annotations"] = anns
        data = self._text(anns, doc).encode("utf-8")
        self._write(data)
        self._doc, self._digest, self._text_loaded = doc, hashlib.sha256(data).digest(), data.decode("utf-8")

    def _text(self, anns: list[dict[str, Any]], doc: dict[str, Any]) -> str:
        """The document's new text: the loaded text with only the value of
        its top-level "annotations" replaced, so every other byte stays as
        it was; the whole document dumped anew where it has no such key."""
        text = self._text_loaded
        indent = _indent(text)
        span = _annotations_span(text)
        if span is None:
            return json.dumps(doc, indent=indent, ensure_ascii=False) + ("\n" if text.endswith("\n") else "")
        value = json.dumps(anns, indent=indent, ensure_ascii=False)
        if indent:
            value = value.replace("\n", "\n" + " " * indent)
        return text[: span[0]] + value + text[span[1] :]

    def _write(self, data: bytes) -> None:
        folder, base = os.path.split(self.path)
        tmp = os.path.join(folder, f".{base}.{secrets.token_hex(4)}.tmp")
        mode = os.stat(self.path).st_mode & 0o7777
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, mode)
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, self.path)
        except BaseException:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(tmp)
            raise
        with contextlib.suppress(OSError):  # make the rename itself durable
            dfd = os.open(folder or ".", os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(dfd)
            finally:
                os.close(dfd)
