// Annotations of a segment plan in the metadata document: the example
// plan's text, one object per signal per span, band edges, optional members
// and the sample rate taken from the plan.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "example_plan.h"
#include "wfm_writer.h"

namespace {

using wfm_test::ExamplePlan;
using wfm_test::make_segment;
using wfm_test::make_signal;

// Takes the document text from wfm_sigmf_meta_json with ci16 samples and hands it back as a
// string, freeing the returned buffer with free. A null result becomes "<null>", so exact-match
// checks fail with readable output. An fs of 0 leaves the sample rate to the plan, and an fc of 0
// puts the band edges at baseband.
std::string meta(const wfm_segment *segments, uint64_t n, double fs = 0.0, double fc = 0.0) {
    char *text = wfm_sigmf_meta_json(WFM_CI16, 0, segments, n, fs, fc, 0.0);
    if (!text) return "<null>";
    std::string s = text;
    std::free(text);
    return s;
}

// The "annotations" array of the document, parsed; empty on any failure.
struct Annotations {
    cJSON *root = nullptr;
    const cJSON *array = nullptr;
    // A parse failure leaves root null, and the lookup on a null root gives a null array, so every
    // accessor below sees a missing array.
    explicit Annotations(const std::string &text) {
        root = cJSON_Parse(text.c_str());
        array = cJSON_GetObjectItemCaseSensitive(root, "annotations");
    }
    ~Annotations() { cJSON_Delete(root); }
    Annotations(const Annotations &) = delete;
    Annotations &operator=(const Annotations &) = delete;
    // Returns -1 when the member is absent or not an array, so a test expecting 0 can tell an
    // empty array apart from a document that failed to parse.
    int size() const { return cJSON_IsArray(array) ? cJSON_GetArraySize(array) : -1; }
    const cJSON *at(int k) const { return cJSON_GetArrayItem(array, k); }
    // cJSON_GetNumberValue yields NaN for a missing or non-number member, so an absent key never
    // equals any expected number.
    double num(int k, const char *key) const {
        return cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(at(k), key));
    }
    // Joins member names with single spaces in document order, so a comparison also checks the
    // order in which members were printed.
    std::string keys(int k) const {
        std::string s;
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, at(k)) {
            if (!s.empty()) s += ' ';
            s += item->string;
        }
        return s;
    }
    // Prints the object without whitespace, matching the compact form of the document itself; a
    // failed print shows as "<null>".
    std::string text(int k) const {
        char *p = cJSON_PrintUnformatted(at(k));
        std::string s = p ? p : "<null>";
        std::free(p);
        return s;
    }
};

// The eleven members every annotation carries, in printed order, when kind and snr_mode are both
// inside their tables and no dsss extras apply.
const char kBaseKeys[] =
    "core:sample_start core:sample_count core:freq_lower_edge core:freq_upper_edge core:label "
    "synvox:snr synvox:snr_mode synvox:sps synvox:seed synvox:pn_length synvox:pn_poly";

// A worked trace of the example plan. The drawn lengths come out as 1691 and 1848, and the second
// span starts at 1691 + 100 gap = 1791. Both edges use width fs / sps = 2.4e6 / 8 = 300000 around
// 1e9 + 100000, giving 999950000 and 1000250000. Segment 1 has no signals, so it adds nothing. The
// rate 2400000 comes from the plan because fs is 0.
TEST(Annotations, example_plan_gives_the_exact_document) {
    ExamplePlan plan;
    EXPECT_EQ(meta(plan.segments, 2, 0.0, 1e9),
              "{\"global\":{\"core:datatype\":\"ci16_le\",\"core:sample_rate\":2400000,"
              "\"core:version\":\"1.0.0\",\"core:description\":\"kestrix synvox\","
              "\"core:author\":\"kestrix synvox\"},"
              "\"captures\":[{\"core:sample_start\":0,\"core:frequency\":1000000000}],"
              "\"annotations\":["
              "{\"core:sample_start\":0,\"core:sample_count\":1691,"
              "\"core:freq_lower_edge\":999950000,\"core:freq_upper_edge\":1000250000,"
              "\"core:label\":\"qpsk\",\"synvox:snr\":10,\"synvox:snr_mode\":\"ebno\","
              "\"synvox:sps\":8,\"synvox:seed\":42,\"synvox:pn_length\":0,\"synvox:pn_poly\":0},"
              "{\"core:sample_start\":1791,\"core:sample_count\":1848,"
              "\"core:freq_lower_edge\":999950000,\"core:freq_upper_edge\":1000250000,"
              "\"core:label\":\"qpsk\",\"synvox:snr\":10,\"synvox:snr_mode\":\"ebno\","
              "\"synvox:sps\":8,\"synvox:seed\":42,\"synvox:pn_length\":0,\"synvox:pn_poly\":0}"
              "]}");
}

