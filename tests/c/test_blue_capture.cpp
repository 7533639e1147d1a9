// A blue capture end to end: the header written at open, the patches and
// the extended header written at close, and streams that cannot seek.
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"
#include "wfm_writer.h"

using wfm_test::Bytes;
using wfm_test::expect_bytes;
using wfm_test::FaultStream;
using wfm_test::TempDir;

namespace {

std::vector<float> constant_samples(uint64_t n, float i, float q) {
    std::vector<float> v;
    for (uint64_t k = 0; k < n; k++) {
        v.push_back(i);
        v.push_back(q);
    }
    return v;
}

// Passes the count of complex samples, which is half the float count, and succeeds only when the
// writer reports taking every one of them.
bool write_samples(WfmWriter *w, const std::vector<float> &v) {
    return wfm_writer_write(w, v.data(), v.size() / 2) == v.size() / 2;
}

Bytes zeros(size_t n) { return Bytes(n, 0); }

// Returns an empty vector when the range runs past the end, so a short file makes a comparison
// with zeros fail instead of reading out of bounds.
Bytes slice(const Bytes &b, size_t off, size_t n) {
    return off + n <= b.size() ? Bytes(b.begin() + off, b.begin() + off + n) : Bytes{};
}

}  // namespace

// cf32, fs 2.4e6, fc 1.2e9, 1024 samples of (0.5, -0.25), one COMMENT.
TEST(BlueCapture, finished_file_matches_every_field_in_both_orders) {
    // Runs the same capture with be 0 and then 1; the multi-byte fields in the two branches below
    // hold the same bytes in reverse order.
    for (int be = 0; be <= 1; be++) {
        SCOPED_TRACE(be ? "big endian" : "little endian");
        TempDir dir;
        const std::string path = dir.file("cap.blue");
        // Declares 1024 samples at open, the number actually written, so the data size written at
        // open is already the final one.
        WfmWriter *w = wfm_writer_create(path.c_str(), WFM_BLUE, WFM_CF32, be, 1024, true, 2.4e6,
                                         1.2e9, 0.0, 0.0);
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(write_samples(w, constant_samples(1024, 0.5f, -0.25f)));
        ASSERT_EQ(wfm_writer_add_keyword(w, "COMMENT", 'A', "demo", 4), 0);
        ASSERT_EQ(wfm_writer_close(w), 0);

        const Bytes f = wfm_test::read_file(path);
        // 512 header bytes plus 1024 cf32 samples of 8 bytes each end the data at 8704, and the
        // two 24-byte records at 8704 and 8728 bring the file to 8752.
        ASSERT_EQ(f.size(), 8752u);
        // A blue capture writes no SigMF sidecar beside the file.
        EXPECT_FALSE(wfm_test::file_exists(path + ".sigmf-meta"));
        EXPECT_TRUE(expect_bytes(f, 0, {'B', 'L', 'U', 'E'}));
        if (!be) {
            EXPECT_TRUE(expect_bytes(f, 4, {'E', 'E', 'E', 'I', 'E', 'E', 'E', 'I'}));
            EXPECT_TRUE(expect_bytes(f, 24, {0x11, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00}));
            EXPECT_TRUE(expect_bytes(f, 32, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x40}));
            EXPECT_TRUE(expect_bytes(f, 40, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc0, 0x40}));
            EXPECT_TRUE(expect_bytes(f, 48, {0xe8, 0x03, 0x00, 0x00, 'C', 'F', 0x00, 0x00}));
            EXPECT_TRUE(expect_bytes(f, 160, {0x10, 0x00, 0x00, 0x00}));
            EXPECT_TRUE(expect_bytes(f, 264, {0x96, 0x36, 0x2f, 0x61, 0x47, 0xf6, 0x9b, 0x3e}));
            EXPECT_TRUE(expect_bytes(f, 272, {0x01, 0x00, 0x00, 0x00}));
            // The first sample at 512 and the last at 8696, which is 8704 - 8, both hold the
            // written pair 0.5, -0.25 in this byte order.
            EXPECT_TRUE(expect_bytes(f, 512, {0x00, 0x00, 0x00, 0x3f, 0x00, 0x00, 0x80, 0xbe}));
            EXPECT_TRUE(expect_bytes(f, 8696, {0x00, 0x00, 0x00, 0x3f, 0x00, 0x00, 0x80, 0xbe}));
            // The first extended-header record, for FREQ, starts exactly where the sample data
            // ends.
            EXPECT_TRUE(expect_bytes(f, 8704, {0x18, 0x00, 0x00, 0x00, 0x10, 0x00, 0x04, 0x44,
                                               0x00, 0x00, 0x00, 0x00, 0xa3, 0xe1, 0xd1, 0x41,
                                               'F', 'R', 'E', 'Q', 0x00, 0x00, 0x00, 0x00}));
            // The COMMENT record follows 24 bytes later; its value and name are checked at 8736.
            EXPECT_TRUE(expect_bytes(f, 8728, {0x18, 0x00, 0x00, 0x00, 0x14, 0x00, 0x07, 0x41}));
        } else {
            EXPECT_TRUE(expect_bytes(f, 4, {'I', 'E', 'E', 'E', 'I', 'E', 'E', 'E'}));
            EXPECT_TRUE(expect_bytes(f, 24, {0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x30}));
            EXPECT_TRUE(expect_bytes(f, 32, {0x40, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
            EXPECT_TRUE(expect_bytes(f, 40, {0x40, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
            EXPECT_TRUE(expect_bytes(f, 48, {0x00, 0x00, 0x03, 0xe8, 'C', 'F', 0x00, 0x00}));
            EXPECT_TRUE(expect_bytes(f, 160, {0x00, 0x00, 0x00, 0x10}));
            EXPECT_TRUE(expect_bytes(f, 264, {0x3e, 0x9b, 0xf6, 0x47, 0x61, 0x2f, 0x36, 0x96}));
            EXPECT_TRUE(expect_bytes(f, 272, {0x00, 0x00, 0x00, 0x01}));
            EXPECT_TRUE(expect_bytes(f, 512, {0x3f, 0x00, 0x00, 0x00, 0xbe, 0x80, 0x00, 0x00}));
            EXPECT_TRUE(expect_bytes(f, 8696, {0x3f, 0x00, 0x00, 0x00, 0xbe, 0x80, 0x00, 0x00}));
            EXPECT_TRUE(expect_bytes(f, 8704, {0x00, 0x00, 0x00, 0x18, 0x00, 0x10, 0x04, 0x44,
                                               0x41, 0xd1, 0xe1, 0xa3, 0x00, 0x00, 0x00, 0x00,
                                               'F', 'R', 'E', 'Q', 0x00, 0x00, 0x00, 0x00}));
            EXPECT_TRUE(expect_bytes(f, 8728, {0x00, 0x00, 0x00, 0x18, 0x00, 0x14, 0x07, 0x41}));
        }
        EXPECT_EQ(slice(f, 12, 12), zeros(12));   // detached, protected, pipe
        EXPECT_EQ(slice(f, 54, 106), zeros(106));  // flagmask .. outbytes, timecode 0
        // The keylength at 160 is 16, the size of this FREQ text: five characters for the name and
        // the equals sign, ten digits and the terminating NUL.
        EXPECT_TRUE(expect_bytes(f, 164, {'F', 'R', 'E', 'Q', '=', '1', '2', '0', '0', '0', '0',
                                          '0', '0', '0', '0', 0x00}));
        EXPECT_EQ(slice(f, 180, 84), zeros(84));  // rest of keywords, xstart
        EXPECT_EQ(slice(f, 276, 236), zeros(236));
        // Inside the COMMENT record the value "demo" comes before the name, and zeros pad the rest
        // of the record.
        EXPECT_TRUE(expect_bytes(f, 8736, {'d', 'e', 'm', 'o', 'C', 'O', 'M', 'M', 'E', 'N', 'T',
                                           0x00, 0x00, 0x00, 0x00, 0x00}));
    }
}

TEST(BlueCapture, data_size_is_declared_at_open_and_corrected_at_close) {
    // Each row gives the wire type, the total declared at open, the samples written, and the
    // expected 8-byte data size at offset 40 after flush and after close. A ci16 sample takes 4
    // bytes and a cf64 sample 16, so row one declares 100 * 4 = 400 and ends at 40 * 4 = 160, and
    // row three declares 0 and ends at 3 * 16 = 48.
    const struct {
        int type;
        uint64_t total, written;
        Bytes declared, final_size;
    } rows[] = {
        {WFM_CI16, 100, 40, {0, 0, 0, 0, 0, 0, 0x79, 0x40}, {0, 0, 0, 0, 0, 0, 0x64, 0x40}},  // 400, 160
        {WFM_CI16, 0, 0, zeros(8), zeros(8)},
        {WFM_CF64, 0, 3, zeros(8), {0, 0, 0, 0, 0, 0, 0x48, 0x40}},  // 0, 48
    };
    for (const auto &r : rows) {
        TempDir dir;
        const std::string path = dir.file("cap.blue");
        WfmWriter *w = wfm_writer_create(path.c_str(), WFM_BLUE, r.type, 0, r.total, false, 1e6,
                                         0.0, 0.0, 0.0);
        ASSERT_NE(w, nullptr);
        // The second row writes nothing, so close must leave the zero size it declared.
        if (r.written) {
            ASSERT_TRUE(write_samples(w, constant_samples(r.written, 0.1f, 0.2f)));
        }
        // Flush makes the open-time header visible to read_file before close patches it.
        ASSERT_EQ(wfm_writer_flush(w), 0);
        EXPECT_EQ(slice(wfm_test::read_file(path), 40, 8), r.declared) << r.total;
        ASSERT_EQ(wfm_writer_close(w), 0);
        const Bytes f = wfm_test::read_file(path);
        EXPECT_EQ(slice(f, 40, 8), r.final_size) << r.total;
        // fc 0 and no keywords: no keyword text and no extended header.
        EXPECT_EQ(f.size(), 512 + r.written * (r.type == WFM_CI16 ? 4 : 16));
        // With fc 0 the eight bytes at 24 stay zero; in the other captures they hold the extended
        // header's block index and byte length.
        EXPECT_EQ(slice(f, 24, 8), zeros(8));
        // With no keywords the keylength at 160 and the keyword area after it stay zero.
        EXPECT_EQ(slice(f, 160, 96), zeros(96));
    }
}

TEST(BlueCapture, extended_header_starts_on_the_next_block_boundary) {
    TempDir dir;
    const std::string path = dir.file("cap.blue");
    // 50 ci8 samples end 100 bytes past offset 512.
    WfmWriter *w = wfm_writer_create(path.c_str(), WFM_BLUE, WFM_CI8, 0, 50, false, 1e6, 1.2e9,
                                     0.0, 0.0);
    ASSERT_NE(w, nullptr);
    // 50 ci8 samples take 2 bytes each, so the data runs from 512 to 612.
    ASSERT_TRUE(write_samples(w, constant_samples(50, 1.0f, -1.0f)));
    ASSERT_EQ(wfm_writer_close(w), 0);
    const Bytes f = wfm_test::read_file(path);
    // The extended header starts at the next 512-byte boundary, 1024, and its single 24-byte
    // record ends the file at 1048.
    ASSERT_EQ(f.size(), 1048u);
    // Offset 24 holds the block index 1024 / 512 = 2 and the length 24; in the first capture the
    // same fields read 8704 / 512 = 17 and 48.
    EXPECT_TRUE(expect_bytes(f, 24, {0x02, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00}));
    // The last sample, (1.0, -1.0), is quantised into the two bytes at 610 and 611.
    EXPECT_TRUE(expect_bytes(f, 610, {0x7f, 0x81}));
    // The 412 bytes from 612 up to 1024 are zero padding before the extended header.
    EXPECT_EQ(slice(f, 612, 412), zeros(412));
    EXPECT_TRUE(expect_bytes(f, 1024, {0x18, 0x00, 0x00, 0x00, 0x10, 0x00, 0x04, 0x44}));
}

TEST(BlueCapture, main_header_keywords_added_later_reach_the_header_at_close) {
    TempDir dir;
    const std::string path = dir.file("cap.blue");
    // Opens big-endian ci16 with a zero total and fc 1.2e9, so the FREQ keyword is already in the
    // header written at open.
    WfmWriter *w = wfm_writer_create(path.c_str(), WFM_BLUE, WFM_CI16, 1, 0, false, 1e6, 1.2e9,
                                     0.0, 0.0);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(wfm_writer_add_keyword(w, "VER", 'A', "1", 1), 0);
    ASSERT_EQ(wfm_writer_flush(w), 0);
    // After flush the keylength still shows the 16 bytes written at open; the keyword added later
    // is not in the header yet.
    EXPECT_TRUE(expect_bytes(wfm_test::read_file(path), 160, {0x00, 0x00, 0x00, 0x10}));
    ASSERT_EQ(wfm_writer_close(w), 0);
    const Bytes f = wfm_test::read_file(path);
    // At close the keylength grows to 22: the 16 bytes of FREQ text plus the 6 bytes of "VER=1"
    // and its NUL.
    EXPECT_TRUE(expect_bytes(f, 160, {0x00, 0x00, 0x00, 0x16, 'F', 'R', 'E', 'Q', '=', '1', '2',
                                      '0', '0', '0', '0', '0', '0', '0', '0', 0x00, 'V', 'E', 'R',
                                      '=', '1', 0x00}));
    EXPECT_EQ(slice(f, 186, 70), zeros(70));
    // Only the FREQ record went to the extended header.
    EXPECT_TRUE(expect_bytes(f, 24, {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x18}));
    // 512 header bytes, no samples and the one 24-byte FREQ record give 536.
    EXPECT_EQ(f.size(), 536u);
}

TEST(BlueCapture, stream_that_cannot_seek_keeps_the_declared_header) {
    FaultStream pipe;
    // The stream refuses seeks, so close cannot go back and patch bytes already written.
    pipe.seekable = false;
    FILE *f = pipe.open();
    // Declares a total of 4 samples, fewer than the 10 written, to show that the declared size
    // stays in the header.
    WfmWriter *w = wfm_writer_open(f, WFM_BLUE, WFM_CI16, 0, 4, 1e6, 1.2e9, 0.0);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(write_samples(w, constant_samples(10, 0.0f, 0.0f)));
    // Keywords could reach the file only through close's patches.
    EXPECT_EQ(wfm_writer_add_keyword(w, "COMMENT", 'A', "demo", 4), -1);
    // Close still succeeds when there is nothing it can patch.
    EXPECT_EQ(wfm_writer_close(w), 0);
    EXPECT_FALSE(pipe.closed);  // the caller's stream stays open
    std::fclose(f);
    // 512 header bytes plus 10 ci16 samples of 4 bytes give 552, with no extended header after
    // them.
    ASSERT_EQ(pipe.data.size(), 552u);  // header and samples only
    EXPECT_EQ(slice(pipe.data, 24, 8), zeros(8));
    EXPECT_TRUE(expect_bytes(pipe.data, 40, {0, 0, 0, 0, 0, 0, 0x30, 0x40}));  // 16: total 4
    // The keylength keeps its open-time value of 16, the FREQ text alone.
    EXPECT_TRUE(expect_bytes(pipe.data, 160, {0x10, 0x00, 0x00, 0x00}));
}

TEST(BlueCapture, open_refuses_a_stream_not_at_its_start) {
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // Leaves the stream at offset 3, so a blue header written now could not start at offset 0.
    std::fputs("xyz", f);
    EXPECT_EQ(wfm_writer_open(f, WFM_BLUE, WFM_CI16, 0, 0, 1e6, 0.0, 0.0), nullptr);
    // The position is unchanged, so the refusal came before any byte was written.
    EXPECT_EQ(ftello(f), 3);  // nothing was written
    // Other containers have nothing to patch and take it.
    WfmWriter *raw = wfm_writer_open(f, WFM_RAW, WFM_CI16, 0, 0, 1e6, 0.0, 0.0);
    EXPECT_NE(raw, nullptr);
    EXPECT_EQ(wfm_writer_close(raw), 0);
    std::fclose(f);
}

TEST(BlueCapture, close_reports_a_failed_finalisation_step) {
    // 10 ci16 samples and fc 1.2e9.  Close then seeks to 40, the end, 160,
    // the end, the end, reads the position, seeks to 24 and the end; it
    // writes the data size, keylength, the keywords, 472 padding bytes and
    // the records.  Counts are relative to the calls made before close.
    const struct {
        // Labels the row in failure messages.
        const char *what;
        // Sets the fault on the stream after the samples are written and before close runs.
        void (*arm)(FaultStream &);
        // The value close is expected to return.
        int result;
    } rows[] = {
        {"nothing fails", [](FaultStream &) {}, 0},
        {"data size write fails", [](FaultStream &s) { s.fail_write_at = s.writes + 1; }, -1},
        {"seek to keylength fails", [](FaultStream &s) { s.fail_seek_at = s.seeks + 3; }, -1},
        {"end position cannot be read", [](FaultStream &s) { s.fail_tell = true; }, -1},
        {"a padding byte fails", [](FaultStream &s) { s.fail_write_at = s.writes + 4; }, -1},
        {"records do not fit", [](FaultStream &s) { s.accept_limit = 1024 + 10; }, -1},
        {"seek to the ext fields fails", [](FaultStream &s) { s.fail_seek_at = s.seeks + 7; }, -1},
    };
    for (const auto &r : rows) {
        FaultStream s;
        FILE *f = s.open();
        // Unbuffered, so each write and seek reaches the FaultStream at once and the counts in the
        // rows line up with close's own calls.
        setvbuf(f, nullptr, _IONBF, 0);
        WfmWriter *w = wfm_writer_open(f, WFM_BLUE, WFM_CI16, 0, 0, 1e6, 1.2e9, 0.0);
        ASSERT_NE(w, nullptr) << r.what;
        ASSERT_TRUE(write_samples(w, constant_samples(10, 0.0f, 0.0f))) << r.what;
        // Arming after the samples are written means the writes and seeks counted from here are
        // close's.
        r.arm(s);
        EXPECT_EQ(wfm_writer_close(w), r.result) << r.what;
        std::fclose(f);
        if (r.result == 0) {
            // On success the file holds 512 header bytes, 40 bytes of samples, 472 padding bytes
            // up to 1024 and one 24-byte record: 1048.
            EXPECT_EQ(s.data.size(), 1048u);
        }
    }
}

// A sparse file whose end lies near 1 TiB: the block index of the extended
// header must fit the signed 32-bit field.
TEST(BlueCapture, extended_header_beyond_the_block_index_range_is_refused) {
    // 2^40 - 512 is block 2^31 - 1, the largest signed 32-bit index, so the record is appended
    // there and the file grows by 24. One byte further rounds up to block 2^31, so close fails and
    // leaves both the size and the fields at 24 unchanged.
    const struct {
        uint64_t end;
        int result;
        Bytes ext_fields;
        uint64_t size_after;
    } rows[] = {
        {(uint64_t{1} << 40) - 512, 0, {0xff, 0xff, 0xff, 0x7f, 0x18, 0x00, 0x00, 0x00}, (uint64_t{1} << 40) - 512 + 24},
        {(uint64_t{1} << 40) - 511, -1, zeros(8), (uint64_t{1} << 40) - 511},
    };
    for (const auto &r : rows) {
        TempDir dir;
        const std::string path = dir.file("big.blue");
        // Opened here so the test can stretch the same FILE the writer is using.
        FILE *f = std::fopen(path.c_str(), "w+b");
        ASSERT_NE(f, nullptr);
        WfmWriter *w = wfm_writer_open(f, WFM_BLUE, WFM_CI8, 0, 0, 1e6, 1.2e9, 0.0);
        ASSERT_NE(w, nullptr);
        // Stretch the file behind the writer's back.
        if (fseeko(f, static_cast<off_t>(r.end - 1), SEEK_SET) != 0 || std::fputc(0, f) == EOF ||
            std::fflush(f) != 0) {
            // Where the file system cannot hold such a sparse file, the writer and the stream are
            // both closed before the test is skipped.
            wfm_writer_close(w);
            std::fclose(f);
            GTEST_SKIP() << "no sparse file of 1 TiB here";
        }
        EXPECT_EQ(wfm_writer_close(w), r.result);
        std::fclose(f);
        EXPECT_EQ(wfm_test::read_range(path, 24, 8), r.ext_fields);
        EXPECT_EQ(std::filesystem::file_size(path), r.size_after);
    }
}
