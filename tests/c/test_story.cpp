// The recording story through the C interface: global fields, capture
// segments, annotations and gaps in the metadata document, refusals,
// checkpoints and the document size limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"
#include "wfm_writer.h"

using wfm_test::TempDir;

namespace {

// The sample values do not matter here: only the counts reach the metadata.
std::vector<float> block(uint64_t n) { return std::vector<float>(2 * n, 0.25f); }

// The capture is ci16 little endian at 1 MHz and 915 MHz. Passing t0 as 0.0 leaves the datetime
// out of every capture, which keeps the expected documents short.
WfmWriter *sigmf_capture(const TempDir &dir, double t0 = 1700000000.0) {
    return wfm_writer_create(dir.file("cap.sigmf-data").c_str(), WFM_SIGMF, WFM_CI16, 0, 0, true, 1e6,
                             915e6, 0.0, t0);
}

TEST(Story, document_holds_fields_segments_annotations_and_gaps) {
    TempDir dir;
    WfmWriter *w = sigmf_capture(dir);
    ASSERT_NE(w, nullptr);
    auto x = block(1000);
    // Setting core:author again replaces the default author in its own place, after
    // core:description. A key in a non-core namespace such as lab adds an entry for that namespace
    // to core:extensions.
    EXPECT_EQ(wfm_writer_set_global(w, "core:author", "\"Ada\""), 0);
    EXPECT_EQ(wfm_writer_set_global(w, "core:hw", "\"rx-1\""), 0);
    EXPECT_EQ(wfm_writer_set_global(w, "lab:site", "{\"room\":2}"), 0);
    EXPECT_EQ(wfm_writer_set_global(w, "core:author", "\"Bea\""), 0);  // replaces, keeps its place
    EXPECT_EQ(wfm_writer_write(w, x.data(), 1000), 1000u);
    // WFM_NEXT_SAMPLE starts the segment at the 1000 samples written so far. Its datetime is 1000
    // / 1e6 = 1 ms after t0.
    EXPECT_EQ(wfm_writer_add_capture(w, WFM_NEXT_SAMPLE, 920e6, 0.0, nullptr), 0);
    // Annotations are added out of order, and one starts past the samples written so far. The
    // document lists them sorted by start: 20 before 1500.
    EXPECT_EQ(wfm_writer_add_annotation(w, 1500, 10, "{\"core:label\":\"b\"}"), 0);
    EXPECT_EQ(wfm_writer_add_annotation(w, 20, 5, "{\"core:comment\":\"a\",\"lab:snr\":3.5}"), 0);
    EXPECT_EQ(wfm_writer_write(w, x.data(), 1000), 1000u);
    // The gap starts a new segment at sample_start 2000 with global_index 2000 + 500 = 2500. Its
    // datetime is 2500 / 1e6 = 2.5 ms after t0, and it carries the 920 MHz frequency over. Once
    // there is a gap, every capture carries core:global_index.
    EXPECT_EQ(wfm_writer_mark_gap(w, 300), 0);
    EXPECT_EQ(wfm_writer_mark_gap(w, 200), 0);  // the same gap grows
    // The count of lost samples is the sum over both gap calls.
    EXPECT_EQ(wfm_writer_samples_lost(w), 500u);
    EXPECT_EQ(wfm_writer_write(w, x.data(), 10), 10u);
    ASSERT_EQ(wfm_writer_close(w), 0);
    // Times: 1000 samples at 1 MHz after the start, then 2500 (500 lost).
    EXPECT_EQ(wfm_test::read_text(dir.file("cap.sigmf-meta")),
              "{\"global\":{\"core:datatype\":\"ci16_le\",\"core:sample_rate\":1000000,"
              "\"core:version\":\"1.0.0\",\"core:description\":\"kestrix synvox\","
              "\"core:author\":\"Bea\",\"core:hw\":\"rx-1\",\"lab:site\":{\"room\":2},"
              "\"core:extensions\":[{\"name\":\"lab\",\"version\":\"1.0.0\",\"optional\":true}]},"
              "\"captures\":["
              "{\"core:sample_start\":0,\"core:global_index\":0,"
              "\"core:datetime\":\"2023-11-14T22:13:20.000000Z\",\"core:frequency\":915000000},"
              "{\"core:sample_start\":1000,\"core:global_index\":1000,"
              "\"core:datetime\":\"2023-11-14T22:13:20.001000Z\",\"core:frequency\":920000000},"
              "{\"core:sample_start\":2000,\"core:global_index\":2500,"
              "\"core:datetime\":\"2023-11-14T22:13:20.002500Z\",\"core:frequency\":920000000}],"
              "\"annotations\":["
              "{\"core:sample_start\":20,\"core:sample_count\":5,\"core:comment\":\"a\",\"lab:snr\":3.5},"
              "{\"core:sample_start\":1500,\"core:sample_count\":10,\"core:label\":\"b\"}]}");
}

TEST(Story, segment_at_the_same_start_merges) {
    TempDir dir;
    // With t0 at 0.0 no capture carries a datetime.
    WfmWriter *w = sigmf_capture(dir, 0.0);
    ASSERT_NE(w, nullptr);
    // A segment may start past the samples written, as here with none written.
    EXPECT_EQ(wfm_writer_add_capture(w, 100, 1e9, 0.0, "{\"x:a\":1,\"x:b\":2}"), 0);
    // A second segment at the same start merges into the first. An fc of 0 keeps 1e9, x:b is
    // overwritten with 3, and x:a stays.
    EXPECT_EQ(wfm_writer_add_capture(w, 100, 0.0, 0.0, "{\"x:b\":3}"), 0);
    ASSERT_EQ(wfm_writer_close(w), 0);
    const std::string meta = wfm_test::read_text(dir.file("cap.sigmf-meta"));
    EXPECT_NE(meta.find("\"captures\":[{\"core:sample_start\":0,\"core:frequency\":915000000},"
                        "{\"core:sample_start\":100,\"core:frequency\":1000000000,\"x:a\":1,\"x:b\":3}]"),
              std::string::npos)
        << meta;
}

// Each refused call names its key; the document is left as it was.
TEST(Story, global_index_counts_from_the_stated_first_index_in_every_document) {
    TempDir dir;
    WfmWriter *w = sigmf_capture(dir);
    ASSERT_NE(w, nullptr);
    // The first index may be set only before the first sample. Once set, core:global_index appears
    // with no gap having been marked.
    ASSERT_EQ(wfm_writer_set_global_index(w, 7000000), 0);
    // A checkpoint writes a complete, closed document while the capture is still open.
    ASSERT_EQ(wfm_writer_checkpoint(w), 0);
    const std::string head =
        "{\"global\":{\"core:datatype\":\"ci16_le\",\"core:sample_rate\":1000000,"
        "\"core:version\":\"1.0.0\",\"core:description\":\"kestrix synvox\","
        "\"core:author\":\"kestrix synvox\"},\"captures\":["
        "{\"core:sample_start\":0,\"core:global_index\":7000000,"
        "\"core:datetime\":\"2023-11-14T22:13:20.000000Z\",\"core:frequency\":915000000}";
    EXPECT_EQ(wfm_test::read_text(dir.file("cap.sigmf-meta")), head + "],\"annotations\":[]}");
    auto x = block(1000);
    EXPECT_EQ(wfm_writer_write(w, x.data(), 1000), 1000u);
    EXPECT_EQ(wfm_writer_set_global_index(w, 5), -1);  // after the first sample: refused, nothing changes
    EXPECT_NE(std::string(wfm_writer_error(w)).find("core:global_index"), std::string::npos);
    // The gap after 1000 samples opens a segment at 1000 with global_index 7000000 + 1000 + 500 =
    // 7001500. Its datetime is 1500 samples, or 1.5 ms, after t0.
    EXPECT_EQ(wfm_writer_mark_gap(w, 500), 0);
    EXPECT_EQ(wfm_writer_write(w, x.data(), 10), 10u);
    ASSERT_EQ(wfm_writer_checkpoint(w), 0);
    const std::string after =
        head + ",{\"core:sample_start\":1000,\"core:global_index\":7001500,"
               "\"core:datetime\":\"2023-11-14T22:13:20.001500Z\",\"core:frequency\":915000000}],"
               "\"annotations\":[]}";
    EXPECT_EQ(wfm_test::read_text(dir.file("cap.sigmf-meta")), after);
    ASSERT_EQ(wfm_writer_close(w), 0);
    // Nothing changed after the last checkpoint, so close writes the same text.
    EXPECT_EQ(wfm_test::read_text(dir.file("cap.sigmf-meta")), after);
    EXPECT_EQ(wfm_writer_set_global_index(nullptr, 0), -1);
}

// Each call must fail, and its error text must contain the named key.
TEST(Story, refusals_name_the_key_and_change_nothing) {
    struct Case {
        const char *what;
        std::function<int(WfmWriter *)> call;
        const char *named;
    };
    // The cases cover keys the writer sets itself, unknown core keys, malformed names, values of
    // the wrong type, and JSON text that does not parse or holds a non-finite number. They also
    // cover a capture start before an existing segment, and counts near 1e15 that go past what is
    // accepted.
    const std::vector<Case> cases = {
        {"own global", [](WfmWriter *w) { return wfm_writer_set_global(w, "core:datatype", "\"ci8\""); }, "core:datatype"},
        {"own global 2", [](WfmWriter *w) { return wfm_writer_set_global(w, "core:extensions", "[]"); }, "core:extensions"},
        {"unknown core", [](WfmWriter *w) { return wfm_writer_set_global(w, "core:colour", "1"); }, "core:colour"},
        {"no namespace", [](WfmWriter *w) { return wfm_writer_set_global(w, "author", "\"x\""); }, "author"},
        {"empty name", [](WfmWriter *w) { return wfm_writer_set_global(w, "lab:", "1"); }, "lab:"},
        {"wrong type", [](WfmWriter *w) { return wfm_writer_set_global(w, "core:author", "3"); }, "core:author"},
        {"infinity", [](WfmWriter *w) { return wfm_writer_set_global(w, "lab:x", "[1e999]"); }, "lab:x"},
        {"malformed", [](WfmWriter *w) { return wfm_writer_set_global(w, "lab:x", "{\"a\":"); }, "lab:x"},
        {"NaN text", [](WfmWriter *w) { return wfm_writer_set_global(w, "lab:x", "NaN"); }, "lab:x"},
        {"trailing text", [](WfmWriter *w) { return wfm_writer_set_global(w, "lab:x", "1 2"); }, "lab:x"},
        {"geolocation", [](WfmWriter *w) { return wfm_writer_set_global(w, "core:geolocation", "{\"type\":\"Point\"}"); }, "core:geolocation"},
        {"sha512", [](WfmWriter *w) { return wfm_writer_set_global(w, "core:sha512", "\"ab\""); }, "core:sha512"},
        {"capture before", [](WfmWriter *w) { return wfm_writer_add_capture(w, 5, 0, 0, nullptr); }, "core:sample_start"},
        {"capture NaN fc", [](WfmWriter *w) { return wfm_writer_add_capture(w, 60, NAN, 0, nullptr); }, "core:frequency"},
        {"capture bad t0", [](WfmWriter *w) { return wfm_writer_add_capture(w, 60, 0, 1e300, nullptr); }, "core:datetime"},
        {"capture own key", [](WfmWriter *w) { return wfm_writer_add_capture(w, 60, 0, 0, "{\"core:global_index\":1}"); }, "core:global_index"},
        {"capture annotation key", [](WfmWriter *w) { return wfm_writer_add_capture(w, 60, 0, 0, "{\"core:label\":\"a\"}"); }, "core:label"},
        {"capture not object", [](WfmWriter *w) { return wfm_writer_add_capture(w, 60, 0, 0, "[1]"); }, "capture segment metadata"},
        {"annotation start", [](WfmWriter *w) { return wfm_writer_add_annotation(w, 1000000000000000ull, 1, nullptr); }, "core:sample_start"},
        {"annotation arg key", [](WfmWriter *w) { return wfm_writer_add_annotation(w, 1, 1, "{\"core:sample_count\":2}"); }, "core:sample_count"},
        {"annotation edge type", [](WfmWriter *w) { return wfm_writer_add_annotation(w, 1, 1, "{\"core:freq_lower_edge\":\"1\"}"); }, "core:freq_lower_edge"},
        {"annotation twice", [](WfmWriter *w) { return wfm_writer_add_annotation(w, 1, 1, "{\"x:a\":1,\"x:a\":2}"); }, "x:a"},
        {"gap too large", [](WfmWriter *w) { return wfm_writer_mark_gap(w, 1000000000000000ull - 50); }, "core:global_index"},
        {"first index too large", [](WfmWriter *w) { return wfm_writer_set_global_index(w, 1000000000000000ull - 50); }, "core:global_index"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WfmWriter *w = sigmf_capture(dir, 0.0);
        ASSERT_NE(w, nullptr);
        // A segment at 50 is set up first, so the capture calls at 5 and at 60 are tested against
        // it.
        ASSERT_EQ(wfm_writer_add_capture(w, 50, 0, 0, nullptr), 0);
        EXPECT_EQ(c.call(w), -1);
        EXPECT_NE(std::string(wfm_writer_error(w)).find(c.named), std::string::npos) << wfm_writer_error(w);
        ASSERT_EQ(wfm_writer_close(w), 0);
        // The expected document is the same for every case, which shows a refusal leaves no
        // partial change behind.
        EXPECT_EQ(wfm_test::read_text(dir.file("cap.sigmf-meta")),
                  "{\"global\":{\"core:datatype\":\"ci16_le\",\"core:sample_rate\":1000000,"
                  "\"core:version\":\"1.0.0\",\"core:description\":\"kestrix synvox\","
                  "\"core:author\":\"kestrix synvox\"},\"captures\":[{\"core:sample_start\":0,"
                  "\"core:frequency\":915000000},{\"core:sample_start\":50,\"core:frequency\":915000000}],"
                  "\"annotations\":[]}");
    }
}

TEST(Story, captures_without_a_metadata_document_refuse) {
    TempDir dir;
    WfmWriter *blue = wfm_writer_create(dir.file("a.blue").c_str(), WFM_BLUE, WFM_CI16, 0, 0, true, 1e6, 0, 0, 0);
    // This raw writer passes false as the sixth argument where the others pass true, and no
    // metadata file is made for it.
    WfmWriter *bare = wfm_writer_create(dir.file("b.raw").c_str(), WFM_RAW, WFM_CI16, 0, 0, false, 1e6, 0, 0, 0);
    for (WfmWriter *w : {blue, bare}) {
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(wfm_writer_set_global(w, "core:author", "\"x\""), -1);
        EXPECT_NE(std::string(wfm_writer_error(w)).find("no metadata document"), std::string::npos);
        EXPECT_EQ(wfm_writer_add_capture(w, WFM_NEXT_SAMPLE, 1e6, 0, nullptr), -1);
        EXPECT_EQ(wfm_writer_add_annotation(w, 0, 1, nullptr), -1);
        EXPECT_EQ(wfm_writer_mark_gap(w, 1), -1);
        EXPECT_EQ(wfm_writer_set_global_index(w, 1), -1);
        // With no document, a checkpoint still returns success.
        EXPECT_EQ(wfm_writer_checkpoint(w), 0);  // a checkpoint still flushes
        EXPECT_EQ(wfm_writer_close(w), 0);
    }
    EXPECT_FALSE(wfm_test::file_exists(dir.file("b.raw.sigmf-meta")));
}

TEST(Story, checkpoint_writes_the_document_and_patches_a_blue_header) {
    TempDir dir;
    auto x = block(100);
    WfmWriter *w = wfm_writer_create(dir.file("c.raw").c_str(), WFM_RAW, WFM_CI16, 0, 0, true, 1e6, 0, 0, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(wfm_writer_set_durable(w, 1), 0);
    // Setting an interval writes the document at once, before any sample.
    EXPECT_EQ(wfm_writer_set_checkpoint_interval(w, 3600), 0);  // writes the document at once
    const std::string meta = dir.file("c.raw.sigmf-meta");
    ASSERT_TRUE(wfm_test::file_exists(meta));
    EXPECT_EQ(wfm_writer_write(w, x.data(), 100), 100u);
    EXPECT_EQ(wfm_writer_add_annotation(w, 0, 100, nullptr), 0);
    EXPECT_EQ(wfm_writer_checkpoint(w), 0);
    // 100 ci16 samples of two 2-byte components each make 400 bytes, all on disk after the
    // checkpoint.
    EXPECT_EQ(wfm_test::read_file(dir.file("c.raw")).size(), 400u);  // flushed
    EXPECT_NE(wfm_test::read_text(meta).find("\"annotations\":[{\"core:sample_start\":0,\"core:sample_count\":100}]"),
              std::string::npos);
    // The checkpoint leaves no .tmp file beside the document.
    EXPECT_FALSE(wfm_test::file_exists(meta + ".tmp"));
    EXPECT_EQ(wfm_writer_close(w), 0);

    WfmWriter *b = wfm_writer_create(dir.file("d.blue").c_str(), WFM_BLUE, WFM_CI16, 0, 0, true, 1e6, 0, 0, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(wfm_writer_write(b, x.data(), 100), 100u);
    EXPECT_EQ(wfm_writer_checkpoint(b), 0);
    const auto bytes = wfm_test::read_file(dir.file("d.blue"));
    // The file holds the 512-byte header followed by the 400 data bytes.
    ASSERT_EQ(bytes.size(), 512u + 400u);
    double data_size = 0;  // float64 at byte 40, little endian here
    // The checkpoint has patched the header's data size, a float64 at byte 40, to 400.
    std::memcpy(&data_size, bytes.data() + 40, 8);
    EXPECT_EQ(data_size, 400.0);
    EXPECT_EQ(wfm_writer_close(b), 0);
}

TEST(Story, document_never_passes_the_size_limit) {
    TempDir dir;
    WfmWriter *w = sigmf_capture(dir);
    ASSERT_NE(w, nullptr);
    // The value leaves 4096 bytes of room below WFM_META_MAX_BYTES, too little for an 8192-byte
    // comment.
    const std::string big = "\"" + std::string(WFM_META_MAX_BYTES - 4096, 'a') + "\"";
    EXPECT_EQ(wfm_writer_set_global(w, "core:description", big.c_str()), 0);
    // The annotation would push the document past the limit, so it is refused and the error names
    // 64 MiB.
    EXPECT_EQ(wfm_writer_add_annotation(w, 0, 1, ("{\"core:comment\":\"" + std::string(8192, 'b') + "\"}").c_str()), -1);
    EXPECT_NE(std::string(wfm_writer_error(w)).find("64 MiB"), std::string::npos);
    // Replacing the large value with a small one frees its room.
    EXPECT_EQ(wfm_writer_set_global(w, "core:description", "\"short\""), 0);
    // Once the description is short, the same annotation fits.
    EXPECT_EQ(wfm_writer_add_annotation(w, 0, 1, ("{\"core:comment\":\"" + std::string(8192, 'b') + "\"}").c_str()), 0);
    EXPECT_EQ(wfm_writer_close(w), 0);
}

}  // namespace
