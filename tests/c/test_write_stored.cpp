// Appending values already in the wire type: bit-for-bit copies in either
// byte order, the text of CSV, the meter on unit-scale values, and the
// counts of a failing stream.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"
#include "wfm_writer.h"

using wfm_test::Bytes;
using wfm_test::FaultStream;

namespace {

// The components of one test block, in host order, and their bytes.
struct Block {
    // Sample type passed to the writer; it decides how elem and the test's expected bytes are
    // read.
    int sample_type;
    size_t elem;
    Bytes host;  // 2 * count components
    // Samples, not components: the 65536 ci16 codes fill 131072 bytes and make 32768 samples.
    uint64_t count() const { return host.size() / (2 * elem); }
};

template <typename T>
Block block_of(int sample_type, const std::vector<T> &values) {
    // Sizes host to the raw bytes of values; values must hold an even number of components to form
    // whole samples.
    Block b{sample_type, sizeof(T), Bytes(values.size() * sizeof(T))};
    std::memcpy(b.host.data(), values.data(), b.host.size());
    return b;
}

// Every code of ci8 and ci16, extremes and random values of ci32, and
// floats with NaN payloads (quiet and signalling), subnormals, -0.0 and
// infinities.
Block test_block(int sample_type) {
    // Fixed seed, so every call for a type yields the same block and tests can compare a writer's
    // output with a second call's.
    std::mt19937_64 rng(11);
    switch (sample_type) {
        case WFM_CI8: {
            std::vector<int8_t> v;
            // 256 codes, covering every ci8 value once, paired into 128 samples.
            for (int c = -128; c < 128; c++) v.push_back(static_cast<int8_t>(c));
            return block_of(sample_type, v);
        }
        case WFM_CI16: {
            std::vector<int16_t> v;
            for (int c = -32768; c < 32768; c++) v.push_back(static_cast<int16_t>(c));
            return block_of(sample_type, v);
        }
        case WFM_CI32: {
            // The two extreme codes and their negations, small values and 4000 pseudo-random
            // codes.
            std::vector<int32_t> v = {INT32_MIN, INT32_MAX, -INT32_MAX, 0, 1, -1, 65, -65};
            for (int i = 0; i < 4000; i++) v.push_back(static_cast<int32_t>(rng()));
            return block_of(sample_type, v);
        }
        case WFM_CF32: {
            // Given as raw bit patterns so the exact bits, including NaN payloads, reach the
            // writer without passing through float arithmetic.
            std::vector<uint32_t> bits = {0x7FC00000u, 0xFFC00001u, 0x7F800001u, 0x7FBFFFFFu,
                                          0x00000001u, 0x807FFFFFu, 0x80000000u, 0x7F800000u,
                                          0xFF800000u, 0x3F800000u, 0xBF800000u, 0x7F7FFFFFu};
            for (int i = 0; i < 4000; i++) bits.push_back(static_cast<uint32_t>(rng()));
            return block_of(sample_type, bits);
        }
        // Any other sample type, CF64 here, takes 64-bit patterns.
        default: {
            std::vector<uint64_t> bits = {0x7FF8000000000000u, 0xFFF0000000000001u,
                                          0x7FF4000000000abcu, 0x0000000000000001u,
                                          0x800FFFFFFFFFFFFFu, 0x8000000000000000u,
                                          0x7FF0000000000000u, 0x3FF0000000000001u,
                                          0x47EFFFFFE0000000u, 0x47EFFFFFF0000000u};
            for (int i = 0; i < 4000; i++) bits.push_back(rng());
            return block_of(sample_type, bits);
        }
    }
}

// The host-order bytes of a block in the given byte order (this host is
// little endian): each component reversed for big endian.
Bytes in_order(const Block &b, bool big_endian) {
    Bytes out = b.host;
    if (big_endian)
        for (size_t c = 0; c < out.size(); c += b.elem) std::reverse(out.begin() + c, out.begin() + c + b.elem);
    return out;
}

// What one write_stored call produced: the stream's bytes, the count returned and the meter read
// before close.
struct Written {
    Bytes bytes;
    uint64_t n;
    double peak;
    double clip_fraction;
    int clipped;
};

// Writes one block through a writer on a FaultStream; track sets whether the clip counter runs.
Written write_block(int file_type, const Block &b, bool big_endian, bool track = true) {
    FaultStream fs;
    FILE *f = fs.open();
    WfmWriter *w = wfm_writer_open(f, file_type, b.sample_type, big_endian, 0, 0, 0, 0);
    EXPECT_NE(w, nullptr);
    wfm_writer_track_clipping(w, track);
    Written r{};
    // The count comes back in samples, so the test expects it to equal b.count().
    r.n = wfm_writer_write_stored(w, b.host.data(), b.count());
    // The meter is read while the writer is open, since close ends it.
    r.peak = wfm_writer_peak(w);
    r.clip_fraction = wfm_writer_clip_fraction(w);
    r.clipped = wfm_writer_get_clipped(w);
    EXPECT_EQ(wfm_writer_close(w), 0);
    std::fclose(f);
    // Taken after both the writer and FILE are closed, so it holds everything the stream received.
    r.bytes = fs.data;
    return r;
}

class StoredTypes : public ::testing::TestWithParam<int> {};

TEST_P(StoredTypes, PackedCopiesAreBitForBitInEitherOrder) {
    static_assert(std::endian::native == std::endian::little, "expected bytes assume a little-endian host");
    const Block b = test_block(GetParam());
    for (int file_type : {WFM_RAW, WFM_BLUE, WFM_SIGMF}) {
        for (bool be : {false, true}) {
            Written r = write_block(file_type, b, be);
            EXPECT_EQ(r.n, b.count());
            // The test expects a 512-byte header before BLUE data and none before RAW or SIGMF
            // data.
            const size_t offset = file_type == WFM_BLUE ? 512 : 0;
            ASSERT_GE(r.bytes.size(), offset + b.host.size());
            // Only the data span is compared; bytes after it, if any, are ignored.
            Bytes data(r.bytes.begin() + offset, r.bytes.begin() + offset + b.host.size());
            EXPECT_TRUE(data == in_order(b, be)) << "file type " << file_type << " be " << be;
        }
    }
}

// Each test of StoredTypes runs once for each of these five sample types.
INSTANTIATE_TEST_SUITE_P(AllTypes, StoredTypes,
                         ::testing::Values(WFM_CF32, WFM_CF64, WFM_CI32, WFM_CI16, WFM_CI8));

std::string printed(const char *format, double a, double b) {
    char line[128];
    std::snprintf(line, sizeof line, format, a, b);
    return line;
}

// CSV must match printf output; the block is written big-endian, so the text is expected not to
// depend on byte order.
TEST(WriteStored, CsvPrintsAsPrintfDoes) {
    for (int st : {WFM_CF32, WFM_CF64, WFM_CI32, WFM_CI16, WFM_CI8}) {
        const Block b = test_block(st);
        std::string want;
        char line[64];
        for (uint64_t c = 0; c < 2 * b.count(); c += 2) {
            const uint8_t *p = b.host.data() + c * b.elem;
            switch (st) {
                case WFM_CF32: {
                    float v[2];
                    std::memcpy(v, p, sizeof v);
                    // float components are promoted to double by the varargs call, which is what
                    // %0.9f prints.
                    want += printed("%0.9f,%0.9f\n", v[0], v[1]);
                    break;
                }
                case WFM_CF64: {
                    double v[2];
                    std::memcpy(v, p, sizeof v);
                    want += printed("%0.17g,%0.17g\n", v[0], v[1]);
                    break;
                }
                default: {
                    // Integer components are widened to long so one %ld format serves ci32, ci16
                    // and ci8.
                    long v[2];
                    for (int k = 0; k < 2; k++) {
                        if (st == WFM_CI32) {
                            int32_t x;
                            std::memcpy(&x, p + 4 * k, 4);
                            v[k] = x;
                        } else if (st == WFM_CI16) {
                            int16_t x;
                            std::memcpy(&x, p + 2 * k, 2);
                            v[k] = x;
                        } else {
                            v[k] = static_cast<int8_t>(p[k]);
                        }
                    }
                    std::snprintf(line, sizeof line, "%ld,%ld\n", v[0], v[1]);
                    want += line;
                    break;
                }
            }
        }
        Written r = write_block(WFM_CSV, b, true);
        EXPECT_EQ(r.n, b.count());
        EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), want) << "sample type " << st;
    }
}

