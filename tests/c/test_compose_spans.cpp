// Laying plans out into spans: the example plan, the count-then-fill
// protocol, repetitions, signal-less segments and drawn quantities.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "example_plan.h"
#include "wfm_writer.h"

namespace {

using wfm_test::ExamplePlan;
using wfm_test::make_signal;

// Compares the six span fields one at a time so a failure names the field that differs.
void expect_span(const wfm_span &s, const wfm_span &want) {
    EXPECT_EQ(s.segment, want.segment);
    EXPECT_EQ(s.rep, want.rep);
    EXPECT_EQ(s.start, want.start);
    EXPECT_EQ(s.lead, want.lead);
    EXPECT_EQ(s.length, want.length);
    EXPECT_EQ(s.gap, want.gap);
}

// Each start is the previous start plus its lead, length and gap: 0 + 1691 + 100 = 1791, then 1791
// + 1848 + 100 = 3739.
const wfm_span kExampleSpans[3] = {
    {0, 0, 0, 0, 1691, 100},
    {0, 1, 1791, 0, 1848, 100},
    {1, 0, 3739, 51, 500, 0},
};

// A record no composer would write, to see what was left alone.
constexpr wfm_span kUntouched = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};

TEST(ComposeSpans, lays_out_the_example_plan) {
    ExamplePlan plan;
    // With no buffer and capacity 0 the call only counts; a caller uses this to size the array
    // before the filling call.
    EXPECT_EQ(wfm_compose_spans(plan.segments, 2, nullptr, 0), 3u);
    wfm_span spans[3];
    ASSERT_EQ(wfm_compose_spans(plan.segments, 2, spans, 3), 3u);
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        expect_span(spans[k], kExampleSpans[k]);
    }
}

