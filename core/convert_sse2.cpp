// SSE2 block converters, for x86-64 processors without AVX2: 2 samples per
// step, the rest of a block through the scalar reference.  The steps are
// those of convert_avx2.cpp on 128-bit vectors, with the same argument for
// matching the reference: the reference's own single- and double-precision
// operations lane by lane, maxps/minps operand order chosen for the NaN
// rules of the meter and the clamp, and a peak folded from NaN-free lanes.
// SSE2 has no instruction that rounds a double to the nearest integer
// whatever the rounding mode, so round to nearest takes the reference's own
// steps: truncation, the exact remainder, and a step away from zero.
#include "sample_convert.h"

#if defined(__x86_64__)

#include <emmintrin.h>

namespace wfm {

namespace {

using Vec = __m128;    // float lanes
using Lanes = __m128i;  // 32-bit clip counters, one a component lane
constexpr uint64_t kStep = 2;  // samples

inline Vec splat(float gain) { return _mm_set1_ps(gain); }

template <bool Track>
inline __m128 gain_and_meter_step(const float *in, __m128 gain, Vec &peak, Lanes &clips) {
    const __m128 g = _mm_mul_ps(_mm_loadu_ps(in), gain);
    const __m128 a = _mm_and_ps(g, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
    const __m128 i_lanes = _mm_castsi128_ps(_mm_set_epi32(0, -1, 0, -1));
    const __m128 swapped = _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1));
    peak = _mm_max_ps(_mm_and_ps(_mm_max_ps(a, swapped), i_lanes), peak);
    if constexpr (Track)
        clips = _mm_sub_epi32(clips, _mm_castps_si128(_mm_cmpgt_ps(a, _mm_set1_ps(1.0f))));
    return g;
}

// The two 64-bit lane masks of m as the two low 32-bit lanes.
inline __m128i narrow_mask(__m128d m) {
    return _mm_shuffle_epi32(_mm_castpd_si128(m), _MM_SHUFFLE(3, 3, 2, 0));
}

// The two doubles of v (within the int32 range) as integers in the low two
// lanes: truncated, or rounded to nearest with ties to even.
template <bool Nearest>
inline __m128i to_int(__m128d v) {
    const __m128i t = _mm_cvttpd_epi32(v);
    if constexpr (!Nearest) {
        return t;
    } else {
        const __m128d f = _mm_sub_pd(v, _mm_cvtepi32_pd(t));  // exact
        const __m128d half = _mm_set1_pd(0.5), neg_half = _mm_set1_pd(-0.5);
        const __m128i one = _mm_set1_epi32(1);
        const __m128i odd = _mm_cmpeq_epi32(_mm_and_si128(t, one), one);
        const __m128i up = _mm_or_si128(narrow_mask(_mm_cmpgt_pd(f, half)),
                                        _mm_and_si128(narrow_mask(_mm_cmpeq_pd(f, half)), odd));
        const __m128i down = _mm_or_si128(narrow_mask(_mm_cmplt_pd(f, neg_half)),
                                          _mm_and_si128(narrow_mask(_mm_cmpeq_pd(f, neg_half)), odd));
        // The masks are -1 where they hold.
        return _mm_add_epi32(_mm_sub_epi32(t, up), down);
    }
}

template <bool Nearest>
inline __m128i quantise(__m128 g, double scale) {
    __m128 c = _mm_min_ps(_mm_set1_ps(1.0f), g);
    c = _mm_max_ps(_mm_set1_ps(-1.0f), c);
    c = _mm_and_ps(c, _mm_cmpord_ps(g, g));
    const __m128d s = _mm_set1_pd(scale);
    const __m128i lo = to_int<Nearest>(_mm_mul_pd(_mm_cvtps_pd(c), s));
    const __m128i hi = to_int<Nearest>(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(c, c)), s));
    return _mm_unpacklo_epi64(lo, hi);
}

inline __m128i swap16(__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); }

inline __m128i swap32(__m128i v) {
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
    return swap16(v);
}

inline __m128i swap64(__m128i v) { return swap32(_mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1))); }

template <int SampleType, bool BigEndian, bool Nearest>
inline void store_step(uint8_t *out, __m128 g) {
    auto *o = reinterpret_cast<__m128i *>(out);
    if constexpr (SampleType == WFM_CF32) {
        __m128i v = _mm_castps_si128(g);
        if constexpr (BigEndian) v = swap32(v);
        _mm_storeu_si128(o, v);
    } else if constexpr (SampleType == WFM_CF64) {
        __m128i lo = _mm_castpd_si128(_mm_cvtps_pd(g));
        __m128i hi = _mm_castpd_si128(_mm_cvtps_pd(_mm_movehl_ps(g, g)));
        if constexpr (BigEndian) {
            lo = swap64(lo);
            hi = swap64(hi);
        }
        _mm_storeu_si128(o, lo);
        _mm_storeu_si128(o + 1, hi);
    } else {
        __m128i v = quantise<Nearest>(g, WIRE_TYPES[SampleType].full_scale);
        if constexpr (SampleType == WFM_CI32) {
            if constexpr (BigEndian) v = swap32(v);
            _mm_storeu_si128(o, v);
        } else if constexpr (SampleType == WFM_CI16) {
            // The values lie within +-32767, so the saturating pack is exact.
            v = _mm_packs_epi32(v, v);
            if constexpr (BigEndian) v = swap16(v);
            _mm_storel_epi64(o, v);
        } else {
            v = _mm_packs_epi32(v, v);
            const int four = _mm_cvtsi128_si32(_mm_packs_epi16(v, v));
            __builtin_memcpy(out, &four, 4);
        }
    }
}

}  // namespace

}  // namespace wfm

#include "convert_driver.h"

namespace wfm {

extern const ConvertBlockFn CONVERT_BLOCK_SSE2[kNumSampleTypes] = {
    drive_block<WFM_CF32>, drive_block<WFM_CF64>, drive_block<WFM_CI32>, drive_block<WFM_CI16>,
    drive_block<WFM_CI8>};

}  // namespace wfm

#endif  // __x86_64__
