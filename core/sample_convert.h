// The per-sample step of every capture (gain, meter, quantiser) and the block
// converters of the packed wire forms built on it.
//
// The functions here are the scalar definition of the output.  Vectorised
// converters (convert_sse2.cpp, convert_avx2.cpp, convert_avx512.cpp) sit
// beside them with the signature ConvertBlockFn and produce the same bytes,
// peak and clip count for every input; convert_dispatch.cpp picks one table
// for the running CPU.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "byte_order.h"
#include "wfm_internal.h"

namespace wfm {

// One sample after gain.
struct GainedPair {
    float i;
    float q;
};

// Gain, peak and clip counter of one sample, in that order.  The peak takes
// |I'| when it is strictly the larger, else |Q'|, and only a strictly larger
// value replaces it: a NaN in I' leaves Q' to be metered, a NaN in Q' meters
// nothing.  Clips are components strictly beyond full scale.
inline GainedPair gain_and_meter(const float *sample, float gain, bool count_clips, float &peak,
                                 uint64_t &clip) {
    GainedPair g{sample[0] * gain, sample[1] * gain};
    float ai = std::fabs(g.i);
    float aq = std::fabs(g.q);
    float m = ai > aq ? ai : aq;
    if (m > peak) peak = m;
    if (count_clips) clip += static_cast<uint64_t>(ai > 1.0f) + static_cast<uint64_t>(aq > 1.0f);
    return g;
}

// Clamp to [-1, 1] in single precision, scale in double precision, then
// truncate toward zero or, when Nearest, round to the nearest integer with
// ties to even.  NaN gives 0; infinities give +-scale.  The clamp keeps the
// product within +-scale, so the conversion is always in range.
template <bool Nearest>
inline int32_t quantise_as(float x, double scale) {
    if (x > 1.0f) {
        x = 1.0f;
    } else if (x < -1.0f) {
        x = -1.0f;
    } else if (!(x == x)) {
        return 0;
    }
    const double v = static_cast<double>(x) * scale;
    int32_t t = static_cast<int32_t>(v);
    if constexpr (Nearest) {
        // The remainder v - t is exact, so the choice does not depend on the
        // floating-point rounding mode.  A step away from zero stays within
        // +-scale, an integer no smaller than |v|.
        const double f = v - static_cast<double>(t);
        const int32_t odd = t & 1;
        t += static_cast<int32_t>(f > 0.5) | (static_cast<int32_t>(f == 0.5) & odd);
        t -= static_cast<int32_t>(f < -0.5) | (static_cast<int32_t>(f == -0.5) & odd);
    }
    return t;
}

inline int32_t quantise(float x, double scale, bool nearest = false) {
    return nearest ? quantise_as<true>(x, scale) : quantise_as<false>(x, scale);
}

// Converts n interleaved (I, Q) samples from in to the packed wire form at
// out (n * 2 * ELEM bytes), updating *peak and, when track is set and the
// type is an integer type, *clip.  nearest picks the quantiser of the
// integer types; the float types ignore it.
using ConvertBlockFn = void (*)(const float *in, uint64_t n, uint8_t *out, bool big_endian,
                                float gain, bool track, bool nearest, float *peak,
                                uint64_t *clip);

void convert_block_cf32_scalar(const float *in, uint64_t n, uint8_t *out, bool big_endian,
                               float gain, bool track, bool nearest, float *peak, uint64_t *clip);
void convert_block_cf64_scalar(const float *in, uint64_t n, uint8_t *out, bool big_endian,
                               float gain, bool track, bool nearest, float *peak, uint64_t *clip);
void convert_block_ci32_scalar(const float *in, uint64_t n, uint8_t *out, bool big_endian,
                               float gain, bool track, bool nearest, float *peak, uint64_t *clip);
void convert_block_ci16_scalar(const float *in, uint64_t n, uint8_t *out, bool big_endian,
                               float gain, bool track, bool nearest, float *peak, uint64_t *clip);
void convert_block_ci8_scalar(const float *in, uint64_t n, uint8_t *out, bool big_endian,
                              float gain, bool track, bool nearest, float *peak, uint64_t *clip);

// The reference converters, indexed by sample type code.
inline constexpr ConvertBlockFn CONVERT_BLOCK_SCALAR[kNumSampleTypes] = {
    convert_block_cf32_scalar, convert_block_cf64_scalar, convert_block_ci32_scalar,
    convert_block_ci16_scalar, convert_block_ci8_scalar};

#if defined(__x86_64__)
// Vectorised tables; each needs the CPU features its variant names.
extern const ConvertBlockFn CONVERT_BLOCK_SSE2[kNumSampleTypes];
extern const ConvertBlockFn CONVERT_BLOCK_AVX2[kNumSampleTypes];
extern const ConvertBlockFn CONVERT_BLOCK_AVX512[kNumSampleTypes];
#endif

// The converters wfm_writer_write uses: the fastest variant the CPU runs,
// chosen on first use.
const ConvertBlockFn *convert_table();

// Internal, for tests and the benchmark only; no user setting reaches it.
// The variants built for this architecture, the reference "scalar" first,
// with whether this CPU can run them.
struct ConvertVariant {
    const char *name;
    const ConvertBlockFn *table;
    bool supported;
};
int convert_variant_count();
ConvertVariant convert_variant(int index);
// Makes convert_table() answer the named variant; false (and no change) when
// it is unknown or unsupported here.  nullptr restores the CPU's choice.
bool convert_force_variant(const char *name);

// Values already in the wire type (wfm_writer_write_stored).  The data is
// count * 2 components of the wire type in host order, read with memcpy so
// that any alignment is accepted.
template <typename T>
inline T load_component(const uint8_t *data, uint64_t index) {
    T v;
    std::memcpy(&v, data + index * sizeof(T), sizeof(T));
    return v;
}

// A double as the nearest float; beyond the float range (from FLT_MAX plus
// half its last place) an infinity of the same sign, without relying on an
// out-of-range conversion.
inline float narrow_to_float(double x) {
    constexpr double kOverflow = 0x1.fffffep127 + 0x1p103;  // FLT_MAX + half its last place
    if (x >= kOverflow) return INFINITY;
    if (x <= -kOverflow) return -INFINITY;
    return static_cast<float>(x);
}

// The unit-scale value of a stored component, as the reader returns it:
// integer codes divided by full scale (in single precision for ci16 and
// ci8, in double precision for ci32, rounded once), floats as they are.
// The most negative code lies just beyond -1.0.
inline float stored_unit(const uint8_t *data, uint64_t index, int32_t sample_type) {
    switch (sample_type) {
        case WFM_CF32:
            return load_component<float>(data, index);
        case WFM_CF64:
            return narrow_to_float(load_component<double>(data, index));
        case WFM_CI32:
            return static_cast<float>(load_component<int32_t>(data, index) / WIRE_TYPES[WFM_CI32].full_scale);
        case WFM_CI16:
            return static_cast<float>(load_component<int16_t>(data, index)) /
                   static_cast<float>(WIRE_TYPES[WFM_CI16].full_scale);
        default:
            return static_cast<float>(load_component<int8_t>(data, index)) /
                   static_cast<float>(WIRE_TYPES[WFM_CI8].full_scale);
    }
}

// Meters stored sample k on its unit-scale equivalent, with a gain of
// exactly 1: the peak and clip rules of the per-sample step.
inline void meter_stored(const uint8_t *data, uint64_t k, int32_t sample_type, bool count_clips,
                         float &peak, uint64_t &clip) {
    const float pair[2] = {stored_unit(data, 2 * k, sample_type),
                           stored_unit(data, 2 * k + 1, sample_type)};
    (void)gain_and_meter(pair, 1.0f, count_clips, peak, clip);
}

}  // namespace wfm
