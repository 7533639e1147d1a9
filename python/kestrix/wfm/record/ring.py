"""The bounded byte buffer between the thread that reads the source and
the thread that writes the capture.

Bytes go in at the head and come out at the tail, with the positions of
gaps (samples the source lost, or the buffer had no room for) kept beside
them, so the writer marks each gap before the sample that follows it. The
capacity is a whole number of samples and the writer always takes whole
samples, so the tail stays on a sample boundary and a sample never wraps.
"""

from __future__ import annotations

import mmap
import threading
from collections import deque


class Ring:
    def __init__(self, capacity: int, sample_bytes: int, batch: int = 0):
        self.sample_bytes = sample_bytes
        self.capacity = max(sample_bytes, capacity // sample_bytes * sample_bytes)
        # anonymous memory is resident only once used (a bytearray is zeroed, so touched, whole)
        self._mem = memoryview(mmap.mmap(-1, self.capacity))
        self.head = 0  # bytes put in, ever
        self.tail = 0  # bytes taken out, ever
        self._origin = 0  # the stream position at offset 0: reset when empty, so a
        # writer that keeps up reuses the first pages (fewer touched, cache-warm)
        self._marks: deque[list[int]] = deque()  # [byte position, samples lost before it]
        self._cond = threading.Condition()
        self.finished = False  # the source ended: no more bytes
        self.abandoned = False  # the writer stopped: the source stops too
        self.high_water = 0
        self.batch = min(batch, self.capacity // 4)  # bytes worth a short wait before a take

    # -- the source's side --------------------------------------------------------

    def space(self, limit: int, wait: bool = True) -> memoryview | None:
        """Free space at the head, contiguous, at most `limit` bytes; with
        `wait`, waits for room (None once the writer stopped)."""
        with self._cond:
            while True:
                if self.abandoned:
                    return None
                free = self.capacity - (self.head - self.tail)
                if free == self.capacity:
                    self._origin = self.head
                if free > 0:
                    at = (self.head - self._origin) % self.capacity
                    return self._mem[at: at + min(free, self.capacity - at, limit)]
                if not wait:
                    return None
                self._cond.wait(0.5)

    def commit(self, n: int) -> None:
        with self._cond:
            self.head += n
            self.high_water = max(self.high_water, self.head - self.tail)
            self._cond.notify_all()

    def put(self, data: memoryview) -> bool:
        """Copies a whole datagram in, or nothing when it does not fit."""
        n = len(data)
        with self._cond:
            if self.abandoned or self.capacity - (self.head - self.tail) < n:
                return False
            if self.head == self.tail:
                self._origin = self.head
            at = (self.head - self._origin) % self.capacity
            first = min(n, self.capacity - at)
            self._mem[at: at + first] = data[:first]
            self._mem[: n - first] = data[first:]
            self.head += n
            self.high_water = max(self.high_water, self.head - self.tail)
            self._cond.notify_all()
            return True

    def gap(self, lost: int) -> None:
        """`lost` samples are missing before the next byte put in."""
        if lost <= 0:
            return
        with self._cond:
            if self._marks and self._marks[-1][0] == self.head:
                self._marks[-1][1] += lost
            else:
                self._marks.append([self.head, lost])
            self._cond.notify_all()

    def finish(self) -> None:
        with self._cond:
            self.finished = True
            self._cond.notify_all()

    # -- the writer's side ---------------------------------------------------------------

    def take(self, limit: int, timeout: float = 0.25) -> tuple[int, memoryview | None]:
        """(samples lost before what follows, whole samples to write): the
        gap comes alone, then the bytes up to the next gap, at most `limit`.
        (0, None) once the source finished and everything was taken, or on
        a timeout with nothing to give (check `finished` to tell)."""
        waited = False
        with self._cond:
            while True:
                if self._marks and self._marks[0][0] <= self.tail:
                    return self._marks.popleft()[1], self._mem[:0]
                end = self._marks[0][0] if self._marks else self.head
                ready = (end - self.tail) // self.sample_bytes * self.sample_bytes
                if 0 < ready < self.batch and not self._marks and not self.finished and not waited:
                    waited = True  # a moment for more, so the writer gets large blocks
                    self._cond.wait(0.01)
                    continue
                if ready > 0:
                    at = (self.tail - self._origin) % self.capacity
                    n = min(ready, self.capacity - at, max(limit // self.sample_bytes, 1) * self.sample_bytes)
                    return 0, self._mem[at: at + n]
                if self.finished:
                    return 0, None
                if not self._cond.wait(timeout):
                    return 0, None

    def release(self, n: int) -> None:
        with self._cond:
            self.tail += n
            self._cond.notify_all()

    def abandon(self) -> None:
        with self._cond:
            self.abandoned = True
            self._cond.notify_all()

    @property
    def fill(self) -> float:
        return (self.head - self.tail) / self.capacity

    @property
    def trailing(self) -> int:
        """Bytes of a last, partial sample left when the source ended."""
        return (self.head - self.tail) % self.sample_bytes if self.finished else 0

    @property
    def drained(self) -> bool:
        """The source ended and every whole sample and gap was taken."""
        with self._cond:
            return self.finished and self.head - self.tail < self.sample_bytes and not self._marks
