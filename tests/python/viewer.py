"""Helpers for the viewer's tests: a small SigMF recording with a burst and
annotations (its metadata text written out here), and ``wfm view`` run as
a user runs it, in a process of its own on a real socket."""

import json
import os
import signal
import subprocess
import sys
import urllib.error
import urllib.request
from pathlib import Path

import numpy as np

import kestrix.wfm as wfm_pkg

PKG_ROOT = Path(wfm_pkg.__file__).resolve().parents[2]
N = 1 << 16
FS = 1e6
FC = 915e6
BURST = (30000, 4000)  # a tone at +100 kHz, 40 dB above the noise
HOSTILE = "<img src=x onerror=\"document.title='pwned'\">"
DESCRIPTION = "<script>document.title='pwned'</script><b>bold?</b>"

META = """{
  "global": {
    "core:datatype": "ci16_le",
    "core:sample_rate": 1000000.0,
    "core:version": "1.0.0",
    "core:author": "tester",
    "core:description": "DESCRIPTION",
    "x:custom": [1, 2.5, "\u00e9"]
  },
  "captures": [
    {
      "core:sample_start": 0,
      "core:frequency": 915000000.0
    }
  ],
  "annotations": [
    {
      "core:sample_start": 30000,
      "core:sample_count": 4000,
      "core:freq_lower_edge": 915090000.0,
      "core:freq_upper_edge": 915110000.0,
      "core:label": "burst"
    },
    {
      "core:sample_start": 50000,
      "core:sample_count": 1000,
      "core:label": "HOSTILE",
      "x:score": 0.5
    }
  ]
}
""".replace("HOSTILE", json.dumps(HOSTILE)[1:-1]).replace("DESCRIPTION", json.dumps(DESCRIPTION)[1:-1])


def burst_samples() -> np.ndarray:
    rng = np.random.default_rng(7)
    x = (rng.standard_normal(N) + 1j * rng.standard_normal(N)) * 0.003
    a, n = BURST
    x[a : a + n] += 0.3 * np.exp(2j * np.pi * 0.1 * np.arange(n))
    return x


def write_recording(folder: Path, name: str = "rec") -> Path:
    """``name``.sigmf-data (ci16) and its metadata, META as it stands."""
    x = burst_samples()
    iq = np.stack([x.real, x.imag], axis=1)
    (folder / f"{name}.sigmf-data").write_bytes(np.round(iq * 32767).astype("<i2").tobytes())
    (folder / f"{name}.sigmf-meta").write_text(META, encoding="utf-8")
    return folder / f"{name}.sigmf-meta"


class Viewer:
    """``wfm view PATHS --no-browser ARGS`` in a subprocess; ``url`` is the
    line it printed, ``base`` the address without the token."""

    def __init__(self, *args: object) -> None:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PKG_ROOT), os.environ.get("PYTHONPATH", "")]))
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "kestrix.wfm", "view", "--no-browser", *map(str, args)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
        )
        self.url = (self.proc.stdout.readline() if self.proc.stdout else "").strip()
        if not self.url:
            self.stop()
            raise RuntimeError(f"wfm view did not start: {self.stderr}")
        self.base, _, self.token = self.url.partition("/?token=")

    def request(self, method: str, path: str, body: object = None, token: str | None = "header",
                raw: bytes | None = None) -> tuple[int, object]:
        """(status, parsed JSON or text) of a request; ``token``: "header",
        "query", None (none) or a wrong token given in the header."""
        url = self.base + path
        headers = {}
        if token == "query":
            url += ("&" if "?" in url else "?") + "token=" + self.token
        elif token == "header":
            headers["Authorization"] = "Bearer " + self.token
        elif token is not None:
            headers["Authorization"] = "Bearer " + token
        data = raw if raw is not None else None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(url, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                status, text = r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            status, text = e.code, e.read().decode()
        try:
            return status, json.loads(text)
        except ValueError:
            return status, text

    def stop(self, sig: int = signal.SIGTERM) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.stderr = self.proc.stderr.read() if self.proc.stderr else ""
        self.stdout_rest = self.proc.stdout.read() if self.proc.stdout else ""  # after the address line
        for f in (self.proc.stdout, self.proc.stderr):
            if f:
                f.close()
        return rc

    def __enter__(self) -> "Viewer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()
