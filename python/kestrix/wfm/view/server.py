"""The viewer's HTTP server: the page, its static files and the API.

Every request must carry the server's token (``?token=`` or
``Authorization: Bearer``), or it is refused with 403. Only the captures
given at start are served, by their position (``id``); no part of a
request names a file. Request bodies and query strings are bounded, and
nothing is written unless the server was started with ``edit=True``.
"""

from __future__ import annotations

import functools
import hmac
import json
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from importlib import resources
from typing import Any

from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import PlainTextResponse, Response
from starlette.routing import Route
from starlette.types import ASGIApp, Receive, Scope, Send

from ..base.jsontext import is_finite_number, strict_json
from ..dsp import WINDOWS
from . import tiles
from .catalog import Entry, export_range, save_as_sigmf
from .store import AnnotationError, ConflictError

BODY_LIMIT = 64 << 10  # bytes of a request body
QUERY_LIMIT = 2048  # bytes of a query string
NOT_EDITING = "the viewer was started without --edit and never writes"
SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline';"
    " img-src 'self' data: blob:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}
STATIC = {"app.js": "text/javascript", "app.css": "text/css"}


class HttpError(Exception):
    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


class TokenGate:
    """ASGI middleware: 403 for a request without the token, 414 for an
    overlong query string, and the security headers on every answer."""

    def __init__(self, app: ASGIApp, token: str) -> None:
        self.app = app
        self.token = token.encode("ascii")

    def _given(self, scope: Scope) -> bytes:
        for name, value in scope.get("headers", []):
            if name == b"authorization" and value[:7].lower() == b"bearer ":
                return bytes(value[7:].strip())
        for part in scope.get("query_string", b"").split(b"&"):
            if part.startswith(b"token="):
                return bytes(part[6:])
        return b""

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        if len(scope.get("query_string", b"")) > QUERY_LIMIT:
            resp: Response = PlainTextResponse("query string too long", 414, headers=SECURITY_HEADERS)
        elif not hmac.compare_digest(self._given(scope), self.token):
            resp = PlainTextResponse("forbidden: this viewer needs its token", 403, headers=SECURITY_HEADERS)
        else:
            async def send_with_headers(message: Any) -> None:
                if message["type"] == "http.response.start":
                    headers = list(message.get("headers", []))
                    have = {k.lower() for k, _ in headers}
                    for k, v in SECURITY_HEADERS.items():
                        if k.lower().encode() not in have:
                            headers.append((k.lower().encode(), v.encode()))
                    message = {**message, "headers": headers}
                await send(message)

            return await self.app(scope, receive, send_with_headers)
        await resp(scope, receive, send)


def _int(req: Request, name: str, default: int, lo: int, hi: int) -> int:
    text = req.query_params.get(name)
    if text is None:
        return default
    try:
        v = int(text)
    except ValueError:
        raise HttpError(400, f"{name} must be a whole number") from None
    if not lo <= v <= hi:
        raise HttpError(400, f"{name} must be between {lo} and {hi}")
    return v


def _window(req: Request) -> str:
    w = req.query_params.get("window", "hann")
    if w not in WINDOWS:
        raise HttpError(400, f"window must be one of {', '.join(WINDOWS)}")
    return w


async def _body(req: Request) -> Any:
    size = req.headers.get("content-length")
    if size is not None and (not size.isdigit() or int(size) > BODY_LIMIT):
        raise HttpError(413, f"a request body may hold at most {BODY_LIMIT} bytes")
    data = bytearray()
    async for chunk in req.stream():
        data += chunk
        if len(data) > BODY_LIMIT:
            raise HttpError(413, f"a request body may hold at most {BODY_LIMIT} bytes")
    try:
        return json.loads(bytes(data).decode("utf-8") or "null", parse_constant=_no_constant)
    except (ValueError, UnicodeDecodeError):
        raise HttpError(400, "the body is not JSON") from None


def _no_constant(name: str) -> Any:
    raise ValueError(f"{name} is not JSON")




def _json(obj: Any, status: int = 200) -> Response:
    try:
        text = json.dumps(obj, allow_nan=False, ensure_ascii=False)
    except ValueError:  # NaN or infinity from a file: null, as strict JSON has it
        text = json.dumps(strict_json(obj), allow_nan=False, ensure_ascii=False)
    return Response(text, status, media_type="application/json")