TEST(ComposeSpans, short_capacity_writes_only_the_first_spans_and_still_counts_all) {
    ExamplePlan plan;
    // Capacities below the full count of 3, including none at all.
    for (uint64_t capacity : {0u, 1u, 2u}) {
        SCOPED_TRACE(capacity);
        wfm_span spans[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
        EXPECT_EQ(wfm_compose_spans(plan.segments, 2, spans, capacity), 3u);
        // Spans up to the capacity match the full layout, and the records past it are left
        // untouched.
        for (uint64_t k = 0; k < capacity; k++) expect_span(spans[k], kExampleSpans[k]);
        for (uint64_t k = capacity; k < 4; k++) expect_span(spans[k], kUntouched);
    }
}

TEST(ComposeSpans, empty_plan_gives_no_spans_and_writes_nothing) {
    wfm_span span = kUntouched;
    // A null plan with zero segments gives zero spans.
    EXPECT_EQ(wfm_compose_spans(nullptr, 0, &span, 1), 0u);
    ExamplePlan plan;
    EXPECT_EQ(wfm_compose_spans(plan.segments, 0, &span, 1), 0u);
    // Neither call wrote to the span, even though capacity 1 was offered.
    expect_span(span, kUntouched);
}

TEST(ComposeSpans, repeat_zero_and_one_give_one_span_and_three_gives_three_draws) {
    wfm_signal sig = make_signal(4, 42);
    struct Case {
        uint64_t repeat, spans;
    };
    // Repeat 0 still yields one span, the same as repeat 1.
    for (Case c : {Case{0, 1}, Case{1, 1}, Case{3, 3}}) {
        SCOPED_TRACE(c.repeat);
        wfm_segment seg{};
        seg.signals = &sig;
        seg.num_signals = 1;
        seg.num_samples = 1000;
        seg.num_samples_max = 2000;
        seg.flags = WFM_RANDOM_NUM_SAMPLES;
        seg.repeat = c.repeat;
        std::vector<wfm_span> spans(4, kUntouched);
        ASSERT_EQ(wfm_compose_spans(&seg, 1, spans.data(), spans.size()), c.spans);
        uint64_t start = 0;
        for (uint64_t r = 0; r < c.spans; r++) {
            EXPECT_EQ(spans[r].rep, r);
            EXPECT_EQ(spans[r].start, start);
            // Each repetition draws its length from seed 42, segment 0, its own repetition index
            // and tag 0x10, between 1000 and 2000.
            EXPECT_EQ(spans[r].length, wfm_draw_samples(42, 0, r, 0, 0x10, 1000, 2000));
            start += spans[r].length;
        }
        // The entry after the last span is not written.
        expect_span(spans[c.spans], kUntouched);
    }
    // The seed-42 draws for repetitions 0, 1 and 2 differ.
    EXPECT_EQ(wfm_draw_samples(42, 0, 0, 0, 0x10, 1000, 2000), 1691u);
    EXPECT_EQ(wfm_draw_samples(42, 0, 1, 0, 0x10, 1000, 2000), 1848u);
    EXPECT_NE(wfm_draw_samples(42, 0, 2, 0, 0x10, 1000, 2000), 1691u);
    EXPECT_NE(wfm_draw_samples(42, 0, 2, 0, 0x10, 1000, 2000), 1848u);
}

// Each quantity draws with its own flag bit as the stream tag, the segment's
// index and the first signal's seed (1 without signals).
TEST(ComposeSpans, draws_are_keyed_by_flag_segment_rep_and_first_signal_seed) {
    wfm_signal sigs[2] = {make_signal(4, 77), make_signal(4, 5)};
    wfm_segment segs[3] = {};
    for (wfm_segment &s : segs) {
        s.num_samples = 10;
        s.num_samples_max = 900;
        s.gap = 20;
        s.gap_max = 800;
        s.lead = 30;
        s.lead_max = 700;
        s.flags = WFM_RANDOM_NUM_SAMPLES | WFM_RANDOM_GAP | WFM_RANDOM_LEAD;
        s.repeat = 2;
    }
    segs[1].signals = sigs;
    segs[1].num_signals = 2;
    wfm_span spans[6];
    // Three segments with repeat 2 each give six spans.
    ASSERT_EQ(wfm_compose_spans(segs, 3, spans, 6), 6u);
    uint64_t start = 0;
    for (uint64_t k = 0; k < 6; k++) {
        SCOPED_TRACE(k);
        // Span k comes from segment k / 2 and repetition k % 2.
        uint64_t i = k / 2, r = k % 2;
        // Only segment 1 has signals, and its first signal's seed is 77; the other segments use 1.
        uint32_t seed = i == 1 ? 77 : 1;
        // The expected lead, length and gap are drawn with tags 0x40, 0x10 and 0x20 in turn.
        expect_span(spans[k], {i, r, start, wfm_draw_samples(seed, 0, r, i, 0x40, 30, 700),
                               wfm_draw_samples(seed, 0, r, i, 0x10, 10, 900),
                               wfm_draw_samples(seed, 0, r, i, 0x20, 20, 800)});
        start += spans[k].lead + spans[k].length + spans[k].gap;
    }
}

TEST(ComposeSpans, flags_clear_use_the_fixed_values_and_ignore_the_bounds) {
    wfm_segment seg{};
    seg.num_samples = 7;
    seg.num_samples_max = 99;
    seg.gap = 3;
    seg.gap_max = 99;
    seg.lead = 2;
    seg.lead_max = 99;
    seg.flags = 0x0F;  // bits the composer does not read
    seg.repeat = 2;
    wfm_span spans[2];
    ASSERT_EQ(wfm_compose_spans(&seg, 1, spans, 2), 2u);
    expect_span(spans[0], {0, 0, 0, 2, 7, 3});
    // The second repetition starts at 2 + 7 + 3 = 12.
    expect_span(spans[1], {0, 1, 12, 2, 7, 3});
}

TEST(ComposeSpans, equal_bounds_give_the_value_and_inverted_bounds_stay_between) {
    wfm_segment seg{};
    seg.num_samples = 500;
    seg.num_samples_max = 500;
    seg.gap = 900;
    // gap is above gap_max, yet every drawn gap must still fall between 100 and 900.
    seg.gap_max = 100;
    seg.flags = WFM_RANDOM_NUM_SAMPLES | WFM_RANDOM_GAP;
    seg.repeat = 50;
    std::vector<wfm_span> spans(50);
    ASSERT_EQ(wfm_compose_spans(&seg, 1, spans.data(), spans.size()), 50u);
    for (const wfm_span &s : spans) {
        EXPECT_EQ(s.length, 500u);
        EXPECT_GE(s.gap, 100u);
        EXPECT_LE(s.gap, 900u);
    }
}

// Counting needs no walk over the repetitions, and a total past 2^64 - 1
// stays at 2^64 - 1 instead of wrapping to a small count.
TEST(ComposeSpans, huge_repeat_counts_are_counted_without_wrapping) {
    wfm_segment segs[2] = {};
    segs[0].repeat = UINT64_MAX;
    segs[1].repeat = 2;
    // The count comes straight from repeat, without walking UINT64_MAX repetitions.
    EXPECT_EQ(wfm_compose_spans(segs, 1, nullptr, 0), UINT64_MAX);
    // UINT64_MAX + 2 would wrap to 1, so the total stops at UINT64_MAX instead.
    EXPECT_EQ(wfm_compose_spans(segs, 2, nullptr, 0), UINT64_MAX);
    wfm_span spans[2];
    EXPECT_EQ(wfm_compose_spans(segs, 2, spans, 2), UINT64_MAX);
    // Filling stops at the capacity, so both spans written come from segment 0.
    EXPECT_EQ(spans[1].rep, 1u);
    segs[0].repeat = uint64_t{1} << 63;
    segs[1].repeat = uint64_t{1} << 62;
    // 2^63 + 2^62 fits in 64 bits, so the exact sum 3 * 2^62 comes back.
    EXPECT_EQ(wfm_compose_spans(segs, 2, nullptr, 0), (uint64_t{3} << 62));
}

}  // namespace
