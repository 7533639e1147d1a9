// AVX-512 (F, BW, DQ, VL) block converters: 8 samples per step, the rest of
// a block through the scalar reference.
//
// Same results as the reference, step by step:
// - Gain: one single-precision product per component, as in the reference.
// - Peak: in the I lane of each sample, max(|I'|, |Q'|) is |I'| > |Q'| ?
//   |I'| : |Q'| (vmaxps returns its second operand unless the first is
//   strictly greater, NaN included), and the running maximum is kept per I
//   lane with the same rule, so a NaN never enters it.  The lanes hold no
//   NaN and the maximum of non-NaN values does not depend on order, so
//   folding the lanes gives the reference's peak.
// - Clamp: vrangeps(x, 1.0) with "smaller magnitude, sign of x" is x for
//   |x| <= 1 and +-1 beyond, infinities included; NaN lanes are zeroed by
//   the mask of ordered lanes.  That is the reference's clamp.
// - ci32: widening, the double product with the scale and truncation are
//   the reference's own operations, lane by lane.
// - ci16, ci8: for a clamped float c the reference's double product c * SCALE
//   is exact (24 + 15 significant bits fit in 53), so it truncates the real
//   product.  Here the product is formed in single precision rounded toward
//   zero: the result r lies between the real product and zero, and every
//   integer up to 2^24 is a float, so r never passes the integer the real
//   product truncates to, and truncating r gives that same integer.
// - Round to nearest, ci32: the reference's double product, rounded with the
//   rounding given in the instruction (nearest, ties to even, whatever the
//   rounding mode).
// - Round to nearest, ci16 and ci8: for the exact product p = c * SCALE the
//   reference gives the integer nearest p.  A fused multiply-add rounded
//   toward zero gives r = RZ(p + 1/2) for p >= 0, and by the argument above
//   (integers up to 2^24 are floats) trunc(r) = floor(p + 1/2), the integer
//   nearest p; for p < 0, with -1/2 added, the mirror image.  Halves go away
//   from zero there, where the reference rounds them to even; but SCALE is
//   odd, so p is an exact half only for c = +-1/2, and there the neighbour
//   away from zero, +-(SCALE + 1) / 2, is the even one.
#include "sample_convert.h"

#if defined(__x86_64__)

// GCC 12 reports its own _mm512_undefined_* placeholders in these
// intrinsics as maybe-uninitialised; the lanes in question are all written.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "target_region.h"
WFM_TARGET_BEGIN("avx512f,avx512bw,avx512dq,avx512vl")

