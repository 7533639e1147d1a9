// A writer driven by a random sequence of writes (any float bits, any block
// size, null data, values already in the wire type), keywords (any tag, code, count), gain changes, clip
// switches, flushes and accessor calls, on a stream that may fail one
// operation, take only part of the data, or not seek.  A failed write is
// never reported as success; with no failure the container is complete and
// consistent with the counts the writer reported.
#include <cmath>
#include <cstring>

#include "fuzz_input.h"
#include "wfm_writer.h"

namespace fuzz_writer_ops_impl {

// Bytes in one I/Q sample for each sample_type value 0 to 4 (sample_type is byte % 5). Both the
// container size checks and the stored-value input length depend on this table matching the
// writer's own widths.
const uint64_t kBytesPerSample[] = {8, 16, 8, 4, 2};
// Keyword type codes to pick from. A code whose element size is 0 must be refused, so the table
// need not hold only accepted codes.
const char kCodes[] = {'A', 'B', 'I', 'L', 'T', 'X', 'F', 'D'};
// Tags used when the pick byte's top bit is clear. The other branch supplies empty tags and tags
// over 255 bytes.
const char *const kTags[] = {"COMMENT", "VER", "CREATOR", "IO", "FREQ", "TC_PREC", "X"};

uint64_t bps_of(int sample_type) { return kBytesPerSample[sample_type]; }

uint32_t get32(const std::vector<uint8_t> &b, size_t at, bool be) {
    uint32_t v = 0;
    // Assembles the four bytes at offset at in the chosen order: bytes 01 02 03 04 give 0x01020304
    // big-endian and 0x04030201 little-endian. The caller needs at + 4 within b, which the
    // 512-byte header check before the call ensures.
    for (size_t i = 0; i < 4; i++) v |= uint32_t{b[at + i]} << (be ? 8 * (3 - i) : 8 * i);
    return v;
}

void run(fuzz::Input &in) {
    // The first four bytes pick the container, the wire type, the byte order and a mode mask. The
    // mask bits switch on fault injection, a byte limit, an unseekable stream, stdio buffering and
    // a centre frequency.
    const int file_type = in.byte() % 4;
    const int sample_type = in.byte() % 5;
    const int be = in.byte() & 1;
    const uint8_t mode = in.byte();
    wfm_test::FaultStream s;
    // Adding 1 keeps the failing operation in 1..1024, so a fault is never scheduled at operation
    // 0.
    if (mode & 1) s.fail_op_at = in.take<uint16_t>() % 1024 + 1;
    if (mode & 2) s.accept_limit = in.take<uint16_t>();
    s.seekable = !(mode & 4);
    const bool buffered = mode & 8;
    const double fc = mode & 16 ? in.take<double>() : 0.0;
    const double fs = in.take<double>(), t0 = in.take<double>();
    const uint64_t total = in.take<uint64_t>();

    FILE *f = s.open();
    // With no buffer each write reaches the stream at once, so a fault shows in the call that
    // caused it; the flush check below depends on this.
    if (!buffered) setvbuf(f, nullptr, _IONBF, 0);
    WfmWriter *w = wfm_writer_open(f, file_type, sample_type, be, total, fs, fc, t0);
    if (!w) {
        // Open may fail only for a BLUE writer whose header write hit the fault.
        FUZZ_CHECK(file_type == WFM_BLUE && s.write_failed);
        fclose(f);
        return;
    }
    uint64_t landed = 0;
    for (int step = 0; step < 64 && in.left() > 0; step++) {
        switch (in.byte() % 8) {
            case 0: {
                const size_t n = in.take<uint16_t>() % 600;
                std::vector<uint8_t> raw = in.bytes(n * 8);
                std::vector<float> x(2 * n);
                if (n) std::memcpy(x.data(), raw.data(), raw.size());
                uint64_t got = wfm_writer_write(w, n ? x.data() : nullptr, n);
                FUZZ_CHECK(got <= n);
                // A short count is allowed only after the stream has failed.
                if (!s.write_failed) FUZZ_CHECK(got == n);
                landed += got;
                break;
            }
            case 1: {
                const uint8_t pick = in.byte();
                std::string tag = pick & 0x80 ? std::string(in.take<uint16_t>() % 300, 'K')
                                              : kTags[pick % 7];
                const uint8_t t = in.byte();
                const int code = t & 0x80 ? static_cast<signed char>(t) : kCodes[t % 8];
                const size_t len = in.take<uint16_t>() % 512;
                std::vector<uint8_t> value = in.bytes(len);
                const uint64_t es = wfm_kw_elem_size(code);
                // Only whole elements count: 10 bytes of 4-byte elements give count 2. With a code
                // of element size 0 the count is the byte length, but the call must fail anyway.
                const uint64_t count = es ? len / es : len;
                int r = wfm_writer_add_keyword(w, tag.c_str(), code, value.empty() ? nullptr : value.data(), count);
                // Only a blue stream whose position open could read (its first
                // operation) takes keywords.
                const bool positioned = s.seekable && s.fail_op_at != 1;
                // Success is expected only for a non-empty tag of at most 255 bytes, a known code,
                // at least one element, and a seekable BLUE stream whose first operation did not
                // fail. Every other combination must return -1.
                const bool ok = file_type == WFM_BLUE && positioned && es && count && !tag.empty() &&
                                tag.size() <= 255;
                FUZZ_CHECK(r == (ok ? 0 : -1));
                break;
            }
            case 2: wfm_writer_set_gain(w, in.take<double>()); break;
            case 3: wfm_writer_track_clipping(w, in.byte() & 1); break;
            case 4: {
                int r = wfm_writer_flush(w);
                if (s.write_failed) {
                    // A buffered stream may still hold the failed bytes, so only an unbuffered one
                    // must report -1 here.
                    if (!buffered) FUZZ_CHECK(r == -1);
                } else {
                    FUZZ_CHECK(r == 0);
                }
                break;
            }
            case 5: {
                const double db = wfm_writer_get_peak_dbfs(w), pk = wfm_writer_peak(w);
                // The peak is never negative (NaN passes), and a zero peak must read as -inf dBFS.
                FUZZ_CHECK(!(pk < 0.0) && (pk > 0.0 || db == -INFINITY));
                FUZZ_CHECK(!(wfm_writer_get_clip_fraction(w) < 0.0));
                // The two clip-fraction accessors must agree, except when the value is NaN, which
                // never equals itself.
                FUZZ_CHECK(wfm_writer_clip_fraction(w) == wfm_writer_get_clip_fraction(w) ||
                           std::isnan(wfm_writer_clip_fraction(w)));
                const int clipped = wfm_writer_get_clipped(w);
                // Clipping may be reported only for an integer wire type and a peak above full
                // scale 1.0.
                FUZZ_CHECK(clipped == 0 || (clipped == 1 && sample_type >= WFM_CI32 && pk > 1.0));
                break;
            }
            case 6: {
                // values already in the wire type, any bits, any alignment
                const size_t n = in.take<uint16_t>() % 600;
                // One extra byte is read and skipped, so the stored data starts one byte into the
                // buffer and the writer meets misaligned input.
                std::vector<uint8_t> raw = in.bytes(n * bps_of(sample_type) + 1);
                uint64_t got = wfm_writer_write_stored(w, n ? raw.data() + 1 : nullptr, n);
                FUZZ_CHECK(got <= n);
                if (!s.write_failed) FUZZ_CHECK(got == n);
                landed += got;
                break;
            }
            default: {
                const float one[2] = {in.take<float>(), in.take<float>()};
                uint64_t got = wfm_writer_write(w, one, 1);
                // Unlike the block writes, a single-sample write is not required to return 1 when
                // no fault occurred.
                FUZZ_CHECK(got <= 1);
                landed += got;
                break;
            }
        }
    }
    const int r = wfm_writer_close(w);
    fclose(f);
    if (s.write_failed) FUZZ_CHECK(r == -1);
    // Content is checked only when close succeeded and the scheduled fault lies beyond every
    // operation performed.
    if (r != 0 || s.fail_op_at <= s.ops) return;

    // Nothing failed: the container holds exactly what was reported.
    const uint64_t bps = kBytesPerSample[sample_type];
    if (file_type == WFM_RAW || file_type == WFM_SIGMF) {
        // Headerless output: 3 samples of a 4-byte type must leave exactly 12 bytes.
        FUZZ_CHECK(s.data.size() == landed * bps);
    } else if (file_type == WFM_CSV) {
        uint64_t lines = 0;
        for (uint8_t b : s.data) lines += b == '\n';
        FUZZ_CHECK(lines == landed);
    } else {
        FUZZ_CHECK(s.data.size() >= 512 + landed * bps && std::memcmp(s.data.data(), "BLUE", 4) == 0);
        if (!s.seekable) return;
        // Reads two header words in the file's byte order: the extended header's start, counted in
        // 512-byte blocks, and its size in bytes.
        const uint32_t ext_start = get32(s.data, 24, be), ext_size = get32(s.data, 28, be);
        const uint64_t from = uint64_t{ext_start} * 512;
        // With no extended header the file ends with the data. Otherwise the extended header
        // begins at or after the data end (start 2 means byte 1024) and finishes exactly at end of
        // file.
        FUZZ_CHECK(ext_size == 0 ? s.data.size() == 512 + landed * bps
                                 : from >= 512 + landed * bps && from + ext_size == s.data.size());
        // Every keyword in the extended header must decode, each one consuming used bytes, until
        // the region is used up.
        for (uint64_t at = from; ext_size && at < from + ext_size;) {
            wfm_kw kw;
            uint64_t used = 0;
            FUZZ_CHECK(wfm_kw_decode(s.data.data() + at, from + ext_size - at, be, &kw, &used) == 0);
            std::free(kw.value);
            at += used;
        }
    }
}

}  // namespace fuzz_writer_ops_impl

// Returns 0 for every input; failures are reported by FUZZ_CHECK inside run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    fuzz_writer_ops_impl::run(in);
    return 0;
}