TEST(WriteStored, MetersUnitScaleValues) {
    // ci16: full scale is 0 dBFS and not clipped; the most negative code
    // is 32768/32767 and counts once.
    Written full = write_block(WFM_RAW, block_of<int16_t>(WFM_CI16, {32767, -32767, 5, 0}), false);
    EXPECT_EQ(full.peak, 1.0);
    EXPECT_EQ(full.clipped, 0);
    EXPECT_EQ(full.clip_fraction, 0.0);
    for (int file_type : {WFM_RAW, WFM_CSV}) {
        // Two of four components hold -32768, so the fraction is 2 / 4 = 0.5 while clipped stays a
        // flag of 1.
        Written low = write_block(file_type, block_of<int16_t>(WFM_CI16, {-32768, 100, 7, -32768}), false);
        EXPECT_EQ(low.peak, static_cast<double>(32768.0f / 32767.0f));
        EXPECT_EQ(low.clipped, 1);
        EXPECT_EQ(low.clip_fraction, 0.5);
    }
    // ci32 divides in double precision and rounds once.
    Written c32 = write_block(WFM_RAW, block_of<int32_t>(WFM_CI32, {1073741824, -3}), false);
    // 1073741824 / 2147483647 is divided in double and then rounded to float once.
    EXPECT_EQ(c32.peak, static_cast<double>(static_cast<float>(1073741824.0 / 2147483647.0)));
    // Floats: a NaN in I leaves Q metered; a double beyond the float range
    // meters as infinity; floats never clip.
    Written f = write_block(WFM_RAW, block_of<float>(WFM_CF32, {NAN, 0.25f, 3.0f, -0.5f}), false);
    // The NaN is skipped and the largest magnitude, 3.0, is the peak.
    EXPECT_EQ(f.peak, 3.0);
    EXPECT_EQ(f.clipped, 0);
    Written d = write_block(WFM_RAW, block_of<double>(WFM_CF64, {1e300, 0.0}), false);
    EXPECT_TRUE(std::isinf(d.peak));
    // With the counter off nothing is counted.
    Written off = write_block(WFM_RAW, block_of<int8_t>(WFM_CI8, {-128, -128}), false, false);
    EXPECT_EQ(off.clip_fraction, 0.0);
    EXPECT_EQ(off.clipped, 1);
}