Handler = Callable[[Request], Awaitable[Response]]


def _guard(fn: Handler) -> Handler:
    """Map the errors of a handler to HTTP answers with a JSON message."""

    async def run(req: Request) -> Response:
        try:
            return await fn(req)
        except HttpError as e:
            return _json({"error": str(e)}, e.status)
        except ConflictError as e:
            return _json({"error": str(e), "conflict": True}, 409)
        except FileExistsError as e:
            return _json({"error": str(e)}, 409)
        except IndexError as e:
            return _json({"error": str(e)}, 404)
        except (AnnotationError, ValueError) as e:
            return _json({"error": " ".join(str(e).split())}, 400)
        except OSError as e:
            return _json({"error": f"{e.strerror or e}"}, 500)

    return run


@dataclass(frozen=True)
class Served:
    """What one server serves: the captures, whether it may write, the page."""

    entries: list[Entry]
    edit: bool
    page: str


def _served(req: Request) -> Served:
    served = req.app.state.served
    assert isinstance(served, Served)
    return served


def _entry(req: Request) -> Entry:
    entries = _served(req).entries
    try:
        i = int(req.path_params["cid"])
    except ValueError:
        i = -1
    if not 0 <= i < len(entries):
        raise HttpError(404, "no such capture")
    return entries[i]


def _writable(req: Request, e: Entry) -> None:
    if not _served(req).edit:
        raise HttpError(403, NOT_EDITING)
    if e.store is None:
        raise HttpError(409, e.why_read_only or "read only")


def _span(req: Request, e: Entry) -> tuple[int, int]:
    n = e.cap.sample_count
    start = _int(req, "start", 0, 0, max(n - 1, 0))
    return start, _int(req, "count", n - start, 1, max(n - start, 1))


@functools.lru_cache(maxsize=1)
def _plotly_js() -> bytes:
    return resources.files("plotly").joinpath("package_data/plotly.min.js").read_bytes()


async def _index(req: Request) -> Response:
    return Response(_served(req).page, media_type="text/html; charset=utf-8")


async def _static(req: Request) -> Response:
    name = req.path_params["name"]
    if name == "plotly.min.js":
        return Response(_plotly_js(), media_type="text/javascript")
    if name not in STATIC:
        raise HttpError(404, "not found")
    data = resources.files(__package__).joinpath(f"static/{name}").read_bytes()
    return Response(data, media_type=STATIC[name])


async def _captures(req: Request) -> Response:
    return _json({"edit": _served(req).edit, "captures": [e.describe() for e in _served(req).entries]})


async def _overview(req: Request) -> Response:
    e = _entry(req)
    if e.overview is None:
        raise HttpError(409, "the capture holds no samples")
    return _json(e.overview.json())


async def _spectrogram(req: Request) -> Response:
    e = _entry(req)
    start, count = _span(req, e)
    rows = _int(req, "rows", 512, 1, tiles.MAX_ROWS)
    nfft = _int(req, "nfft", 0, 0, tiles.MAX_NFFT)
    if nfft and nfft & (nfft - 1):
        raise HttpError(400, "nfft must be a power of two (or 0 for automatic)")
    return _json(await run_in_threadpool(tiles.view, e.cap, e.overview, start, count, rows, nfft, _window(req)))


async def _ranged(req: Request, compute: Callable[..., Any], *args: Any) -> Response:
    """``compute(cap, start, count, *args)`` for the range the query names, off the event loop."""
    e = _entry(req)
    start, count = _span(req, e)
    return _json(await run_in_threadpool(compute, e.cap, start, count, *args))


async def _samples(req: Request) -> Response:
    return await _ranged(req, tiles.samples, _int(req, "points", 2048, 2, tiles.MAX_POINTS))


async def _psd(req: Request) -> Response:
    return await _ranged(req, tiles.spectrum, _int(req, "nfft", 0, 0, tiles.MAX_NFFT), _window(req))


async def _iq(req: Request) -> Response:
    return await _ranged(req, tiles.constellation, _int(req, "points", 4096, 1, tiles.MAX_IQ))


async def _annotations(req: Request) -> Response:
    e = _entry(req)
    if req.method == "GET":
        return _json(e.annotations())
    _writable(req, e)
    assert e.store is not None
    n = await run_in_threadpool(e.store.add, await _body(req))
    return _json({"index": n, "annotation": e.store.annotations()[n]}, 201)


