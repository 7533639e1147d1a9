// The scalar reference of the block converters of the packed wire forms.
#include "sample_convert.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace wfm {

namespace {

// A quantised component, stored in the width of Int.
template <typename Int>
void store_int(uint8_t *p, int32_t v, bool big_endian) {
    // The int32 code converts to the unsigned type of Int's width, keeping its low bits, so a
    // negative code is stored as its two's-complement pattern: -1 as a ci8 component becomes 0xFF.
    store_ordered(p, static_cast<std::make_unsigned_t<Int>>(v), big_endian);
}

// Nearest is a template parameter, so the choice of quantiser is fixed per instantiation and costs
// no test inside the loop.
template <typename Int, bool Nearest>
void quantise_block(const float *in, uint64_t n, uint8_t *out, bool big_endian, float gain,
                       bool track, float *peak, uint64_t *clip, double scale) {
    // Peak and clip count are read before the loop and written back after it, so both pointers
    // must be valid even when n is 0.
    float pk = *peak;
    uint64_t cl = *clip;
    for (uint64_t k = 0; k < n; k++) {
        // Sample k occupies in[2k] (I) and in[2k+1] (Q); the meter sees the gained values before
        // any clamp.
        GainedPair g = gain_and_meter(in + 2 * k, gain, track, pk, cl);
        store_int<Int>(out, quantise_as<Nearest>(g.i, scale), big_endian);
        store_int<Int>(out + sizeof(Int), quantise_as<Nearest>(g.q, scale), big_endian);
        // Each sample takes two components of sizeof(Int) bytes: 4 bytes for ci16, 2 for ci8.
        out += 2 * sizeof(Int);
    }
    *peak = pk;
    *clip = cl;
}

template <typename Int>
void convert_block_int(const float *in, uint64_t n, uint8_t *out, bool big_endian, float gain,
                       bool track, bool nearest, float *peak, uint64_t *clip, double scale) {
    // The rounding mode is chosen once per block, not per sample.
    if (nearest) quantise_block<Int, true>(in, n, out, big_endian, gain, track, peak, clip, scale);
    else quantise_block<Int, false>(in, n, out, big_endian, gain, track, peak, clip, scale);
}

// The float types: the gained components, widened for cf64, as their bits.
template <typename Float>
void convert_block_float(const float *in, uint64_t n, uint8_t *out, bool big_endian, float gain,
                         float *peak) {
    using Bits = std::conditional_t<sizeof(Float) == 8, uint64_t, uint32_t>;
    float pk = *peak;
    // Clips are never counted for the float types, so a local counter absorbs the count and *clip
    // is left untouched.
    uint64_t unused = 0;
    for (uint64_t k = 0; k < n; k++) {
        GainedPair g = gain_and_meter(in + 2 * k, gain, false, pk, unused);
        // The gained float is widened to double for cf64, then its bits are stored in the
        // requested byte order.
        store_ordered(out, std::bit_cast<Bits>(static_cast<Float>(g.i)), big_endian);
        store_ordered(out + sizeof(Float), std::bit_cast<Bits>(static_cast<Float>(g.q)), big_endian);
        out += 2 * sizeof(Float);
    }
    *peak = pk;
}

}  // namespace

// The float types ignore track, nearest and the clip pointer.
void convert_block_cf32_scalar(const float *in, uint64_t n, uint8_t *out, bool big_endian,
                               float gain, bool, bool, float *peak, uint64_t *) {
    convert_block_float<float>(in, n, out, big_endian, gain, peak);
}

void convert_block_cf64_scalar(const float *in, uint64_t n, uint8_t *out, bool big_endian,
                               float gain, bool, bool, float *peak, uint64_t *) {
    convert_block_float<double>(in, n, out, big_endian, gain, peak);
}

void convert_block_ci32_scalar(const float *in, uint64_t n, uint8_t *out, bool big_endian,
                               float gain, bool track, bool nearest, float *peak, uint64_t *clip) {
    // The quantiser scale comes from the wire-type table's full scale for this type.
    convert_block_int<int32_t>(in, n, out, big_endian, gain, track, nearest, peak, clip, WIRE_TYPES[WFM_CI32].full_scale);
}

void convert_block_ci16_scalar(const float *in, uint64_t n, uint8_t *out, bool big_endian,
                               float gain, bool track, bool nearest, float *peak, uint64_t *clip) {
    convert_block_int<int16_t>(in, n, out, big_endian, gain, track, nearest, peak, clip, WIRE_TYPES[WFM_CI16].full_scale);
}

void convert_block_ci8_scalar(const float *in, uint64_t n, uint8_t *out, bool big_endian,
                              float gain, bool track, bool nearest, float *peak, uint64_t *clip) {
    convert_block_int<int8_t>(in, n, out, big_endian, gain, track, nearest, peak, clip, WIRE_TYPES[WFM_CI8].full_scale);
}

}  // namespace wfm