// The meter of a block long enough to be scanned in pieces, with its
// largest code or most negative codes in a middle piece, and in the tail.
template <typename T>
void check_long_block(int sample_type, double full_scale) {
    // ci32 divides in double precision, the others in float
    auto unit = [&](double code) {
        return sample_type == WFM_CI32 ? static_cast<double>(static_cast<float>(code / full_scale))
                                       : static_cast<double>(static_cast<float>(code) / static_cast<float>(full_scale));
    };
    std::mt19937_64 rng(5);
    // 5002 components; the comment's pieces and tail depend on the writer's scan size.
    std::vector<T> v(2 * 2501);  // whole pieces and a tail
    // Codes in -100..100, all smaller in magnitude than the max - 1 placed below, even for int8
    // where it is 126.
    for (T &c : v) c = static_cast<T>(static_cast<int64_t>(rng() % 201) - 100);
    // max - 1 rather than max, so the peak is below full scale and nothing clips in this first
    // write.
    v[3001] = std::numeric_limits<T>::max() - 1;
    Written plain = write_block(WFM_RAW, block_of<T>(sample_type, v), false);
    EXPECT_EQ(plain.peak, unit(std::numeric_limits<T>::max() - 1));
    EXPECT_EQ(plain.clip_fraction, 0.0);
    // Components 700 and 701 form one sample in a middle piece; the last index falls in the tail.
    for (size_t at : {size_t{700}, size_t{701}, v.size() - 1}) v[at] = std::numeric_limits<T>::min();
    Written low = write_block(WFM_RAW, block_of<T>(sample_type, v), false);
    EXPECT_EQ(low.peak, unit(-static_cast<double>(std::numeric_limits<T>::min())));
    // Three clipped components out of 5002, so clip counting is per component.
    EXPECT_EQ(low.clip_fraction, 3.0 / static_cast<double>(v.size()));
}

