// Appending values that are already in the capture's wire type: the exact
// path of a conversion between captures of one type.  Nothing is requantised;
// the values are only put in the capture's byte order (or printed, for CSV).
// The meter runs on their unit-scale equivalents, with a gain of 1.
#include <cstdlib>
#include <limits>

#include "sample_convert.h"

namespace {

// Largest |code| of a block of integer components, and how many components
// hold the most negative code, the only one beyond full scale.
template <typename Int>
void scan_codes(const uint8_t *data, uint64_t components, int64_t &largest, uint64_t &beyond) {
    int64_t m = 0;
    uint64_t b = 0;
    for (uint64_t c = 0; c < components; c++) {
        const int64_t v = wfm::load_component<Int>(data, c);
        const int64_t a = v < 0 ? -v : v;
        m = a > m ? a : m;
        b += v == std::numeric_limits<Int>::min();
    }
    largest = m;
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
                           ? static_cast<float>(static_cast<double>(largest) / wfm::SCALE[st])
                           : static_cast<float>(largest) / static_cast<float>(wfm::SCALE[st]);
    if (peak > w->peak) w->peak = peak;
    if (w->track_clipping) w->clip_count += beyond;
}

// Copies count samples into out in the capture's byte order.
void order_block(const uint8_t *data, uint64_t count, uint8_t *out, int32_t st, bool big_endian) {
    const uint64_t components = 2 * count;
    switch (wfm::ELEM[st]) {
        case 8:
            for (uint64_t c = 0; c < components; c++)
                wfm::store_u64(out + 8 * c, wfm::load_component<uint64_t>(data, c), big_endian);
            break;
        case 4:
            for (uint64_t c = 0; c < components; c++)
                wfm::store_u32(out + 4 * c, wfm::load_component<uint32_t>(data, c), big_endian);
            break;
        case 2:
            for (uint64_t c = 0; c < components; c++)
                wfm::store_u16(out + 2 * c, wfm::load_component<uint16_t>(data, c), big_endian);
            break;
        default:
            std::memcpy(out, data, static_cast<size_t>(components));
            break;
    }
}

}  // namespace

extern "C" uint64_t wfm_writer_write_stored(WfmWriter *w, const void *data, uint64_t count) {
    if (!w || (!data && count > 0)) return 0;
    // A stream that already failed takes nothing more, and nothing is counted.
    if (std::ferror(w->file)) return 0;
    const auto *in = static_cast<const uint8_t *>(data);
    if (w->file_type == WFM_CSV) return wfm_csv_write_stored(w, in, count);
    if (count == 0) return 0;

    const uint64_t sample_bytes = 2 * wfm::ELEM[w->sample_type];
    if (count > UINT64_MAX / sample_bytes || count * sample_bytes > SIZE_MAX) return 0;
    const uint64_t size = count * sample_bytes;

    // Host order is the capture's order for one-byte types and for a
    // capture in the host's order: the caller's block goes out as it is.
    const bool host_big = std::endian::native == std::endian::big;
    const bool as_given = wfm::ELEM[w->sample_type] == 1 || (w->big_endian != 0) == host_big;
    const uint8_t *out = in;
    if (!as_given) {
        if (w->conv_cap < size) {
            void *grown = std::realloc(w->conv_buf, static_cast<size_t>(size));
            if (!grown) return 0;
            w->conv_buf = static_cast<unsigned char *>(grown);
            w->conv_cap = size;
        }
        order_block(in, count, w->conv_buf, w->sample_type, w->big_endian != 0);
        out = w->conv_buf;
    }
    meter_block(w, in, count);

    const size_t accepted = std::fwrite(out, 1, static_cast<size_t>(size), w->file);
    const uint64_t n = accepted / sample_bytes;
    w->samples_written += n;
    return n;
}

extern "C" int wfm_writer_sample_type(const WfmWriter *w) { return w ? w->sample_type : -1; }
