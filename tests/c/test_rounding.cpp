// Round to nearest (ties to even) as the quantiser of the integer wire types:
// the setting, the bytes and CSV text it gives with every other rule of the
// conversion kept, and the read-back of a capture reproducing its codes.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "test_support.h"
#include "wfm_writer.h"

using wfm_test::Bytes;
using wfm_test::TempDir;

namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The bytes (or text) a capture of the given samples holds.
Bytes capture(int file_type, int sample_type, int big_endian, int rounding,
              const std::vector<float> &x) {
    TempDir dir;
    const std::string path = dir.file("cap");
    WfmWriter *w = wfm_writer_create(path.c_str(), file_type, sample_type, big_endian, 0, false,
                                     1e6, 0, 0, 0);
    EXPECT_NE(w, nullptr);
    EXPECT_EQ(wfm_writer_set_rounding(w, rounding), 0);
    EXPECT_EQ(wfm_writer_write(w, x.data(), x.size() / 2), x.size() / 2);
    EXPECT_EQ(wfm_writer_close(w), 0);
    return wfm_test::read_file(path);
}

TEST(Rounding, set_rounding_takes_the_two_modes_and_refuses_anything_else) {
    EXPECT_EQ(wfm_writer_set_rounding(nullptr, WFM_ROUND_NEAREST), -1);
    TempDir dir;
    const std::string path = dir.file("cap.ci16");
    WfmWriter *w = wfm_writer_create(path.c_str(), WFM_RAW, WFM_CI16, 0, 0, false, 1e6, 0, 0, 0);
    ASSERT_NE(w, nullptr);
    const float half[2] = {0.5f, -0.5f};
    EXPECT_EQ(wfm_writer_write(w, half, 1), 1u);  // truncation by default
    EXPECT_EQ(wfm_writer_set_rounding(w, WFM_ROUND_NEAREST), 0);
    EXPECT_EQ(wfm_writer_set_rounding(w, 2), -1);  // refused: nearest stays
    EXPECT_EQ(wfm_writer_set_rounding(w, -1), -1);
    EXPECT_EQ(wfm_writer_write(w, half, 1), 1u);
    EXPECT_EQ(wfm_writer_set_rounding(w, WFM_ROUND_TRUNCATE), 0);
    EXPECT_EQ(wfm_writer_write(w, half, 1), 1u);
    ASSERT_EQ(wfm_writer_close(w), 0);
    // 0.5 * 32767 = 16383.5: 16383 truncated, 16384 (even) to nearest.
    EXPECT_EQ(wfm_test::read_file(path), (Bytes{0xff, 0x3f, 0x01, 0xc0, 0x00, 0x40, 0x00, 0xc0,
                                                0xff, 0x3f, 0x01, 0xc0}));
}