async def _annotation(req: Request) -> Response:
    e = _entry(req)
    try:
        n = int(req.path_params["n"])
    except ValueError:
        raise HttpError(404, "no such annotation") from None
    if req.method == "GET":
        anns = e.annotations()
        if not 0 <= n < len(anns):
            raise HttpError(404, "no such annotation")
        return _json(anns[n])
    _writable(req, e)
    assert e.store is not None
    if req.method == "DELETE":
        return _json({"deleted": await run_in_threadpool(e.store.delete, n)})
    m = await run_in_threadpool(e.store.replace, n, await _body(req))
    return _json({"index": m, "annotation": e.store.annotations()[m]})


async def _reload(req: Request) -> Response:
    e = _entry(req)
    if e.store is not None:
        await run_in_threadpool(e.store.reload)
    return _json(e.describe())


async def _save_sigmf(req: Request) -> Response:
    e = _entry(req)
    if not _served(req).edit:
        raise HttpError(403, NOT_EDITING)
    if e.store is not None:
        raise HttpError(409, "the capture can hold annotations already")
    name = await run_in_threadpool(save_as_sigmf, e)
    return _json({"saved": name, "capture": e.describe()})


async def _export(req: Request) -> Response:
    e = _entry(req)
    if not _served(req).edit:
        raise HttpError(403, NOT_EDITING)
    body = await _body(req)
    n = e.cap.sample_count
    if not isinstance(body, dict):
        raise HttpError(400, "the body is an object with start and count")
    start, count = body.get("start"), body.get("count")
    for v in (start, count):
        if isinstance(v, bool) or not isinstance(v, int):
            raise HttpError(400, "start and count are whole numbers of samples")
    assert isinstance(start, int) and isinstance(count, int)
    if not (0 <= start < n and 1 <= count <= n - start):
        raise HttpError(400, f"the range must lie within the {n} samples of the capture")
    band, baseband = _band(body)
    saved, notes = await run_in_threadpool(export_range, e, start, count, band, baseband)
    return _json({"saved": saved, "warnings": notes}, 201)


def _band(body: dict[str, Any]) -> tuple[tuple[float, float] | None, bool]:
    """The export's optional band: [lower, upper] in Hz, and baseband."""
    band, baseband = body.get("band"), body.get("baseband", False)
    if not isinstance(baseband, bool):
        raise HttpError(400, "baseband is true or false")
    if band is None:
        if baseband:
            raise HttpError(400, "baseband shifts a band: give band as [lower, upper] in Hz")
        return None, False
    if not (isinstance(band, list) and len(band) == 2 and all(map(is_finite_number, band))):
        raise HttpError(400, "band is [lower, upper], two numbers of Hz")
    lo, hi = float(band[0]), float(band[1])
    if not lo < hi:
        raise HttpError(400, "the band's upper edge must lie above its lower edge")
    return (lo, hi), baseband


ROUTES = [
    Route("/", _guard(_index)),
    Route("/static/{name}", _guard(_static)),
    Route("/api/captures", _guard(_captures)),
    Route("/api/captures/{cid}/overview", _guard(_overview)),
    Route("/api/captures/{cid}/spectrogram", _guard(_spectrogram)),
    Route("/api/captures/{cid}/samples", _guard(_samples)),
    Route("/api/captures/{cid}/psd", _guard(_psd)),
    Route("/api/captures/{cid}/iq", _guard(_iq)),
    Route("/api/captures/{cid}/annotations", _guard(_annotations), methods=["GET", "POST"]),
    Route("/api/captures/{cid}/annotations/{n}", _guard(_annotation), methods=["GET", "PUT", "DELETE"]),
    Route("/api/captures/{cid}/reload", _guard(_reload), methods=["POST"]),
    Route("/api/captures/{cid}/save-as-sigmf", _guard(_save_sigmf), methods=["POST"]),
    Route("/api/captures/{cid}/export", _guard(_export), methods=["POST"]),
]


def build_app(entries: list[Entry], token: str, edit: bool) -> ASGIApp:
    """The ASGI application serving ``entries``."""
    page = resources.files(__package__).joinpath("static/index.html").read_text("utf-8")
    page = page.replace("{{TOKEN}}", token)  # hex: nothing to escape
    app = Starlette(routes=ROUTES)
    app.state.served = Served(entries, edit, page)
    return TokenGate(app, token)