TEST(WriteStored, MetersLongBlocksPieceByPiece) {
    check_long_block<int8_t>(WFM_CI8, 127.0);
    check_long_block<int16_t>(WFM_CI16, 32767.0);
    check_long_block<int32_t>(WFM_CI32, 2147483647.0);
}

TEST(WriteStored, FailingStreamCountsHonestly) {
    const Block b = test_block(WFM_CI16);
    FaultStream fs;
    // The stream accepts 4096 bytes and then fails.
    fs.accept_limit = 4096;
    FILE *f = fs.open();
    // Unbuffered, so each write reaches the FaultStream at once and the failure shows during
    // write_stored.
    std::setvbuf(f, nullptr, _IONBF, 0);
    WfmWriter *w = wfm_writer_open(f, WFM_RAW, WFM_CI16, 1, 0, 0, 0, 0);
    // A ci16 sample is 4 bytes, so 4096 / 4 = 1024 of the 2000 samples are counted.
    EXPECT_EQ(wfm_writer_write_stored(w, b.host.data(), 2000), 1024u);
    const double peak = wfm_writer_peak(w);
    const uint64_t writes = fs.writes;
    // The stream is in error now: nothing more is handed to it or metered.
    const int16_t loud[2] = {-32768, -32768};
    EXPECT_EQ(wfm_writer_write_stored(w, loud, 1), 0u);
    // The writes counter is unchanged, so write_stored handed the stream nothing after the
    // failure.
    EXPECT_EQ(fs.writes, writes);
    EXPECT_EQ(wfm_writer_peak(w), peak);
    EXPECT_EQ(wfm_writer_flush(w), -1);
    EXPECT_EQ(wfm_writer_close(w), -1);
    std::fclose(f);
}

TEST(WriteStored, NullAndEmpty) {
    const int16_t v[2] = {1, 2};
    EXPECT_EQ(wfm_writer_write_stored(nullptr, v, 1), 0u);
    // A null writer has no sample type, reported as -1.
    EXPECT_EQ(wfm_writer_sample_type(nullptr), -1);
    FaultStream fs;
    FILE *f = fs.open();
    WfmWriter *w = wfm_writer_open(f, WFM_RAW, WFM_CI16, 0, 0, 0, 0, 0);
    EXPECT_EQ(wfm_writer_sample_type(w), WFM_CI16);
    // Null data returns 0 even with a nonzero count.
    EXPECT_EQ(wfm_writer_write_stored(w, nullptr, 3), 0u);
    EXPECT_EQ(wfm_writer_write_stored(w, nullptr, 0), 0u);
    EXPECT_EQ(wfm_writer_write_stored(w, v, 0), 0u);
    // Nothing was metered, so the peak stays 0.0.
    EXPECT_EQ(wfm_writer_peak(w), 0.0);
    EXPECT_EQ(wfm_writer_close(w), 0);
    std::fclose(f);
    // RAW with no samples leaves the stream empty, so the writer adds no header or trailer.
    EXPECT_TRUE(fs.data.empty());
}

}  // namespace
