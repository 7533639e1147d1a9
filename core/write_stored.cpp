// Appending values that are already in the capture's wire type: the exact
// path of a conversion between captures of one type.  Nothing is requantised;
// the values are only put in the capture's byte order (or printed, for CSV).
// The meter runs on their unit-scale equivalents, with a gain of 1.
#include <cstdlib>
#include <limits>

#include "csv_text.h"
#include "sample_convert.h"
#include "story.h"

namespace {

// Components of the most negative code in n components from p.
template <typename Int>
uint64_t count_most_negative(const uint8_t *p, uint64_t n) {
    uint64_t b = 0;
    for (uint64_t c = 0; c < n; c++) b += wfm::load_component<Int>(p, c) == std::numeric_limits<Int>::min();
    return b;
}

// Largest |code| of a block of integer components, and how many components
// hold the most negative code, the only one beyond full scale.  Blocks of a
// fixed length keep to the type's own width (the compiler vectorises them);
// only a block that reaches the most negative code is counted again.
template <typename Int>
void scan_codes(const uint8_t *data, uint64_t components, int64_t &largest, uint64_t &beyond) {
    constexpr uint64_t kBlock = 1024 / sizeof(Int);
    constexpr Int kMin = std::numeric_limits<Int>::min();
    Int hi = 0, lo = 0;
    uint64_t b = 0, c = 0;
    for (; c + kBlock <= components; c += kBlock) {
        const uint8_t *p = data + c * sizeof(Int);
        Int bhi = 0, blo = 0;
        for (uint64_t k = 0; k < kBlock; k++) {
            const Int v = wfm::load_component<Int>(p, k);
            bhi = v > bhi ? v : bhi;
            blo = v < blo ? v : blo;
        }
        if (blo == kMin) b += count_most_negative<Int>(p, kBlock);
        hi = bhi > hi ? bhi : hi;
        lo = blo < lo ? blo : lo;
    }
    for (; c < components; c++) {
        const Int v = wfm::load_component<Int>(data, c);
        hi = v > hi ? v : hi;
        lo = v < lo ? v : lo;
        b += v == kMin;
    }
    const int64_t neg = -static_cast<int64_t>(lo);
    largest = neg > hi ? neg : static_cast<int64_t>(hi);
    beyond = b;
}

// The meter of a packed block.  Unit scale is monotonic in |code|, so the
// peak of an integer block is the unit value of its largest |code|.
void meter_block(WfmWriter *w, const uint8_t *data, uint64_t count) {
    const int32_t st = w->sample_type;
    if (!wfm::is_integer_type(st)) {
        uint64_t unused = 0;
        for (uint64_t k = 0; k < count; k++)
            wfm::meter_stored(data, k, st, false, w->peak, unused);
        return;
    }
    int64_t largest = 0;
    uint64_t beyond = 0;
    if (st == WFM_CI32) scan_codes<int32_t>(data, 2 * count, largest, beyond);
    else if (st == WFM_CI16) scan_codes<int16_t>(data, 2 * count, largest, beyond);
    else scan_codes<int8_t>(data, 2 * count, largest, beyond);
    const float peak = st == WFM_CI32
                           ? static_cast<float>(static_cast<double>(largest) / wfm::WIRE_TYPES[st].full_scale)
                           : static_cast<float>(largest) / static_cast<float>(wfm::WIRE_TYPES[st].full_scale);
    if (peak > w->peak) w->peak = peak;
    if (w->track_clipping) w->clip_count += beyond;
}

}  // namespace

namespace {

uint64_t write_stored_block(WfmWriter *w, const void *data, uint64_t count) {
    // A stream that already failed takes nothing more, and nothing is counted.
    if (std::ferror(w->file)) return 0;
    const auto *in = static_cast<const uint8_t *>(data);
    if (w->file_type == WFM_CSV) return wfm_csv_write_stored(w, in, count);
    if (count == 0) return 0;

    const uint64_t size = wfm::packed_size(w, count);
    if (size == 0) return 0;

    // Host order is the capture's order for one-byte types and for a
    // capture in the host's order: the caller's block goes out as it is.
    const uint64_t elem = wfm::WIRE_TYPES[w->sample_type].size;
    const uint8_t *out = in;
    if (elem != 1 && (w->big_endian != 0) != wfm::kHostBigEndian) {
        uint8_t *ordered = wfm::conversion_buffer(w, size);
        if (!ordered) return 0;
        wfm::copy_elements(ordered, in, 2 * count, elem, w->big_endian != 0);
        out = ordered;
    }
    meter_block(w, in, count);
    return wfm::put_packed(w, out, size);
}

}  // namespace

extern "C" uint64_t wfm_writer_write_stored(WfmWriter *w, const void *data, uint64_t count) {
    if (!w || (!data && count > 0)) return 0;
    const uint64_t written = write_stored_block(w, data, count);
    if (w->story) wfm::story_after_write(w);
    return written;
}

extern "C" int wfm_writer_sample_type(const WfmWriter *w) { return w ? w->sample_type : -1; }
