"""Where samples come from: standard input, a FIFO or a file, a UDP port,
a TCP server, a ZeroMQ publisher.

`open_source` parses the address and binds or connects at once, so a bad
address fails before anything is recorded; `Source.run` then reads in its
own thread into the ring until the source ends or it is told to stop.
Stream sources (pipes, files, TCP) are lossless: they wait while the ring
is full, and the sender waits with them. Datagram sources (UDP, ZeroMQ)
cannot wait: a message that does not fit is dropped whole and becomes a
gap of exactly its samples.
"""

from __future__ import annotations

import contextlib
import dataclasses
import fcntl
import functools
import os
import select
import socket
import stat
import threading
import time
import warnings
from collections.abc import Callable
from typing import Any

from .ring import Ring

BLOCK = 4 << 20  # bytes a stream source fills before handing them on, at most
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)
PIPE_SIZE = 1 << 20  # the most an unprivileged process may ask for, by default
POLL = 0.2  # seconds between looks at the stop flag
HEADERS = ("none", "seq64")
SEQ_BYTES = 8
ZMQ_MAX_MESSAGE = 8 << 20  # bytes
ZMQ_QUEUE = 128  # messages


class SourceError(ValueError):
    """A source that cannot be opened as given."""


@dataclasses.dataclass
class SourceStats:
    first_ns: int | None = None  # host clock when the first bytes arrived
    bytes_in: int = 0
    messages: int = 0  # datagrams or ZeroMQ messages received
    lost_source: int = 0  # samples the sender's sequence numbers say never arrived
    lost_overflow: int = 0  # samples dropped because the ring was full
    malformed: int = 0  # messages that were not a whole number of samples
    malformed_samples: int = 0
    out_of_order: int = 0  # datagrams behind the expected sequence number
    error: str | None = None  # why the source ended early


