"""``wfm view``: its command line and the running server.

The web stack is the ``view`` extra; this module imports it only when the
server starts, so ``wfm`` runs without it and ``wfm view`` then says what to
install.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import secrets
import signal
import socket
import sys
import threading
import webbrowser
from collections.abc import Callable, Iterator
from typing import Any

from ..base.errors import MissingExtra
from ..io.reader import Capture

INSTALL = "pip install 'kestrix-wfm[view]'"  # the web stack: the view extra
DEFAULT_HOST = "127.0.0.1"


def add_parser(sub: Any, input_args: Callable[[argparse.ArgumentParser], None]) -> argparse.ArgumentParser:
    """Register ``view`` on the sub-command parsers ``sub``; ``input_args``
    adds the options stating what a headerless input holds."""
    v: argparse.ArgumentParser = sub.add_parser(
        "view", help="look at captures in the browser: overview, zoom, annotations",
        description="Serves the captures named to a page in your browser, on this machine only unless"
        " --host says otherwise. Prints the page's address with its random token; every request"
        " without the token is refused. Needs the view extra: " + INSTALL,
    )
    v.add_argument("paths", nargs="+", metavar="PATH", help="the captures to serve (anything 'wfm info' reads)")
    v.add_argument("--port", type=int, default=0, help="TCP port (default: any free one)")
    v.add_argument("--host", default=DEFAULT_HOST, metavar="ADDR",
                   help=f"address to listen on (default {DEFAULT_HOST}: this machine only)")
    v.add_argument("--no-browser", action="store_true", help="print the address; do not open a browser")
    v.add_argument("--edit", action="store_true",
                   help="allow creating, changing and deleting annotations (saved at once to the SigMF metadata)")
    input_args(v)
    return v


def listen(host: str, port: int) -> socket.socket:
    """A bound, listening TCP socket for host:port."""
    infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    family, kind, proto, _, addr = infos[0]
    sock = socket.socket(family, kind, proto)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind(addr)
        sock.listen(128)
    except OSError:
        sock.close()
        raise
    return sock


def url_of(sock: socket.socket, token: str) -> str:
    host, port = sock.getsockname()[:2]
    shown = f"[{host}]" if ":" in host else host
    return f"http://{shown}:{port}/?token={token}"


def serve(caps: list[Capture], host: str = DEFAULT_HOST, port: int = 0, edit: bool = False,
          browser: bool = False, token: str | None = None,
          ready: Callable[[str], None] | None = None) -> None:
    """Serve ``caps`` until SIGINT or SIGTERM; ``ready`` is called with the
    page's address (token included) once the socket listens."""
    try:
        import uvicorn

        from .server import build_app
    except ImportError:
        raise MissingExtra("wfm view", "view") from None
    from .catalog import Refiner, open_entry

    entries = [open_entry(i, c) for i, c in enumerate(caps)]
    token = token or secrets.token_hex(16)
    sock = listen(host, port)
    url = url_of(sock, token)
    refiner = Refiner(entries)
    refiner.start()
    config = uvicorn.Config(build_app(entries, token, edit), log_level="warning", access_log=False,
                            lifespan="off", timeout_graceful_shutdown=2)
    server = _quiet_server(uvicorn)(config)
    if ready:
        ready(url)
    if browser:
        _open_browser(url)
    try:
        server.run(sockets=[sock])  # handles SIGINT and SIGTERM: stops cleanly
    finally:
        refiner.close()
        sock.close()


def _open_browser(url: str) -> None:
    """Open the page in a graphical browser, in the background. Without a
    display (a server reached over SSH) nothing is opened: a text browser
    would take over the terminal the address was printed on."""
    if sys.platform.startswith("linux") and not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        return
    threading.Thread(target=webbrowser.open, args=(url,), name="wfm-view-browser", daemon=True).start()


def _quiet_server(uvicorn: Any) -> Any:
    """uvicorn's Server, stopping on SIGINT or SIGTERM (a second SIGINT
    forces it) without raising the signal again once stopped, so the
    command ends with status 0 rather than being killed by the signal."""

    class Server(uvicorn.Server):  # type: ignore[misc]
        @contextlib.contextmanager
        def capture_signals(self) -> Iterator[None]:
            if threading.current_thread() is not threading.main_thread():
                yield
                return
            sigs = (signal.SIGINT, signal.SIGTERM)
            old = {s: signal.signal(s, self.handle_exit) for s in sigs}
            try:
                yield
            finally:
                for s, h in old.items():
                    signal.signal(s, h)

    return Server


def run(args: argparse.Namespace, read_input: Callable[[str, argparse.Namespace], Capture]) -> int:
    """``wfm view``: open every path, then serve them."""
    caps = [read_input(p, args) for p in args.paths]

    def ready(url: str) -> None:
        print(url, flush=True)

    serve(caps, args.host, args.port, args.edit, browser=not args.no_browser, ready=ready)
    return 0