TEST(Annotations, no_plan_or_no_spans_leaves_the_array_empty) {
    ExamplePlan plan;
    const std::string tail = "\"annotations\":[]}";
    // Only the tail is compared, so the global and capture parts may vary while the array must
    // still be present and empty.
    for (const std::string &text : {meta(nullptr, 0), meta(nullptr, 2), meta(plan.segments, 0)})
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

// Signals of a span appear in array order, spans in plan order; a segment
// without signals adds nothing but moves later spans along.
TEST(Annotations, one_object_per_signal_per_span_in_order) {
    wfm_signal sigs[2] = {make_signal(0, 11), make_signal(1, 12)};
    // Every repetition adds lead, count and gap. The cursor starts at 100 after the first segment.
    // Spans then start at 100 + 3 = 103 and 103 + 40 + 7 + 3 = 153. The last segment starts at 153
    // + 40 + 7 = 200.
    wfm_segment segs[3] = {make_segment(nullptr, 0, 100), make_segment(sigs, 2, 40),
                           make_segment(sigs + 1, 1, 5)};
    segs[1].lead = 3;
    segs[1].gap = 7;
    segs[1].repeat = 2;
    Annotations a(meta(segs, 3));
    ASSERT_EQ(a.size(), 5);
    struct Want {
        double start, count, seed;
    };
    const Want want[5] = {{103, 40, 11}, {103, 40, 12}, {153, 40, 11}, {153, 40, 12}, {200, 5, 12}};
    for (int k = 0; k < 5; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(a.num(k, "core:sample_start"), want[k].start);
        EXPECT_EQ(a.num(k, "core:sample_count"), want[k].count);
        EXPECT_EQ(a.num(k, "synvox:seed"), want[k].seed);
    }
}

TEST(Annotations, plan_of_signal_less_segments_gives_no_annotations) {
    wfm_segment segs[2] = {make_segment(nullptr, 0, 100), make_segment(nullptr, 0, 5)};
    // Repeating a segment without signals three times still yields no objects.
    segs[0].repeat = 3;
    EXPECT_EQ(Annotations(meta(segs, 2)).size(), 0);
}

TEST(Annotations, band_edges_follow_the_kind) {
    struct Case {
        const char *what;
        int32_t kind;
        int32_t sps;
        double fs, freq_offset, chirp_end, fc;
        double lower, upper;
    };
    // Chirps span the sorted ends freq_offset and chirp_end, whatever sps is. Other banded kinds,
    // including kind 9, span fs / sps centred on freq_offset: 1e6 / 4 = 250000 around 1000 gives
    // -124000 and 126000. Kinds 0 and 1, a negative kind, sps at or below 0, and fs 0 put both
    // edges at fc + freq_offset.
    const Case cases[] = {
        {"chirp, ends in either order", 5, 8, 1e6, 200000, -100000, 0, -100000, 200000},
        {"chirp, ends ascending, plus fc", 5, 0, 1e6, -100000, 200000, 1e9, 999900000,
         1000200000},
        {"bpsk: fs / sps wide", 3, 4, 1e6, 1000, 0, 0, -124000, 126000},
        {"pn, kind 2, is banded", 2, 5, 1e6, 0, 0, 100, -99900, 100100},
        {"tone has zero width", 0, 8, 1e6, 1000, 0, 0, 1000, 1000},
        {"noise has zero width", 1, 8, 1e6, 1000, 0, 0, 1000, 1000},
        {"sps 0 gives zero width", 4, 0, 1e6, 1000, 0, 0, 1000, 1000},
        {"negative sps gives zero width", 4, -2, 1e6, 1000, 0, 0, 1000, 1000},
        {"negative kind gives zero width", -1, 8, 1e6, 1000, 0, 0, 1000, 1000},
        {"kind past the table is banded", 9, 4, 1e6, 0, 0, 0, -125000, 125000},
        {"fs 0 gives zero width", 4, 8, 0, 1000, 0, 0, 1000, 1000},
        {"fc shifts the centre", 4, 8, 2.4e6, -50000, 0, 1e9, 999800000, 1000100000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wfm_signal sig = make_signal(c.kind, 1);
        sig.sps = c.sps;
        sig.freq_offset = c.freq_offset;
        sig.chirp_end = c.chirp_end;
        wfm_segment seg = make_segment(&sig, 1, 10);
        seg.fs = c.fs;
        Annotations a(meta(&seg, 1, 0.0, c.fc));
        ASSERT_EQ(a.size(), 1);
        EXPECT_EQ(a.num(0, "core:freq_lower_edge"), c.lower);
        EXPECT_EQ(a.num(0, "core:freq_upper_edge"), c.upper);
    }
}

TEST(Annotations, optional_members_depend_on_kind_mode_and_spread_spectrum_fields) {
    const std::string base = kBaseKeys;
    const std::string no_label =
        "core:sample_start core:sample_count core:freq_lower_edge core:freq_upper_edge "
        "synvox:snr synvox:snr_mode synvox:sps synvox:seed synvox:pn_length synvox:pn_poly";
    const std::string no_mode =
        "core:sample_start core:sample_count core:freq_lower_edge core:freq_upper_edge core:label "
        "synvox:snr synvox:sps synvox:seed synvox:pn_length synvox:pn_poly";
    struct Case {
        const char *what;
        int32_t kind, snr_mode;
        double symbol_rate;
        int32_t no_data;
        std::string keys;
    };
    // symbol_rate appears only for kind 8 with a positive rate, and data only when no_data is also
    // set. A kind outside the table drops core:label, and a mode outside 0 to 3 drops snr_mode,
    // without disturbing the order of the other members.
    const Case cases[] = {
        {"dsss without a symbol rate", 8, 2, 0, 1, base},
        {"dsss with a negative symbol rate", 8, 2, -5, 1, base},
        {"dsss with data", 8, 2, 1000, 0, base + " synvox:symbol_rate"},
        {"dsss without data", 8, 2, 1000, 1, base + " synvox:symbol_rate synvox:data"},
        {"not dsss", 3, 2, 1000, 1, base},
        {"kind past the table", 9, 2, 1000, 1, no_label},
        {"negative kind", -1, 2, 0, 0, no_label},
        {"mode past the table", 4, 4, 0, 0, no_mode},
        {"negative mode", 4, -1, 0, 0, no_mode},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wfm_signal sig = make_signal(c.kind, 1);
        sig.snr_mode = c.snr_mode;
        sig.symbol_rate = c.symbol_rate;
        sig.no_data = c.no_data;
        wfm_segment seg = make_segment(&sig, 1, 10);
        Annotations a(meta(&seg, 1));
        ASSERT_EQ(a.size(), 1);
        EXPECT_EQ(a.keys(0), c.keys);
    }
}

TEST(Annotations, dsss_members_and_labels_print_exactly) {
    // Modes 0, 1, 2 and 3 print as auto, fs, ebno and esno. The dsss edges still use fs / sps:
    // 300000 wide around 100000 gives -50000 and 250000.
    wfm_signal sigs[3] = {make_signal(8, 1), make_signal(5, 2), make_signal(0, 3)};
    sigs[0].symbol_rate = 1000;
    sigs[0].no_data = 1;
    sigs[0].snr_mode = 0;
    sigs[1].snr_mode = 1;
    sigs[1].chirp_end = 100000;
    sigs[2].snr_mode = 3;
    wfm_segment seg = make_segment(sigs, 3, 10);
    Annotations a(meta(&seg, 1));
    ASSERT_EQ(a.size(), 3);
    EXPECT_EQ(a.text(0),
              "{\"core:sample_start\":0,\"core:sample_count\":10,"
              "\"core:freq_lower_edge\":-50000,\"core:freq_upper_edge\":250000,"
              "\"core:label\":\"dsss\",\"synvox:snr\":10,\"synvox:snr_mode\":\"auto\","
              "\"synvox:sps\":8,\"synvox:seed\":1,\"synvox:pn_length\":0,\"synvox:pn_poly\":0,"
              "\"synvox:symbol_rate\":1000,\"synvox:data\":\"none\"}");
    EXPECT_NE(a.text(1).find("\"core:label\":\"chirp\",\"synvox:snr\":10,\"synvox:snr_mode\":\"fs\""),
              std::string::npos);
    EXPECT_NE(a.text(2).find("\"core:label\":\"tone\",\"synvox:snr\":10,\"synvox:snr_mode\":\"esno\""),
              std::string::npos);
}

// Integer fields keep their signedness on the way to a number; a pn_poly
// above 2^53 becomes the nearest double (2^60 + 1 prints as 2^60).
TEST(Annotations, integer_fields_print_with_their_signedness) {
    // The seed is unsigned and prints as 4294967295, while sps and pn_length print negative.
    wfm_signal sig = make_signal(3, 0xFFFFFFFFu);
    sig.sps = -3;
    sig.pn_length = -7;
    sig.pn_poly = (uint64_t{1} << 60) + 1;
    sig.snr = -2.5;
    wfm_segment seg = make_segment(&sig, 1, 10);
    const std::string text = meta(&seg, 1);
    EXPECT_NE(text.find("\"synvox:snr\":-2.5,\"synvox:snr_mode\":\"ebno\",\"synvox:sps\":-3,"
                        "\"synvox:seed\":4294967295,\"synvox:pn_length\":-7,"
                        "\"synvox:pn_poly\":1.152921504606847e+18}"),
              std::string::npos)
        << text;
}

TEST(Annotations, sample_rate_comes_from_the_plan_only_when_all_segments_agree) {
    wfm_signal sig = make_signal(0, 1);
    wfm_segment segs[3] = {make_segment(&sig, 1, 10), make_segment(nullptr, 0, 10),
                           make_segment(&sig, 1, 10)};
    const std::string shared = "\"core:datatype\":\"ci16_le\",\"core:sample_rate\":2400000,";
    const std::string absent = "\"core:datatype\":\"ci16_le\",\"core:version\"";
    // All three segments share 2.4e6, so the rate is printed, and an explicit fs argument replaces
    // it. Once the third segment differs, the rate member is dropped, so core:version follows
    // core:datatype directly. A plan cut to the two agreeing segments, or an explicit 2.4e6,
    // restores it.
    EXPECT_NE(meta(segs, 3).find(shared), std::string::npos);
    EXPECT_NE(meta(segs, 3, 1e6).find("\"core:sample_rate\":1000000,"), std::string::npos);
    segs[2].fs = 1e6;
    EXPECT_NE(meta(segs, 3).find(absent), std::string::npos);
    EXPECT_NE(meta(segs, 2).find(shared), std::string::npos);
    EXPECT_NE(meta(segs, 3, 2.4e6).find(shared), std::string::npos);
}

// A span count whose array size overflows is a failed allocation: the
// document is still made, with no annotations.
TEST(Annotations, plan_too_large_for_a_span_array_gives_no_annotations) {
    wfm_signal sig = make_signal(4, 42);
    wfm_segment segs[2] = {make_segment(&sig, 1, 10), make_segment(&sig, 1, 10)};
    // The second value is the smallest repeat whose span array size in bytes passes UINT64_MAX. A
    // size of 0 rather than -1 shows the document still parses.
    for (uint64_t repeat : {UINT64_MAX, (UINT64_MAX / sizeof(wfm_span)) + 1}) {
        SCOPED_TRACE(repeat);
        segs[0].repeat = repeat;
        Annotations a(meta(segs, 2, 0.0, 1e9));
        EXPECT_EQ(a.size(), 0);
    }
}

}  // namespace