class Source:
    """A started source; `run` is the reader thread's body."""

    lossless = True
    label = ""

    def __init__(self, sample_bytes: int):
        self.sample_bytes = sample_bytes
        self.stats = SourceStats()

    def run(self, ring: Ring, stop: threading.Event) -> None:
        try:
            self.pump(ring, stop)
        except OSError as e:
            self.stats.error = f"{self.label}: {e.strerror or e}"
        except Exception as e:  # whatever ends the source ends the recording, with its reason
            self.stats.error = f"{self.label}: {e}"
        finally:
            ring.finish()
            self.close()

    def pump(self, ring: Ring, stop: threading.Event) -> None:
        raise NotImplementedError

    def close(self) -> None:
        pass

    def _arrived(self, n: int) -> None:
        if self.stats.first_ns is None:
            self.stats.first_ns = time.time_ns()
        self.stats.bytes_in += n

    def _message(self, ring: Ring, data: memoryview) -> None:
        """One datagram's samples into the ring, whole or not at all."""
        n = len(data)
        if n % self.sample_bytes:
            self.stats.malformed += 1
            self.stats.malformed_samples += n // self.sample_bytes
            ring.gap(n // self.sample_bytes)
            return
        if not ring.put(data) and not ring.abandoned:
            self.stats.lost_overflow += n // self.sample_bytes
            ring.gap(n // self.sample_bytes)


class StreamSource(Source):
    """Standard input, a FIFO, a regular file, or a TCP connection."""

    def __init__(self, sample_bytes: int, label: str, fd: int | None = None,
                 path: str | None = None, sock: socket.socket | None = None):
        super().__init__(sample_bytes)
        self.label = label
        self.fd = fd
        self.path = path  # a FIFO is opened in the reader thread: open waits for a writer
        self.sock = sock

    def pump(self, ring: Ring, stop: threading.Event) -> None:
        if self.fd is None and self.path is not None:
            self.fd = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC)
        fileno = self.sock.fileno() if self.sock is not None else self.fd
        assert fileno is not None
        if self.sock is None and stat.S_ISFIFO(os.fstat(fileno).st_mode):
            with contextlib.suppress(OSError):  # a larger pipe: fewer, larger reads
                fcntl.fcntl(fileno, F_SETPIPE_SZ, PIPE_SIZE)
        read = self.sock.recv_into if self.sock is not None else functools.partial(_read_into, fileno)
        ended = False
        while not ended and _readable(fileno, stop):
            view = ring.space(BLOCK)
            if view is None:
                return
            if self.stats.first_ns is None:
                self.stats.first_ns = time.time_ns()
            ended = self._fill(ring, read, fileno, view)

    def _fill(self, ring: Ring, read: Callable[[memoryview], int], fileno: int, view: memoryview) -> bool:
        """Reads into `view` while bytes are ready, up to its length, and
        commits what came (also when a read fails); whether the source
        ended. Large blocks keep the work per byte small; stopping when
        nothing is ready keeps a slow source's samples moving."""
        filled, size = 0, len(view)
        try:
            while filled < size:
                n = read(view[filled:])
                if n == 0:
                    return True
                filled += n
                if filled < size and not select.select([fileno], [], [], 0)[0]:
                    break
            return False
        finally:
            self.stats.bytes_in += filled
            ring.commit(filled)

    def close(self) -> None:
        if self.sock is not None:
            self.sock.close()
        elif self.fd is not None and self.fd != 0 and self.path is not None:
            os.close(self.fd)


def _read_into(fd: int, view: memoryview) -> int:
    return os.readv(fd, [view])


def _readable(fileno: int, stop: threading.Event) -> bool:
    """Waits until `fileno` has bytes (or its end) to read; False once
    `stop` is set."""
    while not stop.is_set():
        if select.select([fileno], [], [], POLL)[0]:
            return True
    return False


class UdpSource(Source):
    lossless = False

    def __init__(self, sample_bytes: int, label: str, sock: socket.socket, header: str):
        super().__init__(sample_bytes)
        self.label = label
        self.sock = sock
        self.header = header
        self.expected: int | None = None  # the next sequence number
        self.size: int | None = None  # samples in the last whole datagram

    def pump(self, ring: Ring, stop: threading.Event) -> None:
        scratch = bytearray(65536)
        view = memoryview(scratch)
        # non-blocking reads until the socket is empty, then a poll: one
        # system call per datagram while they come
        self.sock.setblocking(False)
        poller = select.poll()
        poller.register(self.sock, select.POLLIN)
        recv_into, stats, sequenced = self.sock.recv_into, self.stats, self.header == "seq64"
        while not stop.is_set() and not ring.abandoned:
            try:
                n = recv_into(scratch)
            except BlockingIOError:
                poller.poll(POLL * 1000)
                continue
            if n == 0:  # an empty datagram: the sender's end of stream
                return
            if stats.first_ns is None:
                stats.first_ns = time.time_ns()
            stats.bytes_in += n
            stats.messages += 1
            if sequenced:
                self._sequenced(ring, view[:n])
            else:
                self._message(ring, view[:n])

    def _sequenced(self, ring: Ring, data: memoryview) -> None:
        if len(data) < SEQ_BYTES:
            self.stats.malformed += 1
            return
        seq = int.from_bytes(data[:SEQ_BYTES], "little")
        payload = data[SEQ_BYTES:]
        if self.expected is not None and seq < self.expected:
            self.stats.out_of_order += 1  # counted as lost when it was skipped
            return
        whole, rest = divmod(len(payload), self.sample_bytes)
        if rest == 0:
            self.size = whole
        if self.expected is not None and seq > self.expected:
            # the missing datagrams held as many samples as their neighbours
            lost = (seq - self.expected) * (self.size if self.size is not None else whole)
            self.stats.lost_source += lost
            ring.gap(lost)
        self.expected = seq + 1
        self._message(ring, payload)

    def close(self) -> None:
        self.sock.close()


class ZmqSource(Source):
    lossless = False

    def __init__(self, sample_bytes: int, label: str, ctx: Any, sock: Any):
        super().__init__(sample_bytes)
        self.label = label
        self.ctx = ctx
        self.sock = sock

    def pump(self, ring: Ring, stop: threading.Event) -> None:
        zmq = _zmq()
        poller = zmq.Poller()
        poller.register(self.sock, zmq.POLLIN)
        while not stop.is_set() and not ring.abandoned:
            if not poller.poll(int(POLL * 1000)):
                continue
            while True:
                try:
                    frame = self.sock.recv(zmq.NOBLOCK, copy=False)
                except zmq.Again:
                    break
                data = memoryview(frame.buffer)
                self._arrived(len(data))
                self.stats.messages += 1
                self._message(ring, data)

    def close(self) -> None:
        self.sock.close(linger=0)
        self.ctx.term()


def _zmq() -> Any:
    try:
        import zmq
    except ImportError:
        raise ImportError("zmq+tcp:// sources need pyzmq: pip install 'kestrix-wfm[zmq]'") from None
    return zmq


def _host_port(address: str, scheme: str) -> tuple[str, int]:
    rest = address[len(scheme):]
    host, sep, port = rest.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    if not sep or not port.isdigit() or not 0 <= int(port) <= 65535:
        raise SourceError(f"{address}: expected {scheme}HOST:PORT")
    return host or "127.0.0.1", int(port)  # no host: this machine only


def _receive_buffer(sock: socket.socket, size: int) -> None:
    """A large kernel buffer for datagrams that come while the reader is
    busy: beyond net.core.rmem_max where allowed, else as large as it lets."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), size)
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)
    got = sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF) // 2  # Linux reports twice the size
    if got < size // 4:
        warnings.warn(f"the UDP receive buffer is {got >> 10} KiB (net.core.rmem_max): at high rates the kernel"
                      " drops datagrams before they are read; raise it with sysctl -w"
                      f" net.core.rmem_max={size}", RecordWarning, stacklevel=3)


class RecordWarning(UserWarning):
    """Something about a recording the user should know before it starts."""


def open_source(address: str, sample_bytes: int, udp_header: str = "none",
                udp_buffer: int = 32 << 20) -> Source:
    """A source for `-`, a path, udp://HOST:PORT, tcp://HOST:PORT or
    zmq+tcp://HOST:PORT, bound or connected now."""
    if address == "-":
        return StreamSource(sample_bytes, "standard input", fd=0)
    if address.startswith("udp://"):
        host, port = _host_port(address, "udp://")
        sock = None
        try:
            info = socket.getaddrinfo(host, port, type=socket.SOCK_DGRAM, flags=socket.AI_PASSIVE)[0]
            sock = socket.socket(info[0], socket.SOCK_DGRAM)
            _receive_buffer(sock, udp_buffer)
            sock.bind(info[4])
        except OSError as e:
            if sock is not None:
                sock.close()
            raise SourceError(f"{address}: cannot bind: {e.strerror or e}") from None
        return UdpSource(sample_bytes, address, sock, udp_header)
    if address.startswith("tcp://"):
        host, port = _host_port(address, "tcp://")
        try:
            sock = socket.create_connection((host, port), timeout=5)
        except OSError as e:
            raise SourceError(f"{address}: cannot connect: {e.strerror or e}") from None
        sock.settimeout(None)
        return StreamSource(sample_bytes, address, sock=sock)
    if address.startswith("zmq+tcp://"):
        zmq = _zmq()
        host, port = _host_port(address, "zmq+tcp://")
        ctx = zmq.Context()
        sock = ctx.socket(zmq.SUB)
        sock.setsockopt(zmq.SUBSCRIBE, b"")
        # bounded memory in the socket: a larger message drops the
        # connection; beyond the queue, messages are dropped unseen
        sock.setsockopt(zmq.MAXMSGSIZE, ZMQ_MAX_MESSAGE)
        sock.setsockopt(zmq.RCVHWM, ZMQ_QUEUE)
        try:
            sock.connect(f"tcp://{f'[{host}]' if ':' in host else host}:{port}")
        except zmq.ZMQError as e:
            sock.close(linger=0)
            ctx.term()
            raise SourceError(f"{address}: cannot connect: {e}") from None
        return ZmqSource(sample_bytes, address, ctx, sock)
    if "://" in address:
        raise SourceError(f"{address}: unknown source; give -, a path, udp://, tcp:// or zmq+tcp://HOST:PORT")
    try:
        mode = os.stat(address).st_mode
    except OSError as e:
        raise SourceError(f"{address}: {e.strerror}") from None
    if not (stat.S_ISFIFO(mode) or stat.S_ISREG(mode)):
        raise SourceError(f"{address}: not a FIFO or a regular file")
    return StreamSource(sample_bytes, address, path=address)
