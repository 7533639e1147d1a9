// Segment plans shared by the planner's suites: a signal, a segment, and the
// planner's worked example.
#pragma once

#include <cstdint>

#include "wfm_writer.h"

namespace wfm_test {

inline wfm_signal make_signal(int32_t kind, uint32_t seed) {
    wfm_signal s{};
    s.kind = kind;
    s.freq_offset = 100000;
    s.snr = 10;
    s.snr_mode = 2;
    s.seed = seed;
    s.sps = 8;
    return s;
}

inline wfm_segment make_segment(const wfm_signal *signals, uint64_t num_signals, uint64_t samples) {
    wfm_segment seg{};
    seg.signals = signals;
    seg.num_signals = num_signals;
    seg.fs = 2.4e6;
    seg.num_samples = samples;
    return seg;
}

// Segment 0: one qpsk signal with seed 42, length drawn in [1000, 2000],
// gap 100, twice.  Segment 1: no signals, 500 samples, lead drawn in [50, 60].
struct ExamplePlan {
    wfm_signal signal = make_signal(4, 42);
    wfm_segment segments[2];
    ExamplePlan() {
        segments[0] = make_segment(&signal, 1, 1000);
        segments[0].num_samples_max = 2000;
        segments[0].gap = 100;
        segments[0].flags = WFM_RANDOM_NUM_SAMPLES;
        segments[0].repeat = 2;
        segments[1] = make_segment(nullptr, 0, 500);
        segments[1].lead = 50;
        segments[1].lead_max = 60;
        segments[1].flags = WFM_RANDOM_LEAD;
    }
};

}  // namespace wfm_test
