// The block loop shared by the vector converters: whole steps through the
// instruction set's step functions, the meter folded from its lanes, and the
// rest of the block through the scalar reference.
//
// Each converter file includes this inside its own target region, so the
// loop is compiled for that instruction set; everything here has internal
// linkage, so copies built for different processors never merge at link time.
//
// Isa provides: Vec, Meter, kStep (samples per step), splat(gain),
// start(peak) -> Meter, gain_and_meter<Track>(in, vgain, Meter &) -> Vec,
// store<SampleType, BigEndian, Nearest>(out, Vec) (Nearest: the quantiser
// of the integer types), take_clips(Meter &) (returns the lane counts and
// clears them) and peak(const Meter &).
#pragma once

#include "sample_convert.h"

namespace wfm {

namespace {

// Lane counters take at most one per step; fold them before they can wrap.
constexpr uint64_t kStepsPerFold = uint64_t{1} << 30;

template <class Isa, int SampleType, bool BigEndian, bool Track, bool Nearest>
void drive(const float *in, uint64_t n, uint8_t *out, float gain, float *peak, uint64_t *clip) {
    constexpr uint64_t kOutStep = Isa::kStep * 2 * ELEM[SampleType];
    const typename Isa::Vec vgain = Isa::splat(gain);
    const uint64_t steps = n / Isa::kStep;
    typename Isa::Meter m = Isa::start(*peak);
    uint64_t clips = *clip;
    for (uint64_t done = 0; done < steps;) {
        const uint64_t chunk_end = steps - done > kStepsPerFold ? done + kStepsPerFold : steps;
        for (; done < chunk_end; done++) {
            const typename Isa::Vec g =
                Isa::template gain_and_meter<Track>(in + 2 * Isa::kStep * done, vgain, m);
            Isa::template store<SampleType, BigEndian, Nearest>(out + kOutStep * done, g);
        }
        if constexpr (Track) clips += Isa::take_clips(m);
    }
    float pk = Isa::peak(m);
    CONVERT_BLOCK_SCALAR[SampleType](in + 2 * Isa::kStep * steps, n - Isa::kStep * steps,
                                     out + kOutStep * steps, BigEndian, gain, Track, Nearest, &pk,
                                     &clips);
    *peak = pk;
    if (Track && is_integer_type(SampleType)) *clip = clips;
}

template <class Isa, int SampleType, bool BigEndian, bool Nearest>
void drive_mode(const float *in, uint64_t n, uint8_t *out, float gain, bool track, float *peak,
                uint64_t *clip) {
    if (is_integer_type(SampleType) && track)
        drive<Isa, SampleType, BigEndian, is_integer_type(SampleType), Nearest>(in, n, out, gain,
                                                                               peak, clip);
    else drive<Isa, SampleType, BigEndian, false, Nearest>(in, n, out, gain, peak, clip);
}

// The float types have one quantiser-free form; the integer types one per
// byte order, clip counter and quantiser.
template <class Isa, int SampleType>
void drive_block(const float *in, uint64_t n, uint8_t *out, bool big_endian, float gain,
                 bool track, bool nearest, float *peak, uint64_t *clip) {
    constexpr bool kRounds = is_integer_type(SampleType);
    if (kRounds && nearest) {
        if (big_endian) drive_mode<Isa, SampleType, true, kRounds>(in, n, out, gain, track, peak, clip);
        else drive_mode<Isa, SampleType, false, kRounds>(in, n, out, gain, track, peak, clip);
    } else {
        if (big_endian) drive_mode<Isa, SampleType, true, false>(in, n, out, gain, track, peak, clip);
        else drive_mode<Isa, SampleType, false, false>(in, n, out, gain, track, peak, clip);
    }
}

}  // namespace

}  // namespace wfm
