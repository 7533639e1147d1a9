"""``wfm view``: captures in the browser, served by a local web server.

The layers: ``store`` (annotations saved to SigMF metadata), ``tiles``
(what the page draws, from ``kestrix.wfm.dsp``), ``catalog`` (the captures
served), ``server`` (the HTTP API and the page), ``command`` (the command
line). Only ``server`` and ``command.serve`` need the ``view`` extra.
"""

from .command import INSTALL, add_parser, run, serve

__all__ = ["INSTALL", "add_parser", "run", "serve"]
