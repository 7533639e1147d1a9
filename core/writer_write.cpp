// wfm_writer_write: a block of float samples through the capture's
// converter (the text form for CSV) onto the stream.
#include <cstdio>
#include <cstdlib>

#include "csv_text.h"
#include "sample_convert.h"

extern "C" uint64_t wfm_writer_write(WfmWriter *w, const float *data, uint64_t count) {
    if (!w || (!data && count > 0)) return 0;
    // Once the stream has failed nothing more can land: the block is not
    // handed to it, counted or metered.
    if (std::ferror(w->file)) return 0;
    if (w->file_type == WFM_CSV) return wfm_csv_write(w, data, count);
    if (count == 0) return 0;

    const uint64_t sample_bytes = 2 * wfm::WIRE_TYPES[w->sample_type].size;
    // A block whose byte size does not fit 64 bits (or a size_t) is refused.
    if (count > UINT64_MAX / sample_bytes || count * sample_bytes > SIZE_MAX) return 0;
    const uint64_t size = count * sample_bytes;

    if (w->conv_cap < size) {
        void *grown = std::realloc(w->conv_buf, static_cast<size_t>(size));
        if (!grown) return 0;
        w->conv_buf = static_cast<unsigned char *>(grown);
        w->conv_cap = size;
    }

    wfm::convert_table()[w->sample_type](data, count, w->conv_buf, w->big_endian != 0, w->gain,
                                       w->track_clipping != 0, w->rounding == WFM_ROUND_NEAREST,
                                       &w->peak, &w->clip_count);

    size_t accepted = std::fwrite(w->conv_buf, 1, static_cast<size_t>(size), w->file);
    uint64_t n = accepted / sample_bytes;
    w->samples_written += n;
    return n;
}
