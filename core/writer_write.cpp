// wfm_writer_write: a block of float samples through the capture's
// converter (the text form for CSV) onto the stream, and the packed path it
// shares with wfm_writer_write_stored.
#include <cstdio>
#include <cstdlib>

#include "csv_text.h"
#include "sample_convert.h"
#include "story.h"

namespace wfm {

uint64_t packed_size(const WfmWriter *w, uint64_t count) {
    const uint64_t sample_bytes = 2 * WIRE_TYPES[w->sample_type].size;
    if (count > UINT64_MAX / sample_bytes || count * sample_bytes > SIZE_MAX) return 0;
    return count * sample_bytes;
}

uint8_t *conversion_buffer(WfmWriter *w, uint64_t size) {
    if (w->conv_cap < size) {
        void *grown = std::realloc(w->conv_buf, static_cast<size_t>(size));
        if (!grown) return nullptr;
        w->conv_buf = static_cast<unsigned char *>(grown);
        w->conv_cap = size;
    }
    return w->conv_buf;
}

uint64_t put_packed(WfmWriter *w, const uint8_t *block, uint64_t size) {
    const size_t accepted = std::fwrite(block, 1, static_cast<size_t>(size), w->file);
    const uint64_t n = accepted / (2 * WIRE_TYPES[w->sample_type].size);
    w->samples_written += n;
    return n;
}

}  // namespace wfm

namespace {

uint64_t write_block(WfmWriter *w, const float *data, uint64_t count) {
    // Once the stream has failed nothing more can land: the block is not
    // handed to it, counted or metered.
    if (std::ferror(w->file)) return 0;
    if (w->file_type == WFM_CSV) return wfm_csv_write(w, data, count);
    if (count == 0) return 0;

    // A block whose byte size does not fit 64 bits (or a size_t) is refused.
    const uint64_t size = wfm::packed_size(w, count);
    uint8_t *out = size != 0 ? wfm::conversion_buffer(w, size) : nullptr;
    if (!out) return 0;
    wfm::convert_table()[w->sample_type](data, count, out, w->big_endian != 0, w->gain,
                                         w->track_clipping != 0, w->rounding == WFM_ROUND_NEAREST,
                                         &w->peak, &w->clip_count);
    return wfm::put_packed(w, out, size);
}

}  // namespace

extern "C" uint64_t wfm_writer_write(WfmWriter *w, const float *data, uint64_t count) {
    if (!w || (!data && count > 0)) return 0;
    const uint64_t written = write_block(w, data, count);
    if (w->story) wfm::story_after_write(w);
    return written;
}
