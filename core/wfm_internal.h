// The writer record, shared by the subsystems.  Not installed:
// callers see WfmWriter only as an opaque pointer.
#pragma once

#include <cstdint>
#include <cstdio>

#include "wfm_writer.h"
#include "wire_types.h"

struct WfmStory;

// Fields follow the record's documented order; the last five are additions
// of this implementation: the stream buffer of create, the quantiser of the
// integer wire types (a WFM_ROUND_* mode), for blue whether open could read
// the stream's position, without which close cannot patch the header and
// keywords could never reach the file, the records in ext_buf, and the
// recording story (metadata added while writing, checkpoints), null until
// first used.
struct WfmWriter {
    FILE *file;
    int32_t owns_file;
    int32_t file_type;
    int32_t sample_type;
    int32_t big_endian;
    uint64_t samples_written;
    unsigned char *conv_buf;
    uint64_t conv_cap;
    float peak;
    uint64_t clip_count;
    int32_t track_clipping;
    float gain;
    unsigned char *ext_buf;
    uint64_t ext_len;
    uint64_t ext_cap;
    char main_kw[92];
    uint64_t main_kw_len;
    double fs;
    double fc;
    double t0;
    char *meta_path;
    char *io_buf;
    int32_t rounding;
    int32_t positioned;
    uint64_t ext_records;
    WfmStory *story;
};

namespace wfm {

inline constexpr int kNumFileTypes = 4;

// The packed path shared by wfm_writer_write and wfm_writer_write_stored
// (writer_write.cpp).  The bytes of count samples of w's wire type; 0 when
// they do not fit 64 bits or a size_t.
uint64_t packed_size(const WfmWriter *w, uint64_t count);
// w's conversion buffer, grown to hold size bytes; nullptr when it cannot.
uint8_t *conversion_buffer(WfmWriter *w, uint64_t size);
// Hands size packed bytes to the stream and counts the samples that
// reached it whole.  Returns that count.
uint64_t put_packed(WfmWriter *w, const uint8_t *block, uint64_t size);

}  // namespace wfm