namespace wfm {

namespace {

constexpr __mmask16 kILanes = 0x5555;
// vrangeps control: minimum of the magnitudes, sign of the first operand.
constexpr int kRangeMinAbsSignOfFirst = 0x02;

using Vec = __m512;    // float lanes
using Lanes = __m512i;  // 32-bit clip counters, one a component lane
constexpr uint64_t kStep = 8;  // samples

inline Vec splat(float gain) { return _mm512_set1_ps(gain); }

// Gains 8 samples and meters them.
template <bool Track>
inline __m512 gain_and_meter_step(const float *in, __m512 gain, Vec &peak, Lanes &clips) {
    const __m512 g = _mm512_mul_ps(_mm512_loadu_ps(in), gain);
    const __m512 a = _mm512_abs_ps(g);
    const __m512 larger = _mm512_max_ps(a, _mm512_permute_ps(a, 0xB1));
    peak = _mm512_mask_max_ps(peak, kILanes, larger, peak);
    if constexpr (Track) {
        const __mmask16 over = _mm512_cmp_ps_mask(a, _mm512_set1_ps(1.0f), _CMP_GT_OQ);
        clips = _mm512_mask_sub_epi32(clips, over, clips, _mm512_set1_epi32(-1));
    }
    return g;
}

inline __m512 clamp_unit(__m512 g) {
    const __mmask16 ordered = _mm512_cmp_ps_mask(g, g, _CMP_ORD_Q);
    return _mm512_maskz_range_ps(ordered, g, _mm512_set1_ps(1.0f), kRangeMinAbsSignOfFirst);
}

// Truncated c * scale for the 16-bit and 8-bit types (see the file comment).
inline __m512i quantise_small(__m512 g, float scale) {
    const __m512 r = _mm512_mul_round_ps(clamp_unit(g), _mm512_set1_ps(scale),
                                         _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    return _mm512_cvttps_epi32(r);
}

// The integer nearest c * scale for the 16-bit and 8-bit types (see the
// file comment).
inline __m512i quantise_small_nearest(__m512 g, float scale) {
    const __m512 c = clamp_unit(g);
    // +-1/2 with the sign of c (of -0 too, which still gives 0).
    const __m512 half = _mm512_or_ps(_mm512_and_ps(c, _mm512_set1_ps(-0.0f)), _mm512_set1_ps(0.5f));
    return _mm512_cvttps_epi32(_mm512_fmadd_round_ps(c, _mm512_set1_ps(scale), half,
                                                     _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
}

template <bool Nearest>
inline __m256i to_int(__m512d v) {
    if constexpr (Nearest)
        return _mm512_cvt_roundpd_epi32(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    else
        return _mm512_cvttpd_epi32(v);
}

// The reference's quantiser on 16 components: the double product of each
// clamped component with the scale, truncated or rounded to nearest.
template <bool Nearest>
inline __m512i quantise_wide(__m512 g, double scale) {
    const __m512 c = clamp_unit(g);
    const __m512d s = _mm512_set1_pd(scale);
    const __m512d lo = _mm512_mul_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(c)), s);
    const __m512d hi = _mm512_mul_pd(_mm512_cvtps_pd(_mm512_extractf32x8_ps(c, 1)), s);
    return _mm512_inserti64x4(_mm512_castsi256_si512(to_int<Nearest>(lo)), to_int<Nearest>(hi), 1);
}

// c * scale for the 16-bit and 8-bit types, in the quantiser asked for.
template <bool Nearest>
inline __m512i quantise_narrow(__m512 g, double scale) {
    if constexpr (Nearest) return quantise_small_nearest(g, static_cast<float>(scale));
    else return quantise_small(g, static_cast<float>(scale));
}

// Byte reversal of each 2-, 4- or 8-byte element within 16-byte lanes.
template <int Size>
inline __m512i swap_control() {
    if constexpr (Size == 2)
        return _mm512_broadcast_i32x4(_mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
    else if constexpr (Size == 4)
        return _mm512_broadcast_i32x4(_mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
    else
        return _mm512_broadcast_i32x4(_mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8));
}

template <int SampleType, bool BigEndian, bool Nearest>
inline void store_step(uint8_t *out, __m512 g) {
    if constexpr (SampleType == WFM_CF32) {
        __m512i v = _mm512_castps_si512(g);
        if constexpr (BigEndian) v = _mm512_shuffle_epi8(v, swap_control<4>());
        _mm512_storeu_si512(out, v);
    } else if constexpr (SampleType == WFM_CF64) {
        __m512i lo = _mm512_castpd_si512(_mm512_cvtps_pd(_mm512_castps512_ps256(g)));
        __m512i hi = _mm512_castpd_si512(_mm512_cvtps_pd(_mm512_extractf32x8_ps(g, 1)));
        if constexpr (BigEndian) {
            lo = _mm512_shuffle_epi8(lo, swap_control<8>());
            hi = _mm512_shuffle_epi8(hi, swap_control<8>());
        }
        _mm512_storeu_si512(out, lo);
        _mm512_storeu_si512(out + 64, hi);
    } else if constexpr (SampleType == WFM_CI32) {
        __m512i v = quantise_wide<Nearest>(g, WIRE_TYPES[WFM_CI32].full_scale);
        if constexpr (BigEndian) v = _mm512_shuffle_epi8(v, swap_control<4>());
        _mm512_storeu_si512(out, v);
    } else if constexpr (SampleType == WFM_CI16) {
        __m256i v = _mm512_cvtepi32_epi16(quantise_narrow<Nearest>(g, WIRE_TYPES[WFM_CI16].full_scale));
        if constexpr (BigEndian)
            v = _mm256_shuffle_epi8(v, _mm512_castsi512_si256(swap_control<2>()));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), v);
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                         _mm512_cvtepi32_epi8(quantise_narrow<Nearest>(g, WIRE_TYPES[WFM_CI8].full_scale)));
    }
}

}  // namespace

}  // namespace wfm

#include "convert_driver.h"

namespace wfm {

extern const ConvertBlockFn CONVERT_BLOCK_AVX512[kNumSampleTypes] = {
    drive_block<WFM_CF32>, drive_block<WFM_CF64>, drive_block<WFM_CI32>, drive_block<WFM_CI16>,
    drive_block<WFM_CI8>};

}  // namespace wfm

WFM_TARGET_END
#pragma GCC diagnostic pop

#endif  // __x86_64__
