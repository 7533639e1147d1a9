// The block loop shared by the vector converters: whole steps through the
// instruction set's step functions, the meter folded from its lanes, and the
// rest of the block through the scalar reference.
//
// Each converter file defines its step functions in wfm's anonymous
// namespace and includes this after them, inside its own target region, so
// the loop calls them directly and is compiled for that instruction set.
// Everything here has internal linkage, so copies built for different
// processors never merge at link time.
//
// The step functions: Vec (float lanes), Lanes (32-bit clip counters, one a
// component lane), kStep (samples per step), splat(x) -> Vec,
// gain_and_meter_step<Track>(in, vgain, Vec &peak, Lanes &clips) -> Vec (the
// gained components; the peak is kept in the I lanes) and
// store_step<SampleType, BigEndian, Nearest>(out, Vec) (Nearest: the
// quantiser of the integer types).
#pragma once

#include <cstring>

#include "sample_convert.h"

namespace wfm {

namespace {

// Lane counters take at most one per step; fold them before they can wrap.
constexpr uint64_t kStepsPerFold = uint64_t{1} << 30;

// Sum of the clip counters, which are cleared.
inline uint64_t take_clips(Lanes &clips) {
    uint32_t lanes[sizeof clips / sizeof(uint32_t)];
    std::memcpy(lanes, &clips, sizeof lanes);
    uint64_t sum = 0;
    for (uint32_t c : lanes) sum += c;
    clips = Lanes{};
    return sum;
}

// Largest peak lane.  The lanes hold no NaN and the maximum of non-NaN
// values does not depend on order.
inline float fold_peak(const Vec &peak) {
    float lanes[sizeof peak / sizeof(float)];
    std::memcpy(lanes, &peak, sizeof lanes);
    float pk = lanes[0];
    for (float v : lanes)
        if (v > pk) pk = v;
    return pk;
}

template <int SampleType, bool BigEndian, bool Track, bool Nearest>
void drive(const float *in, uint64_t n, uint8_t *out, float gain, float *peak, uint64_t *clip) {
    constexpr uint64_t kOutStep = kStep * 2 * WIRE_TYPES[SampleType].size;
    const Vec vgain = splat(gain);
    const uint64_t steps = n / kStep;
    Vec vpeak = splat(*peak);
    Lanes vclips{};
    uint64_t clips = *clip;
    for (uint64_t done = 0; done < steps;) {
        const uint64_t chunk_end = steps - done > kStepsPerFold ? done + kStepsPerFold : steps;
        for (; done < chunk_end; done++) {
            const Vec g = gain_and_meter_step<Track>(in + 2 * kStep * done, vgain, vpeak, vclips);
            store_step<SampleType, BigEndian, Nearest>(out + kOutStep * done, g);
        }
        if constexpr (Track) clips += take_clips(vclips);
    }
    float pk = fold_peak(vpeak);
    CONVERT_BLOCK_SCALAR[SampleType](in + 2 * kStep * steps, n - kStep * steps,
                                     out + kOutStep * steps, BigEndian, gain, Track, Nearest, &pk,
                                     &clips);
    *peak = pk;
    if (Track && is_integer_type(SampleType)) *clip = clips;
}

template <int SampleType, bool BigEndian, bool Nearest>
void drive_mode(const float *in, uint64_t n, uint8_t *out, float gain, bool track, float *peak,
                uint64_t *clip) {
    if (is_integer_type(SampleType) && track)
        drive<SampleType, BigEndian, is_integer_type(SampleType), Nearest>(in, n, out, gain, peak,
                                                                           clip);
    else drive<SampleType, BigEndian, false, Nearest>(in, n, out, gain, peak, clip);
}

// The float types have one quantiser-free form; the integer types one per
// byte order, clip counter and quantiser.
template <int SampleType>
void drive_block(const float *in, uint64_t n, uint8_t *out, bool big_endian, float gain,
                 bool track, bool nearest, float *peak, uint64_t *clip) {
    constexpr bool kRounds = is_integer_type(SampleType);
    if (kRounds && nearest) {
        if (big_endian) drive_mode<SampleType, true, kRounds>(in, n, out, gain, track, peak, clip);
        else drive_mode<SampleType, false, kRounds>(in, n, out, gain, track, peak, clip);
    } else {
        if (big_endian) drive_mode<SampleType, true, false>(in, n, out, gain, track, peak, clip);
        else drive_mode<SampleType, false, false>(in, n, out, gain, track, peak, clip);
    }
}

}  // namespace

}  // namespace wfm
