// A stdio stream over memory whose operations fail on demand, shared by the
// C test suites and the fuzz targets (no test framework needed).
#pragma once

#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace wfm_test {

// A stdio stream over memory (fopencookie) whose operations fail on demand.
// Operation counters start at 1: fail_write_at = 3 makes the third call of
// the write hook fail.  stdio buffers, so the hooks run when the stream
// flushes; use setvbuf(stream, nullptr, _IONBF, 0) to map each fwrite to
// one hook call.
struct FaultStream {
    std::vector<uint8_t> data;
    uint64_t pos = 0;

    // Configuration.
    uint64_t fail_write_at = 0;      // this write call fails
    uint64_t accept_limit = UINT64_MAX;  // total bytes the device takes
    uint64_t fail_seek_at = 0;       // this seek call fails
    bool seekable = true;            // false: every seek fails, like a pipe
    bool fail_tell = false;          // seeks relative to the current position fail
    bool fail_close = false;         // the close hook reports failure
    uint64_t fail_op_at = 0;         // this hook call of any kind fails (see ops)
    int fd = -1;                     // >= 0: bytes taken also go to this file, closed by close

    // Observations.
    uint64_t writes = 0, seeks = 0;
    bool closed = false;
    // Every hook call in order: 'w' write, 's' absolute or end seek, 't' seek
    // relative to the position (a position read), 'c' close.  ops counts them.
    std::string trace;
    uint64_t ops = 0;
    // Set once any hook reported failure or took fewer bytes than asked.
    bool fired = false;
    // Set once a write was refused or cut short.
    bool write_failed = false;

    FILE *open() {
        cookie_io_functions_t io{};
        io.write = &FaultStream::on_write;
        io.seek = &FaultStream::on_seek;
        io.close = &FaultStream::on_close;
        return fopencookie(this, "w", io);
    }

    static ssize_t on_write(void *c, const char *buf, size_t n) {
        auto *s = static_cast<FaultStream *>(c);
        s->writes++;
        // A failed write returns 0, never -1: stdio adds a negative result
        // of a cookie write to its count of bytes written, so fwrite would
        // report bytes that never reached the device.
        if (s->next_op('w') || (s->fail_write_at && s->writes == s->fail_write_at)) {
            s->fired = s->write_failed = true;
            return 0;
        }
        uint64_t room = s->pos >= s->accept_limit ? 0 : s->accept_limit - s->pos;
        size_t take = n < room ? n : static_cast<size_t>(room);
        if (take < n) s->fired = s->write_failed = true;
        if (take == 0) return 0;
        if (s->fd >= 0 && pwrite(s->fd, buf, take, static_cast<off_t>(s->pos)) != static_cast<ssize_t>(take)) {
            s->fired = s->write_failed = true;
            return 0;
        }
        if (s->pos + take > s->data.size()) s->data.resize(s->pos + take);
        std::memcpy(s->data.data() + s->pos, buf, take);
        s->pos += take;
        return static_cast<ssize_t>(take);
    }

    static int on_seek(void *c, off64_t *off, int whence) {
        auto *s = static_cast<FaultStream *>(c);
        s->seeks++;
        const bool op_fails = s->next_op(whence == SEEK_CUR ? 't' : 's');
        if (!s->seekable) return -1;
        if (op_fails || (s->fail_seek_at && s->seeks == s->fail_seek_at) ||
            (s->fail_tell && whence == SEEK_CUR)) {
            s->fired = true;
            return -1;
        }
        int64_t base = whence == SEEK_SET ? 0
                       : whence == SEEK_CUR ? static_cast<int64_t>(s->pos)
                                            : static_cast<int64_t>(s->data.size());
        int64_t to = base + *off;
        if (to < 0) return -1;
        s->pos = static_cast<uint64_t>(to);
        *off = to;
        return 0;
    }

    static int on_close(void *c) {
        auto *s = static_cast<FaultStream *>(c);
        s->closed = true;
        const bool op_fails = s->next_op('c');
        if (s->fd >= 0) {
            ::close(s->fd);
            s->fd = -1;
        }
        if (op_fails || s->fail_close) {
            s->fired = true;
            return -1;
        }
        return 0;
    }

    // Counts one hook call of the given kind; true when it is the one to fail.
    bool next_op(char kind) {
        trace += kind;
        return ++ops == fail_op_at;
    }
};

}  // namespace wfm_test