TEST(Rounding, nearest_keeps_clamp_full_scale_nan_and_never_the_most_negative_code) {
    const struct {
        const char *what;
        int sample_type;
        int big_endian;
        std::vector<float> x;
        Bytes want;
    } rows[] = {
        // Full scale, beyond it, infinities and NaN as with truncation.
        {"ci8 edges", WFM_CI8, 0, {1.0f, -1.0f, 2.0f, -2.0f, kInf, -kInf, kNan, -kNan},
         {0x7f, 0x81, 0x7f, 0x81, 0x7f, 0x81, 0x00, 0x00}},
        {"ci16 edges", WFM_CI16, 0, {1.0f, -1.0f, -1.5f, kNan},
         {0xff, 0x7f, 0x01, 0x80, 0x01, 0x80, 0x00, 0x00}},
        {"ci32 edges", WFM_CI32, 0, {1.0f, -1.0f},
         {0xff, 0xff, 0xff, 0x7f, 0x01, 0x00, 0x00, 0x80}},
        // 0.5 is the one exact tie in [-1, 1] (the scales are odd): 63.5 ->
        // 64 and 1073741823.5 -> 1073741824, the even neighbours.  The float
        // nearest (k + 1/2) / 127 lies just below it, so the exact product
        // falls short of the half and goes down.
        {"ci8 halves", WFM_CI8, 0, {0.5f, -0.5f, 1.5f / 127.0f, 2.5f / 127.0f},
         {0x40, 0xc0, 0x01, 0x02}},
        {"ci32 halves", WFM_CI32, 0, {0.5f, 0.25f},  // 536870911.75 -> 536870912
         {0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x20}},
        {"ci16 halves, big endian", WFM_CI16, 1,
         {0.4f / 32767.0f, 0.6f / 32767.0f, 1.5f / 32767.0f, 2.5f / 32767.0f},
         {0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x02}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(capture(WFM_RAW, r.sample_type, r.big_endian, WFM_ROUND_NEAREST, r.x), r.want);
    }
}

TEST(Rounding, csv_lines_print_the_rounded_values) {
    const std::vector<float> x = {0.5f, -0.5f, 1.0f, -2.0f, 0.6f / 32767.0f, kNan};
    EXPECT_EQ(capture(WFM_CSV, WFM_CI16, 0, WFM_ROUND_NEAREST, x),
              wfm_test::bytes_of("16384,-16384\n32767,-32767\n1,0\n"));
    EXPECT_EQ(capture(WFM_CSV, WFM_CI16, 0, WFM_ROUND_TRUNCATE, x),
              wfm_test::bytes_of("16383,-16383\n32767,-32767\n0,0\n"));
    EXPECT_EQ(capture(WFM_CSV, WFM_CI32, 0, WFM_ROUND_NEAREST, {0.5f, 0.25f}),
              wfm_test::bytes_of("1073741824,536870912\n"));
    // The float types do not quantise.
    EXPECT_EQ(capture(WFM_CSV, WFM_CF32, 0, WFM_ROUND_NEAREST, {0.5f, -0.25f}),
              wfm_test::bytes_of("0.500000000,-0.250000000\n"));
}

// Every code of ci8 and ci16 read back at unit scale (q / full scale, as
// float32) and written again: nearest reproduces each one, where truncation
// loses some to the code below.
TEST(Rounding, nearest_reproduces_every_code_read_back_at_unit_scale) {
    for (int st : {WFM_CI8, WFM_CI16}) {
        const int full = st == WFM_CI8 ? 127 : 32767;
        std::vector<float> x;
        for (int q = -full; q <= full; q++) {
            // Both ways of forming the unit-scale value: single and double
            // precision division, each rounded once to float.
            x.push_back(static_cast<float>(q) / static_cast<float>(full));
            x.push_back(static_cast<float>(static_cast<double>(q) / full));
        }
        const Bytes nearest = capture(WFM_RAW, st, 0, WFM_ROUND_NEAREST, x);
        const Bytes truncated = capture(WFM_RAW, st, 0, WFM_ROUND_TRUNCATE, x);
        size_t lost = 0;
        for (int q = -full; q <= full; q++) {
            const size_t k = static_cast<size_t>(q + full);
            for (size_t c = 0; c < 2; c++) {
                int got, trunc;
                if (st == WFM_CI8) {
                    got = static_cast<int8_t>(nearest[2 * k + c]);
                    trunc = static_cast<int8_t>(truncated[2 * k + c]);
                } else {
                    got = static_cast<int16_t>(nearest[4 * k + 2 * c] | nearest[4 * k + 2 * c + 1] << 8);
                    trunc = static_cast<int16_t>(truncated[4 * k + 2 * c] | truncated[4 * k + 2 * c + 1] << 8);
                }
                ASSERT_EQ(got, q) << (st == WFM_CI8 ? "ci8" : "ci16") << " component " << c;
                lost += trunc != q;
            }
        }
        EXPECT_GT(lost, 0u) << "truncation was expected to lose codes";
    }
}

}  // namespace
