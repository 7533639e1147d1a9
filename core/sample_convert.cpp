// The scalar reference of the block converters of the packed wire forms.
#include "sample_convert.h"

#include <bit>
#include <cstdio>
#include <cstdlib>

namespace wfm {

namespace {

template <typename Int>
void store_int(uint8_t *p, int32_t v, bool big_endian) {
    if constexpr (sizeof(Int) == 4) {
        store_u32(p, static_cast<uint32_t>(v), big_endian);
    } else if constexpr (sizeof(Int) == 2) {
        store_u16(p, static_cast<uint16_t>(v), big_endian);
    } else {
        p[0] = static_cast<uint8_t>(v);
    }
}

template <typename Int, bool Nearest>
void quantise_block(const float *in, uint64_t n, uint8_t *out, bool big_endian, float gain,
                       bool track, float *peak, uint64_t *clip, double scale) {
    float pk = *peak;
    uint64_t cl = *clip;
    for (uint64_t k = 0; k < n; k++) {
        GainedPair g = gain_and_meter(in + 2 * k, gain, track, pk, cl);
        store_int<Int>(out, quantise_as<Nearest>(g.i, scale), big_endian);
        store_int<Int>(out + sizeof(Int), quantise_as<Nearest>(g.q, scale), big_endian);
        out += 2 * sizeof(Int);
    }
    *peak = pk;
    *clip = cl;
}

template <typename Int>
void convert_block_int(const float *in, uint64_t n, uint8_t *out, bool big_endian, float gain,
                       bool track, bool nearest, float *peak, uint64_t *clip, double scale) {
    if (nearest) quantise_block<Int, true>(in, n, out, big_endian, gain, track, peak, clip, scale);
    else quantise_block<Int, false>(in, n, out, big_endian, gain, track, peak, clip, scale);
}

}  // namespace

void convert_block_cf32_scalar(const float *in, uint64_t n, uint8_t *out, bool big_endian,
                               float gain, bool, bool, float *peak, uint64_t *) {
    float pk = *peak;
    uint64_t unused = 0;
    for (uint64_t k = 0; k < n; k++) {
        GainedPair g = gain_and_meter(in + 2 * k, gain, false, pk, unused);
        store_u32(out, std::bit_cast<uint32_t>(g.i), big_endian);
        store_u32(out + 4, std::bit_cast<uint32_t>(g.q), big_endian);
        out += 8;
    }
    *peak = pk;
}

void convert_block_cf64_scalar(const float *in, uint64_t n, uint8_t *out, bool big_endian,
                               float gain, bool, bool, float *peak, uint64_t *) {
    float pk = *peak;
    uint64_t unused = 0;
    for (uint64_t k = 0; k < n; k++) {
        GainedPair g = gain_and_meter(in + 2 * k, gain, false, pk, unused);
        store_u64(out, std::bit_cast<uint64_t>(static_cast<double>(g.i)), big_endian);
        store_u64(out + 8, std::bit_cast<uint64_t>(static_cast<double>(g.q)), big_endian);
        out += 16;
    }
    *peak = pk;
}

void convert_block_ci32_scalar(const float *in, uint64_t n, uint8_t *out, bool big_endian,
                               float gain, bool track, bool nearest, float *peak, uint64_t *clip) {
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
